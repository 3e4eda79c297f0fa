// The UI's access to the diagnostic log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/command_harness.hpp"
#include "helpers/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::CommandHarness;
using test_helpers::read_bytes;

// Only the paths are reported. All three are built from the data directory's logs folder, and that
// folder must still not exist after the call, so asking for the paths creates nothing.
TEST(DiagnosticCommands, LogPathsAreOnlyComputed) {
  CommandHarness harness;
  auto answer = harness.call("get_diagnostic_log_paths");
  ASSERT_EQ(answer.ok, true) << answer.error();
  const std::string logs = (harness.data_dir() / "logs").string();
  // Comparing the dumps compares the serialized text, so the spelling of the three keys and their
  // order matter as well as their values.
  EXPECT_EQ(answer.value.dump(), shell::Value({{"logsDir", logs},
                                              {"appLog", logs + "/app.log"},
                                              {"servicesLog", logs + "/services.log"}})
                                     .dump());
  EXPECT_FALSE(fs::exists(harness.data_dir() / "logs"));
}

TEST(DiagnosticCommands, AppendWritesTrimmedEntriesAndSkipsBlankOnes) {
  CommandHarness harness;
  const fs::path log = harness.data_dir() / "logs" / "app.log";

  // An empty category and a message made only of whitespace are each dropped silently. The call
  // still succeeds and answers null.
  for (const json& blank : {json{{"category", ""}, {"message", "m"}},
                            json{{"category", "fonts"}, {"message", " \t\n"}}}) {
    auto answer = harness.call("append_diagnostic_log", blank);
    EXPECT_EQ(answer.ok, true) << answer.error();
    EXPECT_TRUE(answer.value.is_null());
  }
  // Neither dropped entry may create the log file, or even its folder.
  EXPECT_FALSE(fs::exists(log));

  auto answer = harness.call("append_diagnostic_log",
                             {{"category", "  fonts "}, {"message", " loaded a\nb \n"}});
  ASSERT_EQ(answer.ok, true) << answer.error();
  EXPECT_TRUE(answer.value.is_null());
  std::string text = read_bytes(log);
  // One entry; its inner line break stays, so its second part starts a bare line.
  EXPECT_TRUE(text.ends_with(" [fonts] loaded a\nb\n")) << text;
  // A single bracket in the whole file shows that exactly one entry was written. The category lost
  // its surrounding spaces, and the message lost its leading and trailing whitespace but kept its
  // inner line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 1) << text;
}

TEST(DiagnosticCommands, AppendAnswersNullWhenTheLogCannotBeWritten) {
  CommandHarness harness;
  // A plain file sitting where the logs folder belongs makes creating that folder fail.
  test_helpers::write_bytes(harness.data_dir() / "logs", "a file where the folder belongs");
  // The failure is reported on stderr, which is captured here so it can be checked and kept out of
  // the test output.
  testing::internal::CaptureStderr();
  auto answer = harness.call("append_diagnostic_log", {{"category", "ui"}, {"message", "m"}});
  std::string err = testing::internal::GetCapturedStderr();
  // A log that cannot be written still answers the UI with success and null. Only stderr shows the
  // failure.
  EXPECT_EQ(answer.ok, true) << answer.error();
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_NE(err.find("[app_log] failed to create "), std::string::npos) << err;
}

}  // namespace
