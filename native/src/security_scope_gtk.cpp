/*
 * Implements the native panels with GTK file chooser dialogs, which run only on the thread that
 * owns the main context. A caller builds a Request. run then either shows it on the calling thread
 * by acquiring the context and iterating it, or hands it to the owning thread with
 * g_main_context_invoke_full and waits on the request's condition variable. Shared queues requests
 * so that only one panel is open at a time. on_response writes the answer, clears showing and
 * shows the next queued request, while Hooks let the backend observe each opening and each answer.
 */
#include "security_scope_gtk.hpp"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace security_scope {

// Each ASCII letter becomes a class of both cases, so PNG and png both match. The glob characters
// *, ? and [ are bracketed so they match literally. For example, "jp?" gives "*.[jJ][pP][?]".
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The asking thread sets the inputs before the request is shared; the answer fields are read and
// written only under mutex.
struct GtkPanelProvider::Request {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  std::string proposed_name;
  std::vector<PanelFilter> filters;

  // The answer, written on the GTK thread and read by the asking one.
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::vector<fs::path> chosen;

  void answer(std::vector<fs::path> paths) {
    {
      std::lock_guard lock(mutex);
      chosen = std::move(paths);
      answered = true;
    }
    // notify_all runs after the lock is released and wakes the caller waiting in run.
    answered_cv.notify_all();
  }
  bool is_answered() {
    std::lock_guard lock(mutex);
    return answered;
  }
};

// Everything below is touched only on the GTK thread.
struct GtkPanelProvider::Shared : std::enable_shared_from_this<Shared> {
  ParentWindow parent_window;
  GMainContext* context = nullptr;
  Hooks hooks;
  // Requests not yet shown, in arrival order. showing is true while one panel is open, so panels
  // appear one at a time.
  std::deque<std::shared_ptr<Request>> waiting;
  bool showing = false;

  // Shows the request at once when no panel is open; otherwise it waits until on_response calls
  // show_next.
  void enqueue(std::shared_ptr<Request> request) {
    waiting.push_back(std::move(request));
    show_next();
  }

  void show_next();
};

namespace {

// What a shown panel's response handler needs.
struct Showing {
  // These references keep the shared state and the request alive until the response handler runs,
  // even after the provider is destroyed.
  std::shared_ptr<GtkPanelProvider::Shared> shared;
  std::shared_ptr<GtkPanelProvider::Request> request;
};

// The chooser returns newly allocated names; they and the list are freed after copying into paths.
std::vector<fs::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<fs::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* showing = static_cast<Showing*>(data);
  std::vector<fs::path> paths;
  // Any response but accept, including closing the dialog, answers an empty list, which callers
  // read as cancelled.
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  auto shared = std::move(showing->shared);
  auto request = std::move(showing->request);
  // The handler data and the dialog are released before answering. showing is cleared only after
  // the answer, then the next queued panel is shown.
  delete showing;
  g_object_unref(dialog);
  request->answer(std::move(paths));
  shared->showing = false;
  if (shared->hooks.answered) shared->hooks.answered();
  shared->show_next();
}

void add_filter(GtkFileChooser* chooser, const PanelFilter& panel_filter) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, panel_filter.name.c_str());
  for (const auto& extension : panel_filter.extensions) {
    gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

}  // namespace

void GtkPanelProvider::Shared::show_next() {
  // Returns while a panel is open; on_response calls this again once that panel closes.
  if (showing || waiting.empty()) return;
  auto request = std::move(waiting.front());
  waiting.pop_front();
  showing = true;

  GtkWindow* parent = parent_window ? parent_window() : nullptr;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, parent, request->action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Without a parent window the dialog is not modal.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  if (request->action == GTK_FILE_CHOOSER_ACTION_OPEN) {
    gtk_file_chooser_set_select_multiple(chooser, request->multiple);
  }
  if (request->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request->proposed_name.c_str());
  }
  for (const auto& filter : request->filters) add_filter(chooser, filter);

  // The shared state outlives the provider while a panel is open.
  auto* showing_state = new Showing{shared_from_this(), request};
  // on_response frees showing_state. It lives on the heap because GTK passes the handler a raw
  // pointer.
  g_signal_connect(native, "response", G_CALLBACK(on_response), showing_state);
  // The opened hook runs before the dialog is shown.
  if (hooks.opened) hooks.opened();
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

GtkPanelProvider::GtkPanelProvider(ParentWindow parent_window, GMainContext* context, Hooks hooks)
    : shared_(std::make_shared<Shared>()) {
  shared_->parent_window = std::move(parent_window);
  shared_->hooks = std::move(hooks);
  // A null context means the default main context. A reference is held for the provider's lifetime
  // and dropped in the destructor.
  shared_->context = context ? context : g_main_context_default();
  g_main_context_ref(shared_->context);
}

GtkPanelProvider::~GtkPanelProvider() { g_main_context_unref(shared_->context); }

std::vector<fs::path> GtkPanelProvider::run(std::shared_ptr<Request> request) {
  GMainContext* context = shared_->context;
  // On the GTK thread (which owns the context while its loop runs), or with no loop
  // running anywhere: show it here and run the context until it is answered, since the
  // dialog needs the loop to work.
  if (g_main_context_acquire(context)) {
    shared_->enqueue(request);
    while (!request->is_answered()) g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
    return std::move(request->chosen);
  }
  // Another thread runs the loop: hand the request over and wait for its answer.
  struct Handover {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Request> request;
  };
  // The callback runs once on the owning thread and returns G_SOURCE_REMOVE. The destroy notify
  // then frees the handover.
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* handover = static_cast<Handover*>(data);
        handover->shared->enqueue(handover->request);
        return G_SOURCE_REMOVE;
      },
      new Handover{shared_, request}, [](gpointer data) { delete static_cast<Handover*>(data); });
  std::unique_lock lock(request->mutex);
  // The wait checks its predicate, so a spurious wake-up or an answer given before the wait began
  // are both handled.
  request->answered_cv.wait(lock, [&] { return request->answered; });
  return std::move(request->chosen);
}

std::vector<fs::path> GtkPanelProvider::open_files(const PanelFilter& filter, bool multiple) {
  auto request = std::make_shared<Request>();
  request->action = GTK_FILE_CHOOSER_ACTION_OPEN;
  request->multiple = multiple;
  request->filters = {filter};
  auto chosen = run(std::move(request));
  // Trims the answer to one path when a single file was asked for, whatever the dialog returned.
  if (!multiple && chosen.size() > 1) chosen.resize(1);
  return chosen;
}

std::optional<fs::path> GtkPanelProvider::choose_folder() {
  auto request = std::make_shared<Request>();
  request->action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  auto chosen = run(std::move(request));
  // An empty answer means cancelled; otherwise the first chosen path is returned.
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

std::optional<fs::path> GtkPanelProvider::choose_save_path(const std::string& proposed_name,
                                                          const std::vector<PanelFilter>& filters) {
  auto request = std::make_shared<Request>();
  request->action = GTK_FILE_CHOOSER_ACTION_SAVE;
  request->proposed_name = proposed_name;
  request->filters = filters;
  auto chosen = run(std::move(request));
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

}  // namespace security_scope
