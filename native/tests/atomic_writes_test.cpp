// Writes that replace a file stop part way (a full disk, here a file-size limit) without
// destroying the old content or leaving a temporary file: the data-directory write, the
// save panel and the download.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cloud_api.hpp"
#include "data_dir_files.hpp"
#include "helpers/scratch.hpp"
#include "security_scope.hpp"

namespace {

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

constexpr rlim_t kLimit = 4096;
const std::string kOld = "old content";
const std::string kLarge(64 * 1024, 'n');

// Runs `write` in a child whose files may not grow past kLimit; answers the failure
// text it reported, or "<succeeded>" / "<crashed>".
std::string write_in_limited_child(const std::function<Status()>& write) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Status written = write();
    std::string report = written ? "<succeeded>" : written.error();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? report : "<crashed>";
}

// Only the file itself is left in its folder.
void expect_alone(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), file.filename()) << "left behind: " << entry.path();
  }
}

TEST(AtomicWrites, DataDirectoryWriteKeepsTheOldFile) {
  ScratchDir data;
  const fs::path file = fs::canonical(data.path()) / "tasks" / "t1" / "mask.png";
  write_bytes(file, kOld);
  std::string report = write_in_limited_child(
      [&] { return data_dir_files::write_file_in_data_dir(data.path(), file, kLarge); });
  EXPECT_EQ(report, "写入文件失败 (" + file.string() + "): File too large (os error 27)");
  EXPECT_EQ(read_bytes(file), kOld);
  expect_alone(file);
}

class OnePath : public security_scope::PanelProvider {
 public:
  explicit OnePath(fs::path path) : path_(std::move(path)) {}
  std::vector<fs::path> open_files(const security_scope::PanelFilter&, bool) override { return {}; }
  std::optional<fs::path> choose_folder() override { return std::nullopt; }
  std::optional<fs::path> choose_save_path(const std::string&, const std::vector<security_scope::PanelFilter>&) override {
    return path_;
  }

 private:
  fs::path path_;
};

TEST(AtomicWrites, SavePanelWriteKeepsTheOldFile) {
  ScratchDir user;
  const fs::path file = user / "export.png";
  write_bytes(file, kOld);
  OnePath panels(file);
  std::string report = write_in_limited_child([&]() -> Status {
    auto saved = security_scope::imp::save_bytes_via_panel(&panels, kLarge, "export.png", std::nullopt);
    if (!saved) return fail(saved.error());
    return {};
  });
  EXPECT_EQ(report, "写入文件失败 (" + file.string() + "): File too large (os error 27)");
  EXPECT_EQ(read_bytes(file), kOld);
  expect_alone(file);
}

TEST(AtomicWrites, DownloadKeepsTheOldFile) {
  ScratchDir user;
  const fs::path file = user / "result.png";
  write_bytes(file, kOld);
  std::string report = write_in_limited_child([&]() -> Status {
    // The server lives in the child, so the parent stays single-threaded for fork. Its
    // socket listens from the bind on, so the download may start at once.
    httplib::Server server;
    server.Get("/big.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kLarge, "image/png");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    Status downloaded =
        cloud_api::download_url_to_file("http://127.0.0.1:" + std::to_string(port) + "/big.png", file);
    server.stop();
    serving.join();
    return downloaded;
  });
  EXPECT_EQ(report, "File too large (os error 27)");
  EXPECT_EQ(read_bytes(file), kOld);
  expect_alone(file);
}

}  // namespace
