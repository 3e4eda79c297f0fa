// The real executable in its window under a virtual display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helpers/python_sandbox.hpp"
#include "helpers/vendrel_process.hpp"

namespace fs = std::filesystem;
using test_helpers::VendrelProcess;

namespace {

struct Rgb {
  int r, g, b;
};

// Whether the screen's top-left w×h area shows every colour in `wanted`; keeps the grab.
bool shows_colours(int w, int h, const std::vector<Rgb>& wanted, GdkPixbuf** grab) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!pixbuf) return false;
  if (*grab) g_object_unref(*grab);
  *grab = pixbuf;
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  std::vector<bool> found(wanted.size(), false);
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      const guchar* p = pixels + y * stride + x * channels;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (std::abs(p[0] - wanted[i].r) <= 8 && std::abs(p[1] - wanted[i].g) <= 8 &&
            std::abs(p[2] - wanted[i].b) <= 8) {
          found[i] = true;
        }
      }
    }
  }
  return std::all_of(found.begin(), found.end(), [](bool f) { return f; });
}

// Waits until the window shows the colours; on failure keeps the screen as <name>.png.
void expect_painted(const std::vector<Rgb>& colours, const std::string& name) {
  GdkPixbuf* grab = nullptr;
  bool painted = python_test::wait_until([&] { return shows_colours(1300, 800, colours, &grab); });
  if (!painted && grab) {
    fs::path kept = fs::current_path() / (name + ".png");
    gdk_pixbuf_save(grab, kept.c_str(), "png", nullptr, nullptr);
    ADD_FAILURE() << "the page never showed; screen kept in " << kept;
  }
  if (grab) g_object_unref(grab);
}

// The environment of a window run from the sandbox's install tree.
test_helpers::ChildEnvironment window_environment(const python_test::Sandbox& sandbox) {
  auto environment = test_helpers::headless_environment(sandbox.root());
  environment.set["TOLVANE_SHELL"] = "window";
  environment.set["NO_AT_BRIDGE"] = "1";  // no accessibility bus under Xvfb
  return environment;
}

}  // namespace

TEST(WindowApp, WithoutAUiTheWindowShowsTheBuiltInPageAndClosesOnSigterm) {
  python_test::Sandbox sandbox;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run this suite under xvfb-run";
  VendrelProcess app(sandbox.install_executable(VENDREL_EXE), window_environment(sandbox));
  // The built-in page: its dark background and its blue panel, inside the 1300×800 window.
  expect_painted({{0x20, 0x25, 0x2b}, {0x2f, 0x6f, 0xb0}}, "app_e2e_window_test-built-in");
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
  // The window says nothing on standard output.
  EXPECT_EQ(app.read_line(1000), std::nullopt);
}

TEST(WindowApp, EmbeddedUiCallsRealCommandsAndPaints) {
  python_test::Sandbox sandbox;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run this suite under xvfb-run";
  VendrelProcess app(sandbox.install_executable(VENDREL_TEST_PAGE_EXE), window_environment(sandbox));
  const fs::path log = sandbox.data_dir() / "logs" / "app.log";
  std::string entry;
  bool logged = python_test::wait_until([&] {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("[ui-test] ") != std::string::npos) entry = line.substr(line.find("[ui-test] ") + 10);
    }
    return !entry.empty();
  });
  ASSERT_TRUE(logged) << app.stderr_text();
  auto seen = nlohmann::json::parse(entry);
  EXPECT_EQ(seen["version"], nlohmann::json({{"ok", "1.4.4"}}));
  EXPECT_EQ(seen["paths"], true);
  EXPECT_EQ(seen["refused"]["err"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(seen["unknownRoute"], true);  // an unknown route gets the start page
  // The page's solid colour and its square, inside the 1300×800 window.
  expect_painted({{0x00, 0xc8, 0x53}, {0xff, 0x00, 0xff}}, "app_e2e_window_test-page");
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
}

TEST(WindowApp, AskedForTheWindowWithoutADisplayItFailsToStart) {
  python_test::Sandbox sandbox;
  auto environment = test_helpers::headless_environment(sandbox.root());
  environment.set["TOLVANE_SHELL"] = "window";
  environment.unset.push_back("DISPLAY");
  environment.unset.push_back("WAYLAND_DISPLAY");
  VendrelProcess app(VENDREL_EXE, environment);
  EXPECT_EQ(app.wait(), 1);
  EXPECT_EQ(app.stderr_text(),
            "Failed to start the application: the window cannot open: no display could be opened\n");
}
