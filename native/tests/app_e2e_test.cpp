// The real executable on the headless backend, spoken to over its transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "helpers/vendrel_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::TempDir;
using test_helpers::VendrelProcess;

TEST(AppEndToEnd, StartsAnswersAndEndsAtEndOfInput) {
  TempDir home;
  VendrelProcess app(VENDREL_EXE, test_helpers::headless_environment(home.path()));

  EXPECT_EQ(app.read_json(), json({{"event", "ready"}}));
  EXPECT_TRUE(fs::is_directory(home.path() / ".local/share/com.tolvane.translate"));

  EXPECT_EQ(app.call(7, "no_such_command"),
            json({{"id", 7}, {"err", "Command no_such_command not found"}}));
  EXPECT_EQ(app.call("v", "plugin:app|version"), json({{"id", "v"}, {"ok", "1.4.4"}}));

  ASSERT_TRUE(app.send_line("{\"id\": 1, \"cmd\": "));
  auto malformed = app.read_json();
  ASSERT_TRUE(malformed.has_value());
  EXPECT_TRUE(malformed->at("id").is_null());
  EXPECT_TRUE(malformed->at("err").is_string());

  // The loop goes on after the malformed line.
  EXPECT_EQ(app.call(8, "Get_project"), json({{"id", 8}, {"err", "Command Get_project not found"}}));

  app.close_input();
  EXPECT_EQ(app.read_line(), std::nullopt);  // nothing else on standard output
  EXPECT_EQ(app.wait(), 0);
}

TEST(AppEndToEnd, CloseEventEndsTheProcess) {
  TempDir home;
  VendrelProcess app(VENDREL_EXE, test_helpers::headless_environment(home.path()));
  ASSERT_EQ(app.read_json(), json({{"event", "ready"}}));
  ASSERT_TRUE(app.send_line(R"({"event":"close"})"));
  EXPECT_EQ(app.read_line(), std::nullopt);
  EXPECT_EQ(app.wait(), 0);
}

TEST(AppEndToEnd, FailedSetupEndsWithStatusOne) {
  // HOME is a regular file, so the data directory cannot be created.
  TempDir temp;
  fs::path home = temp.path() / "not-a-folder";
  std::ofstream(home) << "x";
  VendrelProcess app(VENDREL_EXE, test_helpers::headless_environment(home));

  EXPECT_EQ(app.read_line(), std::nullopt);  // no ready line
  EXPECT_EQ(app.wait(), 1);
  EXPECT_TRUE(app.stderr_text().starts_with("Failed to setup app: ")) << app.stderr_text();
}

// The real executable under lines built to break it: nesting past any stack, a string of
// 100 MB. Each is refused with an error naming no id; the process lives on, answers the
// next call and echoes an id beyond 64 bits exactly.
TEST(AppEndToEnd, HostileLinesAreRefusedAndTheProcessGoesOn) {
  TempDir home;
  VendrelProcess app(VENDREL_EXE, test_helpers::headless_environment(home.path()));
  ASSERT_EQ(app.read_json(), json({{"event", "ready"}}));

  const std::string deep(100000, '[');
  const std::vector<std::string> lines = {
      "{\"event\":" + deep + std::string(100000, ']') + "}",
      "{\"id\":1,\"cmd\":\"plugin:app|version\",\"args\":" + std::string(100000, '{') + "}",
      "{\"id\":" + deep + "}",
      "{\"event\":\"" + std::string(100u << 20, 'x') + "\"}",
      "{\"id\":1,\"cmd\":\"plugin:app|version\",\"args\":\"" + std::string(100u << 20, 'x'),
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(app.send_line(lines[i]));
    auto refused = app.read_line();
    ASSERT_TRUE(refused.has_value()) << app.stderr_text();
    ASSERT_LT(refused->size(), 1000u);
    auto answer = json::parse(*refused);
    EXPECT_TRUE(answer.at("id").is_null());
    EXPECT_TRUE(answer.at("err").is_string());
    EXPECT_EQ(app.call("v", "plugin:app|version"), json({{"id", "v"}, {"ok", "1.4.4"}}));
  }

  ASSERT_TRUE(app.send_line(R"({"id":123456789012345678901234567890,"cmd":"plugin:app|version"})"));
  EXPECT_EQ(app.read_line(), R"({"id":123456789012345678901234567890,"ok":"1.4.4"})");

  app.close_input();
  EXPECT_EQ(app.read_line(), std::nullopt);
  EXPECT_EQ(app.wait(), 0);
}

TEST(AppEndToEnd, AHomeThatIsNoTextStopsStartUp) {
  TempDir temp;
  auto environment = test_helpers::headless_environment(temp.path() / "caf\xe9");
  VendrelProcess app(VENDREL_EXE, environment);
  EXPECT_EQ(app.read_line(), std::nullopt);
  EXPECT_EQ(app.wait(), 1);
  EXPECT_NE(app.stderr_text().find("Failed to setup app: unknown path: the value of HOME is not valid UTF-8\n"),
            std::string::npos)
      << app.stderr_text();
}

// Started without a choice of backend where no window can open, the application says once,
// on standard error, that it runs headless and where it reads and writes; asked for the
// headless backend, it says nothing.
TEST(AppEndToEnd, FallingBackToHeadlessIsSaidOnceOnStandardError) {
  const std::string notice =
      "no window can be opened here; running headless: JSON lines on standard input and output\n";
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "TOLVANE_SHELL=headless" : "TOLVANE_SHELL unset");
    TempDir home;
    auto environment = test_helpers::headless_environment(home.path());
    environment.unset.insert(environment.unset.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
    if (!chosen) {
      environment.set.erase("TOLVANE_SHELL");
      environment.unset.push_back("TOLVANE_SHELL");
    }
    VendrelProcess app(VENDREL_EXE, environment);
    ASSERT_EQ(app.read_json(), json({{"event", "ready"}})) << app.stderr_text();
    EXPECT_EQ(app.call(1, "plugin:app|version"), json({{"id", 1}, {"ok", "1.4.4"}}));
    app.close_input();
    EXPECT_EQ(app.read_line(), std::nullopt);
    EXPECT_EQ(app.wait(), 0);

    const std::string errors = app.stderr_text();
    std::size_t said = 0;
    for (auto at = errors.find(notice); at != std::string::npos; at = errors.find(notice, at + 1)) ++said;
    EXPECT_EQ(said, chosen ? 0u : 1u) << errors;
  }
}
