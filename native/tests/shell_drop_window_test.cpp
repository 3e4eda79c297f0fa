// Files dropped on window "main": the uri-list they arrive as, and a real drag from
// another window under the virtual display, driven through the X server's test pointer.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "helpers/window_run.hpp"
#include "shell/window/backend.hpp"

// Last: Xlib's macros (Status, None, True...) would reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::WindowRun;

namespace {

// dropped_paths accepts CRLF or LF lines, skips '#' comments, blank lines and padding, and keeps
// only file URIs on this machine (no host, "localhost" or this host's name). Each URI is
// percent-decoded; relative forms, an encoded '/' or NUL, and paths that are not UTF-8 are
// dropped, and the rest keep their order.
TEST(WindowDroppedPaths, UriListGivesTheLocalPathsInOrder) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> paths;
  };
  const std::string host = g_get_host_name();
  const Case cases[] = {
      {"several files, CRLF lines", "file:///tmp/a.png\r\nfile:///tmp/b.png\r\nfile:///c\r\n",
       {"/tmp/a.png", "/tmp/b.png", "/c"}},
      {"LF lines, no final line end", "file:///tmp/a\nfile:///tmp/b", {"/tmp/a", "/tmp/b"}},
      {"spaces and percent-encoding", "file:///tmp/with%20space/%C3%9Cbersicht%25.png\r\n",
       {"/tmp/with space/Übersicht%.png"}},
      {"comment lines", "# from a file manager\r\nfile:///tmp/a\r\n#file:///tmp/b\r\n", {"/tmp/a"}},
      {"addresses that are not files", "https://example.org/x.png\r\nfile:///tmp/a\r\nmailto:a@b.c\r\ndata:,x\r\n",
       {"/tmp/a"}},
      {"this machine and others", "file://localhost/tmp/a\r\nfile://" + host + "/tmp/b\r\nfile://elsewhere.invalid/tmp/c\r\n",
       {"/tmp/a", "/tmp/b"}},
      {"addresses that do not convert", "file:tmp/relative\r\nfile:///tmp/a%2Fb\r\nfile:///tmp/nul%00\r\nfile:///tmp/ok\r\n",
       {"/tmp/ok"}},
      {"a path that is not UTF-8", "file:///tmp/%FF.png\r\nfile:///tmp/%C3%A9.png\r\n", {"/tmp/é.png"}},
      {"blank lines and padding", "\r\n  file:///tmp/a  \r\n\r\n", {"/tmp/a"}},
      {"empty list", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::window::dropped_paths(c.list), c.paths) << c.name;
  }
}

// The real X pointer, moved and pressed through the XTest extension.
struct TestPointer {
  // Uses the X display under GDK's default display, so the fake events reach the same server the
  // windows are on.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  void move(int x, int y) {
    // A screen number of -1 means the current screen; the pointer jumps to the absolute position
    // x, y.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    // Flushing sends the event now, so it arrives before the next step's tick.
    XFlush(display);
  }
  // Presses or releases button 1.
  void button(bool down) {
    XTestFakeButtonEvent(display, 1, down ? 1 : 0, CurrentTime);
    XFlush(display);
  }
};

// Where a widget's top-left corner is on the screen.
void screen_origin(GtkWidget* widget, int& x, int& y) {
  // The toplevel's screen origin plus the widget's offset inside it gives the widget's own
  // top-left corner.
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &x, &y);
  int inside_x = 0, inside_y = 0;
  gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &inside_x, &inside_y);
  x += inside_x;
  y += inside_y;
}

// The main window's single child is the web view; nullptr when there is no main window.
GtkWidget* main_view() {
  auto* window = static_cast<GtkWidget*>(WindowRun::main_window());
  return window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
}

// A second window in this process that lets its files be dragged away, and the user
// who drags them onto the main window's view: one step per tick of the loop.
struct FileSource {
  std::vector<std::string> uris;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  // Run one per tick of the timeout started in drag(); `next` is the index of the step still to
  // run.
  std::vector<std::function<void()>> steps;
  std::size_t next = 0;
  bool released = false;
  // The drop point relative to the view's top-left corner; the test expects the event to report
  // exactly this position.
  static constexpr int kDropX = 300, kDropY = 200;

  void show() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), 1380, 60);
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
    area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    // GtkTargetEntry takes a non-const gchar*, hence the cast.
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                                    gpointer self) {
                       auto* source = static_cast<FileSource*>(self);
                       std::vector<gchar*> list;
                       for (auto& uri : source->uris) list.push_back(uri.data());
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(data, list.data());
                     }),
                     this);
    gtk_widget_show_all(window);
  }

  void drag() {
    TestPointer pointer;
    // Shared so the positions measured in step two, once the windows are mapped, are seen by every
    // later step.
    auto from = std::make_shared<std::pair<int, int>>();
    auto to = std::make_shared<std::pair<int, int>>();
    steps.push_back([] {});  // the source window maps
    steps.push_back([=, this]() mutable {
      // The drag starts 80 px into the source area; the target is the view's origin plus the drop
      // offset.
      screen_origin(area, from->first, from->second);
      from->first += 80;
      from->second += 80;
      screen_origin(main_view(), to->first, to->second);
      to->first += kDropX;
      to->second += kDropY;
      pointer.move(from->first, from->second);
    });
    steps.push_back([=]() mutable { pointer.button(true); });
    // Past GTK's drag threshold within the source, then across to the view.
    for (int dx : {4, 12, 24}) {
      steps.push_back([=]() mutable { pointer.move(from->first - dx, from->second); });
    }
    // Six steps approach the target in even parts; for example, from x 1460 to x 300, part 3 moves
    // to 1460 + (300 - 1460) * 3 / 6 = 880.
    for (int part = 1; part <= 6; ++part) {
      steps.push_back([=]() mutable {
        pointer.move(from->first + (to->first - from->first) * part / 6,
                     from->second + (to->second - from->second) * part / 6);
      });
    }
    // Four more moves on the same spot give the drop target time to accept before the button is
    // released.
    for (int settle = 0; settle < 4; ++settle) steps.push_back([=]() mutable { pointer.move(to->first, to->second); });
    steps.push_back([=, this]() mutable {
      pointer.button(false);
      released = true;
    });
    // Every 60 ms one step runs, and the timeout removes itself after the last step.
    g_timeout_add(60, [](gpointer self) -> gboolean {
      auto* source = static_cast<FileSource*>(self);
      source->steps[source->next++]();
      return source->next < source->steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, this);
  }
};

// The file names contain a space and a non-ASCII character so the dropped paths prove the
// decoding. drag_files starts the drag and answers at once; the page then waits up to 1000 × 20 ms
// for an event, waits 500 ms more in case a second one comes, and records what it saw.
TEST(WindowDrop, FilesDraggedFromAnotherWindowBecomeOneEvent) {
  WindowRun run;
  const fs::path one = run.home().path() / "dropped one.png";
  const fs::path two = run.home().path() / "zwei €.txt";
  std::ofstream(one) << "1";
  std::ofstream(two) << "2";
  FileSource source;
  for (const fs::path& path : {one, two}) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    source.uris.push_back(uri);
    g_free(uri);
  }
  run.commands = [&](const shell::AppHandle&, shell::CommandCall& call) {
    if (call.name == "drag_files") {
      source.show();
      source.drag();
      call.reply.ok(nullptr);
      return true;
    }
    if (call.name == "view_uri") {
      call.reply.ok(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(main_view())));
      return true;
    }
    return false;
  };
  run.add_page("/index.html", R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;height:100vh"><script>
const I = window.__vendrel_internals;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const page = [];
for (const name of ["dragenter", "dragover", "drop"]) document.addEventListener(name, () => page.push(name));
(async () => {
  const got = [];
  await I.listen("vendrel://drag-drop", (e) => got.push(e.payload));
  await I.invoke("drag_files");
  for (let i = 0; i < 1000 && got.length === 0; i++) await sleep(20);
  await sleep(500);  // room for a second event, which must not come
  const uri = await I.invoke("view_uri");
  I.invoke("record", { got, page, uri, href: location.href });
})();
</script></body></html>)");
  ASSERT_EQ(run.run(), 0);
  ASSERT_FALSE(run.timed_out());
  EXPECT_TRUE(source.released);
  const json& seen = run.recorded();
  // Exactly one drag-drop event, carrying both paths in the order dragged and the drop point
  // relative to the view.
  ASSERT_EQ(seen["got"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["got"][0]["paths"], json({one.string(), two.string()}));
  EXPECT_EQ(seen["got"][0]["position"], json({{"x", FileSource::kDropX}, {"y", FileSource::kDropY}}));
  // WebKit never saw the drag, and nothing navigated.
  EXPECT_EQ(seen["page"], json::array());
  EXPECT_EQ(seen["uri"], "vendrel://app/index.html");
  EXPECT_EQ(seen["href"], "vendrel://app/index.html");
  if (source.window) gtk_widget_destroy(source.window);
}

}  // namespace
