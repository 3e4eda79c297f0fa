// Writes that replace a file stop part way (a full disk, here a file-size limit) without
// destroying the old content or leaving a temporary file: the data-directory write, the
// save panel and the download. A file the user made read-only is refused, not replaced.
#include <gtest/gtest.h>

#include <grp.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud_api.hpp"
#include "data_dir_files.hpp"
#include "helpers/scratch.hpp"
#include "security_scope.hpp"
#include "support/file_io.hpp"

namespace {

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

constexpr rlim_t kLimit = 4096;
const std::string kOld = "old content";
const std::string kLarge(64 * 1024, 'n');

// Runs `write` in a child after `prepare`; answers the failure text it reported, or
// "<succeeded>" / "<crashed>".
std::string write_in_child(const std::function<Status()>& prepare, const std::function<Status()>& write) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    Status prepared = prepare();
    Status written = prepared ? write() : fail("<not prepared: " + prepared.error() + ">");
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

// Files in the child may not grow past kLimit.
std::string write_in_limited_child(const std::function<Status()>& write) {
  return write_in_child(
      []() -> Status {
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        rlimit limit{kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return fail("setrlimit");
        return {};
      },
      write);
}

// The child runs as an unprivileged user: root may write whatever the permission bits say.
std::string write_as_nobody(const std::function<Status()>& write) {
  return write_in_child(
      []() -> Status {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() != 0) return {};
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
          return fail("cannot drop privileges");
        }
        return {};
      },
      write);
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

// Opens every folder from `root` down to `folder` to all users.
void open_to_everyone(const fs::path& root, const fs::path& folder) {
  for (fs::path each = folder;; each = each.parent_path()) {
    fs::permissions(each, fs::perms::all);
    if (each == root || !each.has_relative_path()) break;
  }
}

const std::string kNew = "new content";
constexpr auto kReadOnly = static_cast<fs::perms>(0444);
constexpr auto kWritable = static_cast<fs::perms>(0666);

// Writes kNew as an unprivileged user over a read-only file, a writable one and into a
// missing one in `folder`, which that user may write: only the read-only file is
// refused, with the writer's text and the reason a direct write would give, and stays as
// it was. No temporary is left behind.
void expect_only_the_read_only_file_refused(const fs::path& folder,
                                            const std::function<Status(const fs::path&)>& write) {
  struct Case {
    std::string name;
    std::optional<fs::perms> existing;
  };
  const std::vector<Case> cases{
      {"read-only.png", kReadOnly}, {"writable.png", kWritable}, {"missing.png", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / c.name;
    if (c.existing) {
      write_bytes(file, kOld);
      fs::permissions(file, *c.existing);
    }
    std::string report = write_as_nobody([&] { return write(file); });
    if (c.existing == kReadOnly) {
      EXPECT_EQ(report, "写入文件失败 (" + file.string() + "): Permission denied (os error 13)");
      EXPECT_EQ(read_bytes(file), kOld);
      EXPECT_EQ(fs::status(file).permissions(), kReadOnly);
    } else {
      EXPECT_EQ(report, "<succeeded>");
      EXPECT_EQ(read_bytes(file), kNew);
    }
  }
  std::set<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<fs::path>{"read-only.png", "writable.png", "missing.png"}));
}

TEST(AtomicWrites, DataDirectoryWriteRefusesAReadOnlyFile) {
  ScratchDir data;
  const fs::path root = fs::canonical(data.path());
  const fs::path folder = root / "tasks" / "t1";
  fs::create_directories(folder);
  open_to_everyone(root, folder);
  expect_only_the_read_only_file_refused(
      folder, [&](const fs::path& file) { return data_dir_files::write_file_in_data_dir(data.path(), file, kNew); });
}

TEST(AtomicWrites, SavePanelWriteRefusesAReadOnlyFile) {
  ScratchDir user;
  const fs::path root = fs::canonical(user.path());
  open_to_everyone(root, root);
  expect_only_the_read_only_file_refused(root, [](const fs::path& file) -> Status {
    OnePath panels(file);
    auto saved = security_scope::imp::save_bytes_via_panel(&panels, kNew, file.filename().string(), std::nullopt);
    if (!saved) return fail(saved.error());
    return {};
  });

  // A link to nothing is written as before.
  ScratchDir links;
  open_to_everyone(fs::canonical(links.path()), fs::canonical(links.path()));
  fs::create_symlink(links / "gone.png", links / "link.png");
  EXPECT_EQ(write_as_nobody([&] { return support::replace_file(links / "link.png", kNew); }), "<succeeded>");
  EXPECT_EQ(read_bytes(links / "link.png"), kNew);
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
