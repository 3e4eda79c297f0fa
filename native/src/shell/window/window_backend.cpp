// The window backend: window "main" with the UI in a WebKitGTK view, the UI and asset
// schemes, the command bridge, dialogs and the close path.
#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/random.h>
#include <unistd.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <brotli/decode.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security_scope.hpp"
#include "security_scope_gtk.hpp"
#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "shell/headless.hpp"
#include "shell/plugin.hpp"
#include "shell/scope.hpp"
#include "shell/signals.hpp"
#include "shell/window/backend.hpp"

namespace shell::window {

namespace {

// The one label that window operations accept; any other label answers "window not found" or is
// ignored.
constexpr const char* kMainWindow = "main";
constexpr const char* kUiScheme = "vendrel";
constexpr const char* kAssetScheme = "vendrel-asset";
// Sent as Access-Control-Allow-Origin on asset responses, so the UI's origin may read them.
constexpr std::string_view kUiOrigin = "vendrel://app";
// A URI counts as our UI only with this prefix: for serving, for navigation, for the bridge's
// local flag and for the start address.
constexpr std::string_view kUiPrefix = "vendrel://app/";
// Must match window.webkit.messageHandlers.vendrel in the bridge script and the "::vendrel" detail
// of the signal connected in run.
constexpr const char* kHandlerName = "vendrel";

// Shown when the build embeds no front-end build output.
constexpr std::string_view kBuiltInPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vendrel</title>
<style>
body { margin: 0; font: 16px sans-serif; background: #20252b; color: #f0f0f0; }
main { max-width: 36em; margin: 18vh auto; padding: 2em; background: #2f6fb0; border-radius: 8px; }
h1 { margin-top: 0; font-size: 1.6em; }
</style></head>
<body><main><h1>Vendrel</h1>
<p>This build carries no user interface. Build the front end into <code>dist/</code> at the
repository root and rebuild to include it; until then the application's commands are
reachable through the headless transport (<code>TOLVANE_SHELL=headless</code>).</p>
</main></body></html>
)HTML";

// Sixteen bytes from getrandom, as 32 lowercase hex digits; the loop keeps calling until short
// reads have filled every byte.
std::string random_secret() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static const char* digits = "0123456789abcdef";
  std::string secret;
  for (unsigned char byte : bytes) {
    // High nibble first: the byte 0xA7 gives "a7".
    secret += digits[byte >> 4];
    secret += digits[byte & 15];
  }
  return secret;
}

// Every byte is compared even after a mismatch, so the time taken does not depend on where the
// first difference lies; only the length is checked early.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

// Decodes %XX escapes; a '%' without two hex digits after it is kept as text, and '+' stays '+'.
// Example: "a%2Fb" gives "a/b", while "100%" stays "100%".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Uses the text after the last dot, compared case-insensitively, so "logo.PNG" gives image/png; no
// dot or an unknown extension gives application/octet-stream.
const char* mime_type_of(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  struct Type {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Type types[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"webp", "image/webp"},       {"gif", "image/gif"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"bmp", "image/bmp"},
  };
  for (const auto& type : types) {
    if (type.ext.size() == ext.size() &&
        g_ascii_strncasecmp(type.ext.data(), ext.data(), ext.size()) == 0) {
      return type.mime;
    }
  }
  return "application/octet-stream";
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string bytes, const char* mime,
                       bool cors) {
  // The bytes move to the heap so the stream can read them after this returns; the stream's own
  // free function does nothing, because the object data below frees them.
  auto* data = new std::string(std::move(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      data->data(), static_cast<gssize>(data->size()), [](gpointer) {});
  // The string lives as long as the stream.
  g_object_set_data_full(G_OBJECT(stream), "bytes", data, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  // Only asset responses carry the CORS header.
  if (cors) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kUiOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Every window-side piece of one run. There is one window, so one of these.
struct Runtime : std::enable_shared_from_this<Runtime> {
  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // This launch's secret, compared with the secret each page message carries.
  std::string secret;
  // Asset requests are opened under this scope: the app's asset patterns as the allow list, with
  // no denies.
  Scope asset_scope;
  // Cleared when the window is destroyed: replies that come later are dropped.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // While a dialog or a file panel is open, page calls and close requests wait here, in
  // order. They run from an idle source once the last one is answered: a panel's nested
  // loop is still on the stack when it is answered, and nothing may run inside it.
  int modal = 0;
  std::deque<std::function<void()>> waiting;
  // The idle source that drains waiting, or zero when none is scheduled, so at most one is
  // pending.
  guint drain_source = 0;
  // GTK's dark-theme setting at start, restored when the theme is set back to none.
  gboolean initial_prefer_dark = FALSE;
  // The theme last set through the window system; none means the start setting.
  std::optional<std::string> theme;
  // Set once the close path runs, after which further close requests do nothing.
  bool closing = false;

  // Runs work at once on the GTK thread unless a dialog or panel is open or earlier work still
  // waits; in those cases it is appended, which keeps the order of arrival.
  void run_or_queue(std::function<void()> work) {
    // Work that is already waiting goes first, even once nothing is open any more.
    if (modal > 0 || !waiting.empty()) {
      waiting.push_back(std::move(work));
      return;
    }
    work();
  }

  void modal_started() { ++modal; }

  // Only the last modal to end schedules the drain, and only when work waits and no drain is
  // scheduled yet.
  void modal_ended() {
    if (--modal > 0 || waiting.empty() || drain_source != 0) return;
    drain_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          // The source holds a weak pointer, so a runtime that is already freed is not touched;
          // the destroy notify frees the weak pointer on the heap.
          auto self = static_cast<std::weak_ptr<Runtime>*>(data)->lock();
          if (!self) return G_SOURCE_REMOVE;
          // Cleared before any work runs, so a modal that opens and ends inside the work can
          // schedule a fresh drain.
          self->drain_source = 0;
          // A waiting call may open a dialog or panel again: the rest waits for that one.
          while (self->modal == 0 && !self->waiting.empty()) {
            auto work = std::move(self->waiting.front());
            self->waiting.pop_front();
            work();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Runtime>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Runtime>*>(data); });
  }
};

// Set by run before any callback can fire, and cleared after the loop ends.
Runtime* g_runtime = nullptr;  // the GTK callbacks of the one window run reach it here

// ---- close path ------------------------------------------------------------------------

void request_close() {
  // Goes through run_or_queue, so a close asked for while a dialog or panel is open waits, behind
  // calls that came first.
  Runtime* runtime = g_runtime;
  if (!runtime || runtime->closing) return;
  runtime->run_or_queue([runtime] {
    // Checked again when the work runs, because two requests can queue before either sets closing.
    if (runtime->closing) return;
    runtime->closing = true;
    // The app hears CloseRequested before the window goes; destroying it fires on_destroy, which
    // ends the GTK loop.
    runtime->app->window_event(Window{kMainWindow}, WindowEvent{WindowEventKind::CloseRequested});
    // The hook does not keep the window open: it closes, and with it the application.
    gtk_widget_destroy(runtime->window);
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  request_close();
  return TRUE;  // the close path destroys the window itself
}

void on_destroy(GtkWidget*, gpointer) {
  Runtime* runtime = g_runtime;
  // Cleared first, so replies and events that reach the GTK thread after this point are dropped.
  runtime->alive->store(false);
  runtime->app->window_event(Window{kMainWindow}, WindowEvent{WindowEventKind::Destroyed});
  gtk_main_quit();
}

// SIGTERM and SIGINT arrive as bytes on a descriptor.
gboolean on_close_signal(gint fd, GIOCondition, gpointer) {
  // Reads up to 64 waiting bytes at once; several signals still close only once, since
  // request_close ignores repeats once closing starts.
  char bytes[64];
  (void)!::read(fd, bytes, sizeof bytes);
  request_close();
  // The source stays installed, so later signals are still read.
  return G_SOURCE_CONTINUE;
}

// ---- the window system the shell's operations use ---------------------------------------

class GtkWindows final : public WindowSystem {
 public:
  // Shares ownership of the runtime, so the runtime lives at least as long as this window system.
  explicit GtkWindows(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  Status set_title(std::string_view label, const std::string& title) override {
    // Refused once the window is destroyed, since runtime_->window then names a destroyed widget.
    if (label != kMainWindow || !runtime_->alive->load()) return fail("window not found: " + std::string(label));
    gtk_window_set_title(GTK_WINDOW(runtime_->window), title.c_str());
    return {};
  }
  Result<std::string> title(std::string_view label) override {
    if (label != kMainWindow || !runtime_->alive->load()) return fail("window not found: " + std::string(label));
    const char* title = gtk_window_get_title(GTK_WINDOW(runtime_->window));
    // A window without a title answers an empty string.
    return std::string(title ? title : "");
  }
  Status set_theme(const std::optional<std::string>& theme) override {
    // Only "dark" asks for the dark variant: any other name asks for the light one, and none
    // restores the start setting.
    gboolean dark = theme ? *theme == "dark" : runtime_->initial_prefer_dark;
    // This is GTK's process-wide setting, so it affects every window and dialog.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    runtime_->theme = theme;
    return {};
  }
  std::optional<std::string> theme() override { return runtime_->theme; }

  void message_dialog(const MessageDialog& dialog, Reply reply) override {
    if (!runtime_->alive->load()) {
      reply.err("window not found: main");
      return;
    }
    // Kinds other than "error" and "warning" show as information.
    GtkMessageType type = dialog.kind == "error"     ? GTK_MESSAGE_ERROR
                          : dialog.kind == "warning" ? GTK_MESSAGE_WARNING
                                                     : GTK_MESSAGE_INFO;
    // "%s" keeps the message text from being read as a format string.
    GtkWidget* widget = gtk_message_dialog_new(GTK_WINDOW(runtime_->window), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.empty() ? "_OK" : dialog.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    // Counted as modal before it is shown, so page calls that arrive while it is open wait.
    runtime_->modal_started();
    // The reply moves to the heap for the signal closure, and the closure's destroy notify deletes
    // it when the connection goes away with the dialog.
    auto* held = new Reply(std::move(reply));
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
          auto* answer = static_cast<Reply*>(data);
          // Any response, closing the dialog through its frame included, answers true.
          answer->ok(true);
          gtk_widget_destroy(GTK_WIDGET(self));
          // The modal count drops only after the answer is sent; g_runtime is null after the run,
          // and then nothing is counted.
          if (g_runtime) g_runtime->modal_ended();
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(widget);
  }

  Status open_address(const std::string& address) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
      // GLib's message is copied before the error is freed.
      std::string message = error ? error->message : "unknown failure";
      g_clear_error(&error);
      return fail("failed to open " + address + ": " + message);
    }
    return {};
  }

  void deliver_event(std::string_view label, const Value& message) override {
    if (label != kMainWindow || !runtime_->alive->load()) return;
    // The payload goes in as an argument, never spliced into script text.
    std::string text = message.dump(-1, ' ', false, Value::error_handler_t::replace);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "message", "s", text.c_str());
    // The function body receives message as a named argument and parses it there; neither its
    // result nor its errors are awaited.
    webkit_web_view_call_async_javascript_function(
        runtime_->view,
        "const internals = window.__vendrel_internals; if (internals) internals.dispatch(JSON.parse(message));",
        -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  std::shared_ptr<Runtime> runtime_;
};

// ---- the command bridge -----------------------------------------------------------------

// The page's pending answer to one message. WebKit's objects are only touched on the
// GTK thread: the last owner may be a command's own thread, so the release goes there.
class PageReply {
 public:
  // Takes its own references to the reply and the script context, so both outlive the signal
  // handler.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    // The destructor may run on a command's thread, so the unrefs go to the default main context;
    // g_main_context_invoke runs them at once when called on the thread that owns it.
    auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply_, context_);
    g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
      auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
      webkit_script_message_reply_unref(pair->first);
      g_object_unref(pair->second);
      delete pair;
      return G_SOURCE_REMOVE;
    }, held);
  }

  // Sends the reply line from any thread; it reaches the page as a string, unless the
  // window is gone by then.
  static void send(std::shared_ptr<PageReply> page, std::shared_ptr<std::atomic<bool>> alive,
                   std::string line) {
    // Everything the GTK-thread callback needs travels in one heap object, which the destroy
    // notify frees.
    struct Pending {
      std::shared_ptr<PageReply> page;
      std::shared_ptr<std::atomic<bool>> alive;
      std::string line;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          // alive is read on the GTK thread, where on_destroy clears it, so a reply that arrives
          // after destruction is dropped.
          if (p->alive->load()) {
            JSCValue* value = jsc_value_new_string(p->page->context_, p->line.c_str());
            // The page's promise resolves with this string, which the bridge script parses as a
            // reply line.
            webkit_script_message_reply_return_value(p->page->reply_, value);
            g_object_unref(value);
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{std::move(page), std::move(alive), std::move(line)},
        [](gpointer data) { delete static_cast<Pending*>(data); });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Gives the property only when the message is an object and the property is a string; a number or
// a missing property gives none.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value) g_object_unref(value);
  return text;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer) {
  Runtime* runtime = g_runtime;
  // Made before any check, so every path below can answer the page.
  auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  // Captures page by reference and is used only inside this handler.
  auto answer = [&](std::string line) { PageReply::send(page, runtime->alive, std::move(line)); };
  auto line = string_property(message, "line");
  auto secret = string_property(message, "secret");
  if (!line) {
    // Until the call's id is known, errors are answered with a null id.
    answer(reply_line("null", false, "expected a call line"));
    return TRUE;
  }
  // Local means: our secret, from a view that shows our own UI. Anything else still
  // reaches the shell, which refuses what the grant does not give other content.
  const char* uri = webkit_web_view_get_uri(runtime->view);
  bool local = secret && same_secret(*secret, runtime->secret) && uri &&
               std::string_view(uri).starts_with(kUiPrefix);
  auto parsed = parse_line(*line);
  if (!parsed) {
    answer(reply_line("null", false, parsed.error().reason));
    return TRUE;
  }
  // The line parser also yields close requests; a page may only send calls.
  if (std::holds_alternative<CloseRequest>(*parsed)) {
    answer(reply_line("null", false, "a page cannot send events over the command bridge"));
    return TRUE;
  }
  auto call = std::get<IncomingCall>(std::move(*parsed));
  // The command may answer from any thread; the answer carries the call's id and returns through
  // PageReply::send.
  Reply command_reply([page, alive = runtime->alive, id = call.id](bool ok, const Value& value) {
    PageReply::send(page, alive, reply_line(id, ok, value));
  });
  // local is judged when the message arrives, even if the call waits behind a dialog or panel.
  runtime->run_or_queue([runtime, local, call = std::move(call), command_reply]() mutable {
    runtime->app->handle_call(CommandCall{std::move(call.name), std::move(call.payload), kMainWindow,
                                          command_reply, local, {}, std::move(call.repeated_keys)});
  });
  // TRUE tells WebKit that a reply will come, possibly later.
  return TRUE;
}

// ---- schemes ----------------------------------------------------------------------------

void serve_ui(WebKitURISchemeRequest* request, gpointer) {
  Runtime* runtime = g_runtime;
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kUiPrefix)) {
    finish_with_bytes(request, 404, "", "text/plain", false);
    return;
  }
  std::string_view path = uri.substr(kUiPrefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  const auto& files = runtime->app->context().assets.files;
  // A build with no embedded files shows the built-in page at every path.
  if (files.empty()) {
    finish_with_bytes(request, 200, std::string(kBuiltInPage), "text/html", false);
    return;
  }
  // Decoded after the query is cut, so an escaped '?' stays part of the name; the result is only
  // compared with embedded names and never opened.
  std::string wanted = percent_decode(path);
  if (wanted == "/") wanted = "/index.html";
  const EmbeddedFile* found = nullptr;
  const EmbeddedFile* index = nullptr;
  // When several entries share a path, the last one wins.
  for (const auto& file : files) {
    if (file.path == wanted) found = &file;
    if (file.path == "/index.html") index = &file;
  }
  // The UI routes by itself: every unknown path is its start page.
  if (!found) found = index;
  std::string body;
  // A missing index.html or a decompression failure answers 404.
  if (!found || !brotli_decompress(found->brotli.data(), found->brotli.size(), body)) {
    finish_with_bytes(request, 404, "", "text/plain", false);
    return;
  }
  // The MIME type follows the file that was found, so an unknown path served as index.html is
  // text/html.
  finish_with_bytes(request, 200, std::move(body), mime_type_of(found->path), false);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  Runtime* runtime = g_runtime;
  constexpr std::string_view kPrefix = "vendrel-asset://localhost/";
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kPrefix)) {
    finish_with_bytes(request, 404, "", "text/plain", true);
    return;
  }
  // The rest is the percent-encoded absolute path that assetUrl builds: "%2Fhome%2Fu%2Fa.png"
  // decodes to "/home/u/a.png".
  std::string_view encoded = uri.substr(kPrefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path = percent_decode(encoded);
  // Variables are resolved again for each request.
  auto variables = scope::path_variables(runtime->app->handle());
  // Opened through the scope module, so the file served is the file judged; a relative path or one
  // holding a NUL is refused there.
  auto fd = scope::open_for_reading(path, {&runtime->asset_scope}, variables);
  if (!fd) {
    // NotFound gives 404 and every other refusal 403; outside the scope a missing file also gives
    // 403.
    finish_with_bytes(request, fd.error().refusal == scope::Refusal::NotFound ? 404 : 403, "",
                      "text/plain", true);
    return;
  }
  struct stat info {};
  ::fstat(fd->get(), &info);
  // The stream takes the descriptor and closes it; release keeps the Fd from closing it as well.
  GInputStream* stream = g_unix_input_stream_new(fd->release(), TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, info.st_size);
  webkit_uri_scheme_response_set_content_type(response, mime_type_of(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kUiOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- navigation -------------------------------------------------------------------------

bool may_load(std::string_view uri) {
  // about:blank and about:srcdoc let empty and srcdoc frames load; every other address outside our
  // UI is kept out of the view.
  return uri.starts_with(kUiPrefix) || uri == "about:blank" || uri == "about:srcdoc";
}

// Addresses the user follows out of the UI go to the system's browser, within the
// opener's scope; nothing else leaves.
void open_outside(const std::string& uri) {
  Runtime* runtime = g_runtime;
  // With no Grant in state, or no "opener" scope in it, nothing opens.
  auto grant = runtime->app->handle().state<Grant>();
  if (!grant) return;
  auto opener = (*grant)->global_scopes.find("opener");
  if (opener == (*grant)->global_scopes.end() || !scope::address_allowed(opener->second, uri)) return;
  // Launch errors are ignored, and the page learns nothing of the outcome.
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Nothing is downloaded by navigation.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves the decision to WebKit's default handling.
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigations within the view to our UI or the about: pages load; a new-window request,
  // even for our UI, falls through to open_outside.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && may_load(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  bool by_user = webkit_navigation_action_is_user_gesture(action);
  // A navigation without a user gesture is dropped silently; a new-window request goes to
  // open_outside even without one.
  if (by_user || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No second view is ever made; new-window requests are settled in decide-policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  std::fprintf(stderr, "the web process of window \"main\" ended; reloading the UI\n");
  webkit_web_view_reload(view);
  // TRUE marks the termination as handled after the reload starts.
  return TRUE;
}

// ---- dropped files ----------------------------------------------------------------------

// Files dropped on the view become one event to the page; WebKit would try to open the
// file's address instead. Other drags (text, or a link or image the page drags within
// itself) stay WebKit's.
constexpr const char* kDropEvent = "vendrel://drag-drop";
// Marks a drag context whose data this code asked for, so that its answer can be told from the
// data WebKit asks for.
constexpr const char* kAskedForDrop = "vendrel-dropped-files";

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GtkWidget* view, GdkDragContext* context) {
  // A drag that starts in the view itself stays WebKit's, even when it offers a uri-list.
  if (gtk_drag_get_source_widget(context) == view) return false;
  return g_list_find(gdk_drag_context_list_targets(context), uri_list_atom()) != nullptr;
}

// A handler answering TRUE ends the emission before WebKit's handler.
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!offers_files(view, context)) return FALSE;
  // Offers a copy; the page hears nothing about motion.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  // Stops the emission, so WebKit's leave handler does not run for a file drag handled here.
  if (offers_files(view, context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!offers_files(view, context)) return FALSE;
  // The mark is set before the data is requested, so on_drag_data_received knows that this answer
  // is ours.
  g_object_set_data(G_OBJECT(context), kAskedForDrop, GINT_TO_POINTER(1));
  gtk_drag_get_data(view, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                           guint, guint time, gpointer) {
  // WebKit asks for the data of the drags it handles; those answers are its own.
  if (!g_object_get_data(G_OBJECT(context), kAskedForDrop)) return;
  // Stops the emission, so WebKit's handler does not also act on this data.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::vector<std::string> paths;
  if (bytes && length > 0) {
    paths = dropped_paths(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  // The drop succeeds only when at least one path is left; deletion is never asked, so the source
  // keeps its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  Runtime* runtime = g_runtime;
  if (paths.empty() || !runtime) return;
  Value payload = {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  // Sent to window main as the drop event, with the paths and the drop point GTK reports.
  shell::emit_to(runtime->app->handle(), kMainWindow, kDropEvent, payload);
}

// The view type of window "main": a WebKit view whose drop handlers come before
// WebKit's own. WebKit connects those when the view is constructed, and an instance is
// initialised before it is constructed.
struct VendrelWebView {
  // The parent instance comes first, as GObject instance structs require.
  WebKitWebView parent;
};
struct VendrelWebViewClass {
  WebKitWebViewClass parent_class;
};

// Defines the type, its get_type function and the class and instance init hooks that follow.
G_DEFINE_TYPE(VendrelWebView, vendrel_web_view, WEBKIT_TYPE_WEB_VIEW)

void vendrel_web_view_class_init(VendrelWebViewClass*) {}

// Connected in instance init, before WebKit connects its own handlers during construction, so
// these run first in each emission.
void vendrel_web_view_init(VendrelWebView* self) {
  g_signal_connect(self, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(self, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(self, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(self, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

// ---- start ------------------------------------------------------------------------------

bool available() { return gtk_init_check(nullptr, nullptr); }

// Fits run to the backend table's function pointer.
int run_backend(App& app) { return run(app); }

}  // namespace

bool brotli_decompress(const std::uint8_t* data, std::size_t size, std::string& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return false;
  // out is cleared first, so after a failure it holds whatever was decoded before it.
  out.clear();
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  // Starting at NEEDS_MORE_OUTPUT enters the loop once; each pass moves up to 64 KiB into out.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[64 * 1024];
  // Any other result ends the loop: success, an error, or NEEDS_MORE_INPUT when the data is cut
  // short; only success returns true.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  return result == BROTLI_DECODER_RESULT_SUCCESS;
}

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  // Copied to get the terminating NUL that g_uri_list_extract_uris needs.
  std::string text(uri_list);
  std::vector<std::string> paths;
  // The GLib parser skips comment lines that begin with '#'.
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    // Addresses other than file: ones, and malformed escapes, give a null path and are left out.
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    // A file on another machine has no local path; JSON text must be UTF-8.
    bool here = !host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (path && here && g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

// Registered as "window", with available as its check, which also initialises GTK.
void register_backend() { shell::register_backend(Backend{"window", &available, &run_backend}); }

int run(App& app) {
  // Shared ownership lets idle sources and panel hooks hold weak pointers that tell when the
  // runtime is gone.
  auto runtime = std::make_shared<Runtime>();
  runtime->app = &app;
  runtime->secret = random_secret();
  runtime->asset_scope = Scope{app.context().asset_scope, {}};
  // Published before any signal is connected, so every callback finds the runtime.
  g_runtime = runtime.get();
  // Read before any set_theme call, so that setting the theme to none restores it.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               &runtime->initial_prefer_dark, nullptr);

  const WindowConfig* config = nullptr;
  // The last config labelled "main" wins; without one the window is 800 by 600, titled with the
  // product name, and starts at index.html.
  for (const auto& window : app.context().config.windows) {
    if (window.label == kMainWindow) config = &window;
  }
  WindowConfig fallback{kMainWindow, app.context().config.product_name, "index.html", 800, 600};
  if (!config) config = &fallback;

  WebKitWebContext* context = webkit_web_context_new();
  // Web content runs in WebKit's sandbox.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kUiScheme, serve_ui, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes count as secure, so their pages are a secure context; the asset scheme also takes
  // part in CORS, which its Access-Control-Allow-Origin header answers.
  webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registers the handler that can reply, under the name the bridge script posts to.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vendrel", G_CALLBACK(on_script_message),
                   nullptr);
  // The bridge goes only into top frames at our UI's addresses, before any page script runs, so
  // other pages never see the secret.
  const char* only_our_ui[] = {"vendrel://app/*", nullptr};
  std::string script_source = bridge_script(runtime->secret);
  WebKitUserScript* script = webkit_user_script_new(
      script_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      only_our_ui, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Made as the subclass, so the drop handlers are connected before WebKit's own.
  runtime->view = WEBKIT_WEB_VIEW(g_object_new(vendrel_web_view_get_type(), "web-context", context,
                                               "user-content-manager", content, nullptr));
  g_signal_connect(runtime->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(runtime->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(runtime->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  runtime->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(runtime->window), config->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(runtime->window), static_cast<int>(config->width),
                              static_cast<int>(config->height));
  const Icon& icon = app.context().default_window_icon;
  // The icon is used only when its RGBA buffer holds exactly width × height × 4 bytes: a 32 × 32
  // icon needs 4096.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(runtime->window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(runtime->window), GTK_WIDGET(runtime->view));
  // The close button goes through request_close, and destroy ends the loop.
  g_signal_connect(runtime->window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(runtime->window, "destroy", G_CALLBACK(on_destroy), nullptr);

  // GtkWindows holds a strong reference to the runtime.
  app.handle().manage<WindowSystem>(std::make_shared<GtkWindows>(runtime));
  // The file panels belong to the main window, modal to it; a window already gone
  // leaves them parentless rather than pointing at a destroyed widget. While one is
  // open, page calls and close requests wait, as they do for a message dialog.
  std::weak_ptr<Runtime> panels_owner = runtime;
  // File panels count as modal, like message dialogs, through the weak owner.
  security_scope::GtkPanelProvider::Hooks panel_hooks{
      [panels_owner] {
        if (auto owner = panels_owner.lock()) owner->modal_started();
      },
      [panels_owner] {
        if (auto owner = panels_owner.lock()) owner->modal_ended();
      }};
  security_scope::register_panel_provider(
      app.handle(), std::make_shared<security_scope::GtkPanelProvider>(
                        [panels_owner]() -> GtkWindow* {
                          auto owner = panels_owner.lock();
                          // After the window is destroyed, panels get no parent.
                          return owner && owner->alive->load() ? GTK_WINDOW(owner->window) : nullptr;
                        },
                        nullptr, std::move(panel_hooks)));
  std::string start = std::string(kUiPrefix) + config->url;
  webkit_web_view_load_uri(runtime->view, start.c_str());
  gtk_widget_show_all(runtime->window);

  // The window exists; the setup hook runs before any call is handled, since calls
  // arrive only through the loop that starts below.
  if (auto setup = app.setup(); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    std::fflush(stderr);
    // On a setup failure the run answers 1 without entering the loop.
    return 1;
  }
  // A logout or kill asks to close, like the window's close button.
  if (int close_signals = open_close_signal_fd(); close_signals >= 0) {
    // Until this point SIGTERM and SIGINT keep their default action.
    g_unix_fd_add(close_signals, G_IO_IN, on_close_signal, nullptr);
  }
  gtk_main();
  // A drain that is still scheduled is removed, so it cannot run once the loop has ended.
  if (runtime->drain_source != 0) g_source_remove(runtime->drain_source);
  // Cleared so that callbacks which still run, a late dialog response for example, find no
  // runtime.
  g_runtime = nullptr;
  // Anything still holding the runtime (a late reply) sees it closed; the process ends next.
  runtime->alive->store(false);
  std::fflush(stdout);
  return 0;
}

}  // namespace shell::window
