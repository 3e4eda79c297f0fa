/*
 * Downloads the runtime bundle, unpacks it and installs it into the managed runtime folder, while
 * a shared progress record that the UI reads tracks each phase. A start marks the record
 * "downloading" under its lock and hands the work to a detached thread. That thread streams the
 * archive to disk, validates it and extracts it with 7z into a staging folder. It then finds the
 * bundle root, refuses links that lead outside staging, copies either the helpers app or the
 * Python environment, and cleans up. Any failure on the thread leaves the record "failed" with the
 * error text.
 */
#include "runtime/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "app_paths.hpp"
#include "runtime/seven_zip.hpp"
#include "support/file_io.hpp"
#include "support/http.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

namespace fs = std::filesystem;

namespace runtime::installer {

namespace {

constexpr const char* kThreadName = "translate-runtime-download";
constexpr long kReceiveBlock = 256 * 1024;

// Both executables looked up here, "services" and "worker", must exist for validate_bundle_layout
// to accept the helpers layout.
fs::path helpers_executable(const fs::path& folder, const char* name) {
  return folder / "helpers" / "runtime.app" / "Contents" / "MacOS" / name;
}

// The archive being written; closed on every way out.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  // After a successful flush_and_close the descriptor is already -1, so this only closes on the
  // early exits of a failed download.
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status open(const fs::path& path) {
    // O_TRUNC discards an archive left by an earlier attempt; O_CLOEXEC keeps the descriptor out
    // of any child process.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(support::last_os_error_text());
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Status flush_and_close() {
    // The descriptor is taken out first, so the destructor cannot close it a second time even when
    // fsync or close fails below.
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    // Write errors that only show up when the data reaches the disk are reported here, before
    // validation reads the archive.
    if (::fsync(fd) != 0) {
      std::string error = support::last_os_error_text();
      ::close(fd);
      return fail(error);
    }
    if (::close(fd) != 0) return fail(support::last_os_error_text());
    return {};
  }

 private:
  int fd_ = -1;
};

// Streams the bundle into the archive file: every block libcurl hands over is written
// whole, then the progress moves. Nothing is kept in memory beyond that block.
Status download_archive(const ProgressHandle& progress, const std::string& url, const fs::path& archive,
                        const DownloadLimits& limits) {
  http::ClientOptions options;
  options.timeout = limits.total;
  // What arrives here is code we run later: https with verified TLS all the way,
  // plain http to loopback only.
  options.secure_only = true;
  options.stall_limit = limits.stall;
  // Blocks of up to 256 KiB: a quarter of the calls, locks and progress updates per byte
  // that libcurl's default block would cost.
  options.receive_buffer_size = kReceiveBlock;
  auto client = http::Client::build(options);
  if (!client) return fail(client.error());

  ArchiveFile file;
  // These four values are shared by the handlers and the error choice after the transfer, so they
  // must outlive the download call.
  bool head_seen = false;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  std::optional<std::string> own_error;  // a failure of ours, already worded

  http::DownloadHandlers handlers;
  // The archive file is created only after a successful head, so the body of an error answer is
  // never written to it.
  handlers.on_head = [&](const http::Response& head) -> Status {
    head_seen = true;
    if (!head.success()) {
      own_error = "runtime_bundle_download_http:" + http::status_text(head.status);
    } else if (auto opened = file.open(archive); !opened) {
      own_error = opened.error();
    } else {
      // Besides the progress base, announced also picks the error wording used by the data handler
      // and after the transfer.
      announced = head.content_length;
      return {};
    }
    return fail(*own_error);
  };
  handlers.on_data = [&](std::string_view block) -> Status {
    if (!support::write_all(file.fd(), block)) {
      own_error = (announced ? "runtime_bundle_write_failed:" : "runtime_bundle_download_failed:") +
                  support::last_os_error_text();
      return fail(*own_error);
    }
    received += block.size();
    // Without a length, or with a length of 0, the bytes are still written but the percent does
    // not move, which avoids a division by zero.
    if (!announced || *announced == 0) return {};
    // For example, 5 MiB of 20 MiB gives 25; 30 MiB against an announced 20 MiB gives 150, capped
    // to 99, so 100 first appears with the extracting phase.
    double percent = std::min(static_cast<double>(received) / static_cast<double>(*announced) * 100.0, 99.0);
    // A poisoned progress record aborts the transfer through the failed handler.
    if (auto updated = update_progress(progress, "downloading", "downloading", percent, std::nullopt); !updated) {
      own_error = updated.error();
      return fail(*own_error);
    }
    return {};
  };

  http::Request request;
  request.url = url;
  auto response = client->download(request, handlers);
  if (!response) {
    // A handler that refused the transfer set own_error, and its wording takes priority over the
    // client's own error.
    if (own_error) return fail(*own_error);
    // The transfer failed: before the answer's head (connection, TLS, a refused
    // address, a redirect to plain http), or while its body was read.
    if (head_seen && announced) return fail("下载中断: " + response.error());
    return fail("runtime_bundle_download_failed:" + response.error());
  }
  // Even a fully received archive fails here if its fsync or close fails.
  return file.flush_and_close();
}

Status install_environment(const fs::path& bundle_root, const fs::path& runtime_root) {
  // The interpreter's presence is what marks the runtime as installed, so it is copied
  // last, under a temporary name renamed into place: a copy that stops half way leaves
  // no interpreter behind and the next setup starts over.
  const fs::path source_python = expected_python_path(bundle_root);
  const fs::path target_python = expected_python_path(runtime_root);
  // This predicate marks the interpreter so that the bulk copy leaves it for the renamed copy
  // below.
  auto is_interpreter = [&](const fs::path& entry) { return entry == source_python; };
  if (auto copied = app_paths::copy_dir_recursive(bundle_root / "envs", runtime_root / "envs", is_interpreter);
      !copied) {
    return copied;
  }
  // A bundle without the interpreter skips this step, and the check at the end then decides.
  if (support::can_read_metadata(source_python)) {
    if (auto made = support::create_dir_all_status(target_python.parent_path()); !made) return made;
    fs::path partial = target_python;
    partial += ".installing";
    std::error_code ec;
    // overwrite_existing replaces a partial file left by an interrupted earlier copy.
    fs::copy_file(source_python, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(partial, target_python, ec);
    if (ec) return fail(support::error_code_text(ec));
  }
  // The final check uses the application's own path for the managed interpreter, not
  // target_python, so a mismatch between the two fails as an invalid layout.
  auto python = app_paths::managed_python_executable();
  if (!python) return fail(python.error());
  if (!support::is_regular_file_at(*python)) return fail(kLayoutInvalidMessage);
  return {};
}

}  // namespace

// An absent percent or error becomes JSON null, and ordered_json keeps the keys in the order
// phase, percent, message, error.
nlohmann::ordered_json RuntimeBundleDownloadProgress::to_json() const {
  nlohmann::ordered_json json;
  json["phase"] = phase;
  json["percent"] = percent ? nlohmann::ordered_json(*percent) : nlohmann::ordered_json(nullptr);
  json["message"] = message;
  json["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return json;
}

// Only these three phases count as running; "completed" and "failed" let a new start through.
bool RuntimeBundleDownloadProgress::running() const {
  return phase == "downloading" || phase == "extracting" || phase == "installing";
}

ProgressHandle new_download_progress_handle() {
  return std::make_shared<Poisonable<RuntimeBundleDownloadProgress>>();
}

Status start_bundle_download(ProgressHandle progress, std::string url) {
  {
    // The check and the reset happen under one lock, so two concurrent starts cannot both pass the
    // running test.
    auto record = progress->lock();
    if (!record) return fail(kProgressPoisonedMessage);
    if ((*record)->running()) return fail(kAlreadyInProgressMessage);
    **record = RuntimeBundleDownloadProgress{"downloading", 0.0, "connecting", std::nullopt};
  }
  // The lambda holds its own handle and its own copy of the url, so the record stays alive after
  // the caller returns.
  auto started = support::spawn_detached(kThreadName, [progress, url = std::move(url)] {
    if (auto done = download_and_install_bundle(progress, url); !done) {
      mark_runtime_install_failed(progress, done.error());
    }
  });
  if (!started) {
    std::string message = "failed to spawn runtime download thread: " + started.error();
    // Left "downloading", the record would refuse every later start for good.
    mark_runtime_install_failed(progress, message);
    return fail(message);
  }
  return {};
}

Status download_and_install_bundle(const ProgressHandle& progress, const std::string& url,
                                   DownloadLimits limits) {
  auto paths = app_paths::app_paths();
  if (!paths) return fail(paths.error());
  const fs::path local = paths->data_dir / ".local";
  if (auto made = support::create_dir_all_status(local); !made) return made;

  const fs::path staging = local / kStagingDirName;
  // This first removal of a directory ignores its error; whatever entry is still at the path, a
  // file or a link included, is removed again below, and that time a failure aborts.
  if (support::is_directory_at(staging)) (void)remove_staging_dir(staging);
  if (support::can_read_metadata(staging, /*follow_links=*/false)) {
    if (auto removed = remove_staging_dir(staging); !removed) return removed;
  }
  if (auto made = support::create_dir_all_status(staging); !made) return made;
  if (auto updated = update_progress(progress, "downloading", "downloading", 0.0, std::nullopt); !updated) {
    return updated;
  }

  const fs::path archive = local / kArchiveFileName;
  if (auto downloaded = download_archive(progress, url, archive, limits); !downloaded) return downloaded;
  // The archive is validated before the record moves to extracting, so a corrupt download fails
  // while the record still shows downloading.
  if (auto valid = seven_zip::validate_7z_archive(archive); !valid) return valid;
  if (auto updated = update_progress(progress, "extracting", "extracting", 100.0, std::nullopt); !updated) {
    return updated;
  }
  if (auto extracted = seven_zip::extract_7z_file(archive, staging); !extracted) return extracted;
  // The root is either the staging folder itself or one of its direct subfolders.
  auto root = resolve_bundle_root(staging);
  if (!root) return fail(root.error());
  if (auto updated = update_progress(progress, "installing", "installing", 100.0, std::nullopt); !updated) {
    return updated;
  }
  // Links are checked before anything is copied into the runtime folder, so a refused bundle
  // changes nothing installed.
  if (auto contained = check_links_within(*root, staging); !contained) return contained;
  if (auto installed = install_managed_runtime(*root); !installed) return installed;

  // Cleanup is best effort and runs only on success; after a failure, the next run's O_TRUNC and
  // staging removal deal with the leftovers.
  if (support::is_regular_file_at(archive)) ::unlink(archive.c_str());
  if (support::can_read_metadata(staging, /*follow_links=*/false)) (void)remove_staging_dir(staging);
  return update_progress(progress, "completed", "completed", 100.0, std::nullopt);
}

// The whole record is replaced, so an error left by an earlier failure disappears unless one is
// passed in again.
Status update_progress(const ProgressHandle& progress, std::string_view phase, std::string_view message,
                       double percent, std::optional<std::string> error) {
  auto record = progress->lock();
  if (!record) return fail(kProgressPoisonedMessage);
  **record = RuntimeBundleDownloadProgress{std::string(phase), percent, std::string(message), std::move(error)};
  return {};
}

// The percent and the other fields are kept as they were, so the UI still shows where the install
// stopped; a poisoned record drops the failure silently.
void mark_runtime_install_failed(const ProgressHandle& progress, std::string error) {
  auto record = progress->lock();
  if (!record) return;
  (*record)->phase = "failed";
  (*record)->message = "install_failed";
  (*record)->error = std::move(error);
}

// Direct subfolders are read without following links and sorted by the bytes of their names, and
// the first valid one wins. For example, when "b" and "a" both qualify, "a" is chosen. Only one
// level below staging is searched.
Result<fs::path> resolve_bundle_root(const fs::path& staging) {
  if (validate_bundle_layout(staging)) return staging;
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(support::error_code_text(ec));
  // increment reports its errors through ec, so ec is checked at the top of each pass and once
  // more after the loop ends.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(support::error_code_text(ec));
    fs::file_type type = it->symlink_status(ec).type();
    if (ec) return fail(support::error_code_text(ec));
    if (type != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name == ".git" || name == ".github" || name == "__MACOSX") continue;
    folders.push_back(it->path());
  }
  if (ec) return fail(support::error_code_text(ec));
  std::ranges::sort(folders, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& folder : folders) {
    if (validate_bundle_layout(folder)) return folder;
  }
  return fail(kLayoutInvalidMessage);
}

// Two layouts are accepted: a helpers folder holding both app executables, or an interpreter at
// envs/tolvane-translate/bin/python.
Status validate_bundle_layout(const fs::path& folder) {
  if (support::is_directory_at(folder / "helpers") &&
      support::is_regular_file_at(helpers_executable(folder, "services")) &&
      support::is_regular_file_at(helpers_executable(folder, "worker"))) {
    return {};
  }
  if (support::is_regular_file_at(expected_python_path(folder))) return {};
  return fail(kLayoutInvalidMessage);
}

fs::path expected_python_path(const fs::path& root) {
  return root / "envs" / "tolvane-translate" / "bin" / "python";
}

// Every link below root must resolve inside the canonical staging folder, compared component by
// component. For example, with staging /x/stage, a link at /x/stage/r/a/l pointing to ../../../etc
// resolves to /x/etc and fails at "stage" versus "etc". Because whole components are compared,
// /x/stage2 does not count as inside /x/stage.
Status check_links_within(const fs::path& root, const fs::path& staging) {
  std::error_code ec;
  const fs::path inside = fs::canonical(staging, ec);
  if (ec) return fail(support::error_code_text(ec));
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return fail(support::error_code_text(ec));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(support::error_code_text(ec));
    if (!it->is_symlink(ec)) {
      if (ec) return fail(support::error_code_text(ec));
      continue;
    }
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) return fail(support::error_code_text(ec));
    // A relative target is taken from the link's own folder, as the filesystem would resolve it.
    if (target.is_relative()) target = it->path().parent_path() / target;
    // weakly_canonical also resolves a target that does not exist yet, as far as its existing
    // parts allow.
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return fail(support::error_code_text(ec));
    auto [stop, ignored] = std::mismatch(inside.begin(), inside.end(), resolved.begin(), resolved.end());
    if (stop != inside.end()) return fail(kLayoutInvalidMessage);
  }
  if (ec) return fail(support::error_code_text(ec));
  return {};
}

Status install_managed_runtime(const fs::path& bundle_root) {
  auto runtime_root = app_paths::managed_runtime_root();
  if (!runtime_root) return fail(runtime_root.error());
  if (auto made = support::create_dir_all_status(*runtime_root); !made) return made;

  // A bundle that has both layouts installs only the helpers; the helpers folder already installed
  // is removed whole first, so no stale file from an older bundle remains.
  if (support::is_directory_at(bundle_root / "helpers")) {
    const fs::path helpers = *runtime_root / "helpers";
    if (support::can_read_metadata(helpers, /*follow_links=*/false)) {
      std::error_code ec;
      fs::remove_all(helpers, ec);
      if (ec) return fail(support::error_code_text(ec));
    }
    if (auto copied = app_paths::copy_dir_recursive(bundle_root / "helpers", helpers); !copied) return copied;
    if (!app_paths::is_managed_frozen_runtime_installed()) return fail(kLayoutInvalidMessage);
    return {};
  }
  if (support::is_directory_at(bundle_root / "envs")) return install_environment(bundle_root, *runtime_root);
  return fail(kLayoutInvalidMessage);
}

Status remove_staging_dir(const fs::path& folder) {
  // An absent path counts as success, and the check does not follow links, so a dangling link at
  // the path is still removed.
  if (!support::can_read_metadata(folder, /*follow_links=*/false)) return {};
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    return fail("无法清理临时解压目录 " + support::path_to_text(folder) + ": " + support::error_code_text(ec));
  }
  return {};
}

}  // namespace runtime::installer
