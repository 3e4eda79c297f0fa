// The GTK file panels on a private X server. Without a portal GtkFileChooserNative shows
// an in-process GtkFileChooserDialog; each test plays the user by finding that dialog
// among the toplevel windows, choosing files in it and answering it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/scratch.hpp"
#include "security_scope.hpp"
#include "security_scope_gtk.hpp"

namespace {

namespace fs = std::filesystem;
using security_scope::GtkPanelProvider;
using security_scope::PanelFilter;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

// Copies the chooser's current selection into paths, keeping the order GTK lists them in; an empty
// selection gives an empty vector because the null list skips the loop. Both the list and each
// string are released with g_free.
std::vector<fs::path> selected(GtkFileChooser* chooser) {
  std::vector<fs::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) paths.emplace_back(static_cast<const char*>(item->data));
  g_slist_free_full(names, g_free);
  return paths;
}

class GtkPanels : public testing::Test {
 protected:
  // Runs once before the suite's first test; the portal variable is cleared before gtk_init_check
  // so GTK is set up without it, and a missing display fails the suite with "no display".
  static void SetUpTestSuite() {
    unsetenv("GTK_USE_PORTAL");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  // The open file chooser dialog, if one is shown.
  static GtkFileChooser* shown_chooser() {
    // When several visible file chooser dialogs exist, the last one in the toplevel list is
    // returned; nullptr means none is visible yet. g_list_free releases only the list, not the
    // windows in it.
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_FILE_CHOOSER(item->data);
      }
    }
    g_list_free(windows);
    return found;
  }

  // Plays the user once a dialog is shown: `act` chooses, then the dialog is answered.
  // Runs from a timeout on the GTK thread, like a user's click would.
  // The chooser loads folders in the background and may drop a choice made before, so
  // `act` (which must be harmless to repeat) is played again until `ready` sees the
  // choice in place; only then is the dialog answered.
  struct User {
    // Optional; when empty, play only waits for the dialog and for `ready`.
    std::function<void(GtkFileChooser*)> act;
    // Optional; when empty, the dialog is answered on the first tick that finds it.
    std::function<bool(GtkFileChooser*)> ready;
    int response = GTK_RESPONSE_ACCEPT;
    // Incremented once per dialog answered; play removes itself afterwards, so a single User
    // reaches at most 1.
    int answered = 0;
  };
  // Timeout callback: returns G_SOURCE_CONTINUE while no dialog is shown or `ready` says no, so it
  // retries on every tick, and G_SOURCE_REMOVE once it has answered. `data` must outlive the
  // timeout; each test keeps its User alive by blocking in the panel call until play has answered.
  static gboolean play(gpointer data) {
    auto* user = static_cast<User*>(data);
    GtkFileChooser* chooser = shown_chooser();
    if (!chooser) return G_SOURCE_CONTINUE;
    if (user->act) user->act(chooser);
    if (user->ready && !user->ready(chooser)) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(chooser), user->response);
    ++user->answered;
    return G_SOURCE_REMOVE;
  }

  // gtest builds a fresh fixture for each test, so every test gets its own scratch directory.
  ScratchDir files;
};


// Asks the filter about a name as GTK would, giving it both the display name and a filename under
// /tmp; `full` must outlive the call because info.filename points into it.
bool filter_passes(GtkFileFilter* filter, const std::string& name) {
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  info.display_name = name.c_str();
  std::string full = "/tmp/" + name;
  info.filename = full.c_str();
  return gtk_file_filter_filter(filter, &info);
}

// Each letter becomes a bracket pair of both cases, so "png" gives "*.[pP][nN][gG]"; glob
// characters *, ? and [ are bracketed so they match literally, other characters such as '.' and
// digits stay as they are, and an empty extension leaves just "*.".
TEST(AnyCasePattern, EveryLetterInBothCases) {
  EXPECT_EQ(security_scope::any_case_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(security_scope::any_case_pattern("tolvane.json"), "*.[tT][oO][lL][vV][aA][nN][eE].[jJ][sS][oO][nN]");
  EXPECT_EQ(security_scope::any_case_pattern("a*?[7"), "*.[aA][*][?][[]7");
  EXPECT_EQ(security_scope::any_case_pattern(""), "*.");
}

// notes.txt lies in the same folder, so the set check at the end shows select_all picked only what
// the filter let through.
TEST_F(GtkPanels, ImagesFilterPassesAnyCaseAndTwoChosenFilesComeInOrder) {
  write_bytes(files / "a.png", "a");
  write_bytes(files / "IMG.PNG", "b");
  write_bytes(files / "notes.txt", "c");
  GtkPanelProvider panels;
  User user;
  std::vector<fs::path> shown_order;
  user.act = [&](GtkFileChooser* chooser) {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Images");
    EXPECT_TRUE(filter_passes(filter, "IMG.PNG"));
    // A mixed-case extension other than png passes too, so the images filter covers more than one
    // type.
    EXPECT_TRUE(filter_passes(filter, "photo.Heic"));
    EXPECT_FALSE(filter_passes(filter, "notes.txt"));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    // A null title means the provider leaves the dialog's title unset.
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), nullptr);
    // Everything the filter lets the panel show: both images, not the notes.
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    // A null folder counts as not there; otherwise the C string is compared with the scratch path.
    // Selecting all before the chooser has switched folders would select the wrong contents, so
    // the first ticks only navigate.
    bool there = folder && files.path() == folder;
    g_free(folder);
    if (there) {
      gtk_file_chooser_select_all(chooser);
    } else {
      gtk_file_chooser_set_current_folder(chooser, files.path().c_str());
    }
  };
  // Records the selection every tick, so shown_order holds exactly what was chosen when the dialog
  // was answered.
  user.ready = [&](GtkFileChooser* chooser) {
    shown_order = selected(chooser);
    return shown_order.size() == 2;
  };
  // The timeout is added first because open_files does not return until the dialog is answered; it
  // fires every 50 ms from the loop that runs meanwhile.
  g_timeout_add(50, play, &user);
  auto chosen = panels.open_files(security_scope::image_filter(), true);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen, shown_order);
  EXPECT_EQ(std::set<fs::path>(chosen.begin(), chosen.end()), (std::set<fs::path>{files / "IMG.PNG", files / "a.png"}));
}

// All three panel kinds are cancelled in turn with a fresh User, since the previous play removed
// itself. answered == 1 shows a dialog really appeared and was answered, rather than the call
// returning an empty result on its own.
TEST_F(GtkPanels, CancelAnswersNothing) {
  GtkPanelProvider panels;
  for (int kind = 0; kind < 3; ++kind) {
    User user;
    user.response = GTK_RESPONSE_CANCEL;
    g_timeout_add(50, play, &user);
    if (kind == 0) {
      EXPECT_TRUE(panels.open_files(security_scope::image_filter(), false).empty());
    }
    if (kind == 1) {
      EXPECT_EQ(panels.choose_folder(), std::nullopt);
    }
    if (kind == 2) {
      EXPECT_EQ(panels.choose_save_path("page.png", {}), std::nullopt);
    }
    EXPECT_EQ(user.answered, 1);
  }
}

// The provider is given a callback that returns the parent window; the dialog must be transient
// for it and be in folder mode. `ready` waits until the selection is exactly the one folder, which
// is then the answer.
TEST_F(GtkPanels, FolderPanelBelongsToTheMainWindowAndAnswersTheChosenFolder) {
  fs::create_directory(files / "out");
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main_window);
  GtkPanelProvider panels([&] { return GTK_WINDOW(main_window); });
  User user;
  user.act = [&](GtkFileChooser* chooser) {
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(main_window));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_file_chooser_select_filename(chooser, (files / "out").c_str());
  };
  user.ready = [&](GtkFileChooser* chooser) { return selected(chooser) == std::vector<fs::path>{files / "out"}; };
  g_timeout_add(50, play, &user);
  EXPECT_EQ(panels.choose_folder(), files / "out");
  gtk_widget_destroy(main_window);
}

// A save goes through save_bytes_via_panel: the dialog must propose "page.png", show a single
// images filter, confirm overwrites, and the bytes must end up at the path chosen in the dialog.
TEST_F(GtkPanels, SavePanelProposesTheNameAndTheBytesAreWritten) {
  GtkPanelProvider panels;
  User user;
  std::string proposed;
  user.act = [&](GtkFileChooser* chooser) {
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    if (proposed.empty()) {
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      proposed = name ? name : "<none>";
      g_free(name);
    }
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    // Two filters are passed but only one is listed, so the "None" filter with no extensions does
    // not appear; the doubled dot in "..jpg" still yields a filter that passes PAGE.JPG.
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Images");
    EXPECT_TRUE(filter_passes(GTK_FILE_FILTER(filters->data), "PAGE.JPG"));
    g_slist_free(filters);
    gtk_file_chooser_set_current_folder(chooser, files.path().c_str());
    gtk_file_chooser_set_current_name(chooser, "saved.png");
  };
  // In save mode the chooser reports the current folder joined with the typed name as its
  // selection.
  user.ready = [&](GtkFileChooser* chooser) { return selected(chooser) == std::vector<fs::path>{files / "saved.png"}; };
  g_timeout_add(50, play, &user);
  auto saved = security_scope::imp::save_bytes_via_panel(
      &panels, "PNG bytes", "page.png",
      std::vector<security_scope::SaveDialogFilter>{{"Images", {".png", "..jpg"}}, {"None", {}}});
  // The outer result carries an error string; the inner optional must hold the written path.
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(proposed, "page.png");
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, (files / "saved.png").string());
  EXPECT_EQ(read_bytes(files / "saved.png"), "PNG bytes");
}

// Two threads call open_files at the same time while this thread runs the loop; the panels must be
// shown one at a time, and each call gets one of the two answers.
TEST_F(GtkPanels, RequestsFromAnotherThreadWaitTheirTurn) {
  write_bytes(files / "first.png", "1");
  write_bytes(files / "second.png", "2");
  GtkPanelProvider panels;
  // The loop runs here; two other threads ask at once.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto ask = [&] {
    return std::async(std::launch::async, [&panels] { return panels.open_files(security_scope::image_filter(), false); });
  };
  int shown_at_once = 0;
  std::vector<std::string> order;
  auto first = ask();
  auto second = ask();
  // Lives on this stack frame until the loop quits, which happens only after the timeout has
  // answered both dialogs and removed itself.
  struct Driver {
    std::vector<std::string>* order;
    int* shown_at_once;
    fs::path dir;
    GMainLoop* loop;
    int answered = 0;
  } driver{&order, &shown_at_once, files.path(), loop};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Driver*>(data);
        int shown = 0;
        GList* windows = gtk_window_list_toplevels();
        GtkFileChooser* chooser = nullptr;
        for (GList* item = windows; item; item = item->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            ++shown;
            chooser = GTK_FILE_CHOOSER(item->data);
          }
        }
        g_list_free(windows);
        // Keeps the highest number of dialogs seen visible together; the test expects it to stay
        // at 1.
        if (shown > *d->shown_at_once) *d->shown_at_once = shown;
        if (!chooser) return G_SOURCE_CONTINUE;
        const char* name = d->answered == 0 ? "first.png" : "second.png";
        // As with User.ready, the selection is made again on later ticks until the chooser reports
        // exactly this file, since it can drop a choice while loading the folder.
        if (selected(chooser) != std::vector<fs::path>{d->dir / name}) {
          gtk_file_chooser_select_filename(chooser, (d->dir / name).c_str());
          return G_SOURCE_CONTINUE;
        }
        d->order->push_back(name);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        // The first answer goes with first.png and the second with second.png, so `order` records
        // the order in which the panels were answered.
        if (++d->answered == 2) {
          g_main_loop_quit(d->loop);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &driver);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  // Both futures are ready by now because both dialogs were answered before the loop quit.
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(shown_at_once, 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Each thread got one of the two answers, and the panels came one after the other.
  EXPECT_NE(a, b);
  // Which thread's panel came first is not fixed, so the test checks only that the answers differ
  // and that one of them holds first.png.
  EXPECT_TRUE(a[0] == files / "first.png" || b[0] == files / "first.png");
  EXPECT_EQ(order, (std::vector<std::string>{"first.png", "second.png"}));
}

}  // namespace

namespace {

// The window backend calls the provider from inside its running loop, and a second call
// may arrive from a callback while the first panel is open: it waits for that panel.
TEST_F(GtkPanels, ACallFromInsideTheLoopWaitsForTheOpenPanel) {
  // Only folder "one" is needed; the second panel is cancelled.
  fs::create_directory(files / "one");
  // The hooks hear of each panel once, and never of two open at once.
  std::vector<std::string> told;
  // The third argument holds two hooks, called as a panel opens and as it is answered; they append
  // to `told`.
  GtkPanelProvider panels({}, nullptr,
                          {[&] { told.push_back("opened"); }, [&] { told.push_back("answered"); }});
  struct Run {
    GtkPanelProvider* panels;
    fs::path dir;
    GMainLoop* loop;
    // The outer optional stays empty until the call has returned; the inner one is the call's
    // result, where nullopt means no folder was chosen.
    std::optional<std::optional<fs::path>> first, second;
    int shown_at_once = 0;
    int answered = 0;
  } run{&panels, files.path(), g_main_loop_new(nullptr, FALSE), {}, {}};

  // The first call runs from an idle callback inside the loop and blocks there until its panel is
  // answered; quitting the loop afterwards ends the test's g_main_loop_run.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->first = r->panels->choose_folder();
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  // Fires 30 ms later, while the first panel is open, so this call comes from a callback inside
  // the running loop and must wait for that panel.
  g_timeout_add(
      30,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->second = r->panels->choose_folder();
        return G_SOURCE_REMOVE;
      },
      &run);
  // The user: the first panel gets folder "one", the second is cancelled.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        int shown = 0;
        GtkFileChooser* chooser = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            ++shown;
            chooser = GTK_FILE_CHOOSER(item->data);
          }
        }
        g_list_free(windows);
        if (shown > r->shown_at_once) r->shown_at_once = shown;
        if (!chooser) return G_SOURCE_CONTINUE;
        // The first answer accepts folder "one" once the chooser shows it as selected; every later
        // answer cancels.
        if (r->answered == 0) {
          if (selected(chooser) != std::vector<fs::path>{r->dir / "one"}) {
            gtk_file_chooser_select_filename(chooser, (r->dir / "one").c_str());
            return G_SOURCE_CONTINUE;
          }
          gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        } else {
          gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        }
        // Removes itself after the second answer; until then it keeps ticking so it can reach the
        // waiting second panel.
        return ++r->answered == 2 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  EXPECT_EQ(run.shown_at_once, 1);
  EXPECT_EQ(run.first, std::optional<std::optional<fs::path>>(files / "one"));
  // By the time the first call has returned and quit the loop, the second call must also have
  // returned.
  ASSERT_TRUE(run.second.has_value()) << "the second call never returned";
  EXPECT_EQ(*run.second, std::nullopt);
  // The alternating sequence shows each panel was reported once and that the second opened only
  // after the first was answered.
  EXPECT_EQ(told, (std::vector<std::string>{"opened", "answered", "opened", "answered"}));
}

}  // namespace
