// The runtime installation's cost for store-only bundles of random bytes streamed with a
// length by a loopback server: download speed against curl's on the same address and
// disk (also with curl's file flushed, as the installer flushes its archive), the time of 7zz and of the copy, the growth of the peak resident set (it should
// not follow the bundle's size) and the peak disk use.
//
// The 1 GiB case needs about 3 GiB of free space in the temporary folder; run only the
// small one with --benchmark_filter=/64.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>

#include "app_paths.hpp"
#include "process_command.hpp"
#include "runtime/installer.hpp"
#include "shell/app.hpp"
#include "support/http.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Owns a scratch folder in the temporary directory for the whole benchmark process. It points HOME
// at that folder and unsets XDG_DATA_HOME before the application paths are initialised, so the
// data_dir used below is derived from the scratch HOME. The destructor removes the whole tree.
struct Workspace {
  fs::path root;
  Workspace() {
    // mkdtemp rewrites the six X characters in place, so the pattern is kept in a mutable string
    // and root is read back from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "vendrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    setenv("HOME", root.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    auto inner = std::make_shared<shell::detail::AppInner>();
    inner->executable = root / "install" / "bin" / "vendrel";
    auto initialised = app_paths::init_app_paths(shell::AppHandle(inner));
    if (!initialised) throw std::runtime_error(initialised.error());
  }
  ~Workspace() { fs::remove_all(root); }
};

// A function-local static, built on its first call; make_bundle makes that call, so HOME and the
// application paths are set before BM_RuntimeInstall reads data_dir. The folder is removed at
// static destruction when the process exits.
Workspace& workspace() {
  static Workspace instance;
  return instance;
}

// True only when the program was started and its wait status counts as a successful exit. An empty
// cwd leaves working_dir unset.
bool run(const fs::path& program, std::vector<std::string> args, const fs::path& cwd = {}) {
  process_command::Command command(program);
  command.args = std::move(args);
  if (!cwd.empty()) command.working_dir = cwd;
  auto finished = process_command::run_to_completion(command);
  return finished && process_command::exited_successfully(finished->status);
}

// A store-only bundle whose environment holds `size` random bytes.
fs::path make_bundle(std::uint64_t size) {
  // Each size has its own tree and archive name, so the 64 MiB and 1024 MiB cases never share
  // files.
  fs::path tree = workspace().root / ("tree-" + std::to_string(size));
  fs::path env = tree / "bundle" / "envs" / "tolvane-translate";
  fs::create_directories(env / "bin");
  std::ofstream(env / "bin" / "python") << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
  {
    std::ofstream blob(env / "lib.bin", std::ios::binary);
    // The fixed seed gives the same bytes on every run, and random bytes leave nothing for an
    // archiver to shrink.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    // Writes whole blocks of 2^17 words, which is 1 MiB each, so the blob is size rounded up to a
    // whole MiB. The sizes used are exact MiB, so 64 MiB takes 64 blocks.
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = random();
      blob.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  fs::path archive = workspace().root / ("bundle-" + std::to_string(size) + ".7z");
  // Runs in the tree with the relative name "bundle", so the archive's top entry is bundle/; -mx0
  // stores the entries without compression.
  if (!run("/usr/bin/7zz", {"a", "-t7z", "-mx0", "-bd", "-y", archive.string(), "bundle"}, tree)) {
    throw std::runtime_error("7zz could not pack the bundle");
  }
  // Only the archive stays on disk, so the tree does not take space during the measured install.
  fs::remove_all(tree);
  return archive;
}

// Serves one file with its length, read in 256 KiB pieces.
class FileServer {
 public:
  explicit FileServer(fs::path file) : file_(std::move(file)) {
    // Each request opens its own stream. The provider holds it through a shared_ptr, so the stream
    // outlives the handler that made it.
    server_.Get("/bundle.7z", [this](const httplib::Request&, httplib::Response& res) {
      auto in = std::make_shared<std::ifstream>(file_, std::ios::binary);
      // Declaring the full file size gives the response a known length. The provider is then asked
      // for (offset, length) ranges and answers each with at most 256 KiB read from that offset.
      res.set_content_provider(fs::file_size(file_), "application/octet-stream",
                               [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string block(std::min<std::size_t>(length, 256 * 1024), '\0');
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(block.data(), static_cast<std::streamsize>(block.size()));
                                 return sink.write(block.data(), static_cast<std::size_t>(in->gcount()));
                               });
    });
    // Binds to a free port on loopback before the thread starts listening, so url() is valid as
    // soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FileServer() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle.7z"; }

 private:
  fs::path file_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Returns the number after the key on the first matching line of /proc/self/status, or -1 when no
// line matches. For example, "VmRSS:   81234 kB" gives 81234, because stol skips the spaces and
// stops at " kB".
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RuntimeInstall(benchmark::State& state) {
  // The argument is in MiB; 64 becomes 64 << 20 = 67108864 bytes.
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  if (!http::global_init()) {
    state.SkipWithError("libcurl");
    return;
  }
  fs::path archive = make_bundle(size);
  // Decimal megabytes of the archive, which is slightly larger than the payload because of the 7z
  // headers.
  const double megabytes = static_cast<double>(fs::file_size(archive)) / 1e6;
  FileServer server(archive);
  fs::path data_dir = app_paths::app_paths()->data_dir;

  for (auto _ : state) {
    // curl on the same address into the same disk.
    fs::path curl_copy = data_dir / "curl-copy.7z";
    fs::create_directories(data_dir);
    // The curl time includes starting the curl process.
    auto curl_start = Clock::now();
    if (!run("/usr/bin/curl", {"-s", "-o", curl_copy.string(), server.url()})) {
      state.SkipWithError("curl failed");
      return;
    }
    double curl_seconds = seconds(Clock::now() - curl_start);
    // The installer flushes the archive to disk before checking it; curl does not.
    {
      int fd = ::open(curl_copy.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    // Measured from the same start as the plain curl time, so this figure is the download plus the
    // flush.
    double curl_fsync_seconds = seconds(Clock::now() - curl_start);
    fs::remove(curl_copy);
    // Removing any earlier runtime makes each iteration install into an empty folder.
    fs::remove_all(data_dir / "runtime");

    struct statvfs disk {};
    statvfs(data_dir.c_str(), &disk);
    const double free_before = static_cast<double>(disk.f_bavail) * disk.f_frsize;
    double least_free = free_before;

    {
      // Writing 5 to clear_refs resets the peak resident set to the current size, so VmHWM
      // afterwards reflects only this install.
      std::ofstream("/proc/self/clear_refs") << "5";
    }
    const long rss_before = status_kib("VmRSS:");
    auto progress = runtime::installer::new_download_progress_handle();
    std::atomic<bool> finished{false};
    Clock::time_point started = Clock::now(), extracting{}, installing{}, done{};
    // Polls every millisecond and records the first moment each phase is seen, along with the
    // lowest free space. A phase that is never seen leaves its time at the epoch, which makes the
    // matching counters meaningless. join makes the watcher's writes visible to this thread.
    std::thread watcher([&] {
      while (!finished.load()) {
        std::string phase = (*progress->lock())->phase;
        auto now = Clock::now();
        if (phase == "extracting" && extracting == Clock::time_point{}) extracting = now;
        if (phase == "installing" && installing == Clock::time_point{}) installing = now;
        struct statvfs sample {};
        if (statvfs(data_dir.c_str(), &sample) == 0) {
          least_free = std::min(least_free, static_cast<double>(sample.f_bavail) * sample.f_frsize);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Runs on this thread and blocks until the whole install ends.
    auto result = runtime::installer::download_and_install_bundle(progress, server.url());
    done = Clock::now();
    finished.store(true);
    watcher.join();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    const long hwm_after = status_kib("VmHWM:");
    state.SetIterationTime(seconds(done - started));

    // The download is timed up to the first sight of the extracting phase, so it can be off by up
    // to one polling interval.
    double download_seconds = seconds(extracting - started);
    state.counters["download_MBps"] = megabytes / download_seconds;
    state.counters["curl_MBps"] = megabytes / curl_seconds;
    state.counters["curl_fsync_MBps"] = megabytes / curl_fsync_seconds;
    // Above 1 means the installer downloaded faster than curl: curl taking 2 s against the
    // installer's 1 s gives 2.
    state.counters["ratio_to_curl"] = curl_seconds / download_seconds;
    state.counters["ratio_to_curl_fsync"] = curl_fsync_seconds / download_seconds;
    state.counters["7zz_s"] = seconds(installing - extracting);
    state.counters["copy_s"] = seconds(done - installing);
    // Peak minus the starting RSS, in KiB, converted to MiB: 100000 - 80000 = 20000 KiB, which is
    // about 19.5 MiB.
    state.counters["VmHWM_growth_MiB"] = static_cast<double>(hwm_after - rss_before) / 1024.0;
    // The largest drop in free space seen during the install, which covers the archive and the
    // extracted tree present at the same time.
    state.counters["peak_disk_MiB"] = (free_before - least_free) / (1024.0 * 1024.0);
  }
  fs::remove(archive);
  fs::remove_all(data_dir / "runtime");
}

}  // namespace

BENCHMARK(BM_RuntimeInstall)->Arg(64)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
