#pragma once
// The native panels as GTK 3 file choosers, for the window backend to register with
// security_scope::register_panel_provider once GTK is initialised.
//
// GtkFileChooserNative uses the desktop portal when the application is sandboxed and an
// in-process GtkFileChooserDialog otherwise. Each panel is made transient for the main
// window (a parentless dialog can open behind it on X11).
//
// GTK lives on the thread that runs its main context. A request from that thread runs the
// context until its panel is answered; a request from any other thread is handed to it
// and waits. Either way one panel is shown at a time: a request made while a panel is
// open waits until that one is answered, and requests are shown in the order they came.
#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "security_scope.hpp"

namespace security_scope {

class GtkPanelProvider : public PanelProvider {
 public:
  // The window the panels belong to, asked on the GTK thread each time a panel opens;
  // null (or no hook) opens them without a parent.
  using ParentWindow = std::function<GtkWindow*()>;

  // Told, on the GTK thread, when a panel shows and when it is answered (before the
  // next waiting panel shows); the window holds back page calls in between. Either may
  // be empty.
  struct Hooks {
    std::function<void()> opened;
    std::function<void()> answered;
  };

  // `context` is the main context of the GTK loop; null means the default one.
  explicit GtkPanelProvider(ParentWindow parent_window = {}, GMainContext* context = nullptr,
                            Hooks hooks = {});
  ~GtkPanelProvider() override;

  std::vector<std::filesystem::path> open_files(const PanelFilter& filter, bool multiple) override;
  std::optional<std::filesystem::path> choose_folder() override;
  std::optional<std::filesystem::path> choose_save_path(const std::string& proposed_name,
                                                       const std::vector<PanelFilter>& filters) override;

  struct Shared;
  struct Request;

 private:
  std::vector<std::filesystem::path> run(std::shared_ptr<Request> request);
  std::shared_ptr<Shared> shared_;
};

// The GTK pattern for an extension in any letter case: "png" gives "*.[pP][nN][gG]".
// Pattern characters in the extension are matched literally.
std::string any_case_pattern(std::string_view extension);

}  // namespace security_scope
