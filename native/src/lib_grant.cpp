// The permission grant of window "main", compiled into the context.
#include <stdexcept>
#include <string>
#include <vector>

#include "lib.hpp"

namespace run {

namespace {

// One area and the operation names allowed in it; each pair becomes a grant key of the form
// "area|operation".
struct Area {
  const char* name;
  std::vector<const char*> operations;
};

// Every name the UI of window "main" may call, by area. The two "scope-*" names of the
// file area are permission names that its default group lists among its operations;
// they are allowed and never called.
const std::vector<Area>& allowed_areas() {
  // Built on the first call and shared by every later call until exit.
  static const std::vector<Area> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "version", "shell_version", "register_listener",
        "remove_listener", "set_app_theme", "supports_multiple_windows"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
        "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "remove", "rename", "seek", "size", "stat", "truncate", "watch", "unwatch", "write",
        "write_file", "write_text_file", "scope-app-index", "scope-app-recursive"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu", "set_as_window_menu", "set_as_windows_menu", "set_checked",
        "set_enabled", "set_icon", "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "scene_identifier", "set_theme", "set_title", "theme", "title"}},
  };
  return areas;
}

// Scope ids that tie the two text-file entries to the command scopes set below; the unscoped
// entries use 0.
constexpr int kReadTextScope = 1;
constexpr int kWriteTextScope = 2;
// The shared group container folder and everything beneath it.
constexpr const char* kGroupContainer =
    "$HOME/Library/Group Containers/group.com.tolvane.translate.shared/**";

}  // namespace

shell::Grant main_window_grant() {
  // Every entry applies to windows whose label matches this pattern, which here is only "main".
  auto main_label = shell::Glob::compile("main");
  if (!main_label) throw std::runtime_error(main_label.error());
  auto entry = [&](int scope) { return shell::GrantEntry{{*main_label}, scope}; };

  shell::Grant grant;
  for (const auto& area : allowed_areas()) {
    for (const char* operation : area.operations) {
      // Example: area "fs" with "read_text_file" gives the key "fs|read_text_file", holding an
      // entry with scope 0.
      grant.allowed[std::string(area.name) + "|" + operation].push_back(entry(0));
    }
  }
  // These two keys thus hold a second entry, scoped to the group container, beside their unscoped
  // one.
  grant.allowed["fs|read_text_file"].push_back(entry(kReadTextScope));
  grant.allowed["fs|write_text_file"].push_back(entry(kWriteTextScope));
  grant.command_scopes[kReadTextScope] = shell::Scope{{kGroupContainer}, {}};
  grant.command_scopes[kWriteTextScope] = shell::Scope{{kGroupContainer}, {}};
  grant.global_scopes["fs"] = shell::Scope{
      {"$APPDATA", "$APPDATA/**", "$HOME", "$HOME/**", "$DOWNLOAD", "$DOWNLOAD/**", "$DOCUMENT",
       "$DOCUMENT/**", "$DESKTOP", "$DESKTOP/**"},
      {}};
  // The opener may open only links with these four schemes.
  grant.global_scopes["opener"] = shell::Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  grant.app_permissions = false;
  return grant;
}

}  // namespace run
