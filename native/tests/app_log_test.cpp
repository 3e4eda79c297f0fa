/*
 * Tests for the application log and the startup diagnostics. append_log writes "<time> [scope]
 * message" entries into <data>/logs/app.log: it creates the folder, appends to what is there and
 * reports its own failures on standard error only. log_startup_diagnostics writes one line whose
 * fields depend on whether the path registry was initialized. fonts_sample and
 * diagnostic_log_paths are checked as plain helpers. lines_of and after_time split the file and
 * strip the varying timestamp, so the expectations can compare exact text.
 */
#include "app_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "helpers/scratch.hpp"

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::ScratchHome;
using test_helpers::write_bytes;

namespace {

// A local timestamp with milliseconds and a signed four-digit UTC offset; the space after it
// separates it from the scope.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4})";

// Splits on '\n' and marks a trailing fragment with "<no line end>", so a missing final newline
// shows up as a mismatch; for example "a\nb" gives {"a", "b<no line end>"}, and empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
  return lines;
}

// The part after the time, for lines in the shape "<time> [scope] message".
std::string after_time(const std::string& line) {
  std::smatch match;
  // A line that does not begin with a well-formed time comes back as a marker holding the whole
  // line, so the failing expectation prints what was actually written.
  if (!std::regex_match(line, match, std::regex(kTime + " (.*)"))) return "<bad time: " + line + ">";
  return match[1];
}

}  // namespace

// Three calls give four file lines: a message's embedded newline is written as is, so "lines"
// stands alone without a time, and an empty message still keeps the space after its scope.
TEST(AppendLog, CreatesTheFolderAndAppends) {
  ScratchDir dir;
  fs::path data = dir / "data";
  app_log::append_log(data, "i18n", "first");
  app_log::append_log(data, "pipeline", "two\nlines");
  app_log::append_log(data, "ui scope", "");

  auto lines = lines_of(read_bytes(data / "logs" / "app.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(after_time(lines[0]), "[i18n] first");
  EXPECT_EQ(after_time(lines[1]), "[pipeline] two");
  EXPECT_EQ(lines[2], "lines");
  EXPECT_EQ(after_time(lines[3]), "[ui scope] ");
}

TEST(AppendLog, NeverTruncates) {
  ScratchDir dir;
  write_bytes(dir / "logs" / "app.log", "old content without line end");
  app_log::append_log(dir.path(), "startup", "next");
  std::string text = read_bytes(dir / "logs" / "app.log");
  ASSERT_TRUE(text.starts_with("old content without line end")) << text;
  // The old content is 28 bytes with no line end; dropping those and the final '\n' leaves exactly
  // the new entry, which shows that no line break is inserted before it.
  EXPECT_EQ(after_time(text.substr(28, text.size() - 29)), "[startup] next");
  EXPECT_TRUE(text.ends_with("\n"));
}

// A regular file where the data folder should be makes the folder creation fail; a folder at
// app.log makes the open fail with the system text. Either way the test's process survives and
// only standard error hears of it.
TEST(AppendLog, FailuresGoToStandardErrorOnly) {
  ScratchDir dir;
  write_bytes(dir / "file", "");
  testing::internal::CaptureStderr();
  app_log::append_log(dir / "file", "s", "m");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[app_log] failed to create " + (dir / "file" / "logs").string() + "\n");

  fs::create_directories(dir / "data" / "logs" / "app.log");
  testing::internal::CaptureStderr();
  app_log::append_log(dir / "data", "s", "m");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[app_log] failed to open " +
                                                        (dir / "data" / "logs" / "app.log").string() +
                                                        ": Is a directory (os error 21)\n");
}

// Without the registry, python_storage shows the registry's error text, the language falls back to
// zh-CN, and with no fonts folder the sample is "n/a".
TEST(StartupLine, FieldsWithoutRegistry) {
  ScratchDir dir;
  app_log::log_startup_diagnostics(dir.path());
  auto lines = lines_of(read_bytes(dir / "logs" / "app.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_time(lines[0]), "[startup] version=1.4.4 mas=false data_dir=" + dir.path().string() +
                                      " python_storage=<error:app paths not initialized>"
                                      " program_data_python=false ui_language=zh-CN cloud_api=" +
                                      cloud_api::cloud_api_base_url() +
                                      " bundled_fonts_dir=<missing> fonts_sample=n/a");
}

// After start-up, python_storage is the data folder itself, the language file's " ja\n" is trimmed
// to "ja", and the cloud URL is the one set in the environment before init_cloud_api_base_url.
TEST(StartupLine, FieldsAfterStartUp) {
  ScratchHome home;
  ASSERT_TRUE(app_paths::init_app_paths(shell::AppHandle()));
  setenv("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api", 1);
  write_bytes(home.data_dir() / "ui_language", " ja\n");
  cloud_api::init_cloud_api_base_url(home.data_dir());

  app_log::log_startup_diagnostics(home.data_dir());
  auto lines = lines_of(read_bytes(home.data_dir() / "logs" / "app.log"));
  ASSERT_EQ(lines.size(), 1u);
  std::string data = home.data_dir().string();
  EXPECT_EQ(after_time(lines[0]), "[startup] version=1.4.4 mas=false data_dir=" + data +
                                      " python_storage=" + data +
                                      " program_data_python=false ui_language=ja"
                                      " cloud_api=https://intl.example/api"
                                      " bundled_fonts_dir=<missing> fonts_sample=n/a");
}

// Four fixed names are checked in this order, each true only for a regular file; a folder bearing
// a font's name counts false.
TEST(StartupLine, FontsSample) {
  ScratchDir dir;
  write_bytes(dir / "noto-sans-vietnamese-400.ttf", "");
  write_bytes(dir / "noto-sans-arabic-arabic-400.ttf", "");
  fs::create_directories(dir / "noto-sans-cyrillic-400.ttf");  // a folder is no font file
  EXPECT_EQ(app_log::fonts_sample(dir.path()),
            "noto-sans-vietnamese-400.ttf=true,noto-sans-arabic-arabic-400.ttf=true,"
            "noto-sans-cyrillic-400.ttf=false,noto-sans-thai-thai-400.ttf=false");
  EXPECT_EQ(app_log::fonts_sample(std::nullopt), "n/a");
}

// The quote in the folder name comes back escaped in the JSON, the keys keep the order logsDir,
// appLog, servicesLog, and computing the paths creates nothing on disk.
TEST(DiagnosticLogPaths, JsonInFieldOrderAndNothingCreated) {
  ScratchDir dir;
  fs::path data = dir / "da\"ta";
  auto paths = app_log::diagnostic_log_paths(data);
  std::string base = dir.path().string() + "/da\\\"ta/logs";
  EXPECT_EQ(paths.to_json().dump(),
            "{\"logsDir\":\"" + base + "\",\"appLog\":\"" + base + "/app.log\",\"servicesLog\":\"" + base +
                "/services.log\"}");
  EXPECT_FALSE(fs::exists(data));
}
