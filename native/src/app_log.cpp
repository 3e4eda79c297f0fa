/*
 * Writes timestamped lines to the diagnostic log in the data directory's logs folder, creating the
 * folders on demand and reporting each failure to standard error instead of returning it. The
 * start-up diagnostics gather the version, storage root, saved UI language, active service address
 * and a presence check of the sample fonts into one line, which goes out through append_log.
 * diagnostic_log_paths only builds the three path strings that to_json serialises.
 */
#include "app_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace fs = std::filesystem;

namespace app_log {

namespace {

// Files checked by fonts_sample; each becomes one name=true or name=false pair, in the order
// listed.
constexpr const char* kSampleFonts[] = {
    "noto-sans-vietnamese-400.ttf",
    "noto-sans-arabic-arabic-400.ttf",
    "noto-sans-cyrillic-400.ttf",
    "noto-sans-thai-thai-400.ttf",
};

void report(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

nlohmann::ordered_json DiagnosticLogPaths::to_json() const {
  return {{"logsDir", logs_dir}, {"appLog", app_log}, {"servicesLog", services_log}};
}

void append_log(const fs::path& data_dir, const std::string& scope, const std::string& message) {
  fs::path logs_dir = data_dir / "logs";
  // The data directory itself may be made here first; it keeps its owner-only mode.
  if (!app_paths::create_data_dir(data_dir) || !support::create_dir_all(logs_dir)) {
    report("[app_log] failed to create " + support::path_to_text(logs_dir) + "\n");
    return;
  }
  // Example: scope "startup" and message "x" give "<time> [startup] x" plus a newline, written in
  // a single write_all call.
  std::string line = support::now_log_time() + " [" + scope + "] " + message + "\n";
  fs::path file = logs_dir / "app.log";
  // Opened per line in append mode: concurrent writers each land at the end of the file.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    report("[app_log] failed to open " + support::path_to_text(file) + ": " +
           support::last_os_error_text() + "\n");
    return;
  }
  // The descriptor is closed whether or not the write succeeded.
  if (!support::write_all(fd, line)) report("[app_log] failed to write " + support::path_to_text(file) + "\n");
  ::close(fd);
}

std::string fonts_sample(const std::optional<fs::path>& fonts_dir) {
  if (!fonts_dir) return "n/a";
  std::string sample;
  for (const char* font : kSampleFonts) {
    std::error_code ec;
    // An error from the status query, such as a missing file, leaves present false instead of
    // aborting the sample.
    bool present = fs::is_regular_file(*fonts_dir / font, ec);
    if (!sample.empty()) sample += ",";
    sample += std::string(font) + "=" + (present ? "true" : "false");
  }
  return sample;
}

void log_startup_diagnostics(const fs::path& data_dir) {
  auto storage = app_paths::python_storage_root();
  std::string python_storage =
      storage ? support::path_to_text(*storage) : "<error:" + storage.error() + ">";
  auto ui_language = cloud_api::load_ui_language(data_dir);
  auto fonts_dir = app_paths::bundled_editor_fonts_dir();

  // Without a saved UI language the line reports zh-CN, the group cloud_api falls back to when
  // nothing is set.
  std::string message = std::string("version=") + VENDREL_VERSION + " mas=false" +
                        " data_dir=" + support::path_to_text(data_dir) +
                        " python_storage=" + python_storage + " program_data_python=false" +
                        " ui_language=" + (ui_language ? *ui_language : "zh-CN") +
                        " cloud_api=" + cloud_api::cloud_api_base_url() +
                        " bundled_fonts_dir=" +
                        (fonts_dir ? support::path_to_text(*fonts_dir) : "<missing>") +
                        " fonts_sample=" + fonts_sample(fonts_dir);
  append_log(data_dir, "startup", message);
}

DiagnosticLogPaths diagnostic_log_paths(const fs::path& data_dir) {
  fs::path logs_dir = data_dir / "logs";
  return DiagnosticLogPaths{
      support::path_to_text(logs_dir),
      support::path_to_text(logs_dir / "app.log"),
      support::path_to_text(logs_dir / "services.log"),
  };
}

}  // namespace app_log
