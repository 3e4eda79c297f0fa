/*
 * Drives the runtime bundle installer end to end against a local fake file service. Each test
 * packs a bundle tree into a 7z archive, serves it with a chosen delivery style, and then checks
 * three things: the progress record, the files left under the sandbox's data folder, and whether
 * the installed interpreter runs. The fixture shares one progress handle across its helpers. run()
 * performs a download on the test thread and records a failure the way the download thread does,
 * while tests that call start_bundle_download poll copies of the record until it stops running.
 * Other tests call the installer's separate steps (root resolution, link checks, managed install)
 * directly, and the last two tests use the record and the path registry without the fixture.
 */
#include "runtime/installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "app_paths.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"
#include "pipeline.hpp"
#include "process_command.hpp"
#include "support/http.hpp"

namespace fs = std::filesystem;
using runtime::installer::DownloadLimits;
using runtime::installer::RuntimeBundleDownloadProgress;
using runtime_test::Delivery;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Error text the installer gives when no usable bundle layout is found, and also when a staged
// link resolves outside staging; several tests compare against it exactly.
constexpr const char* kInvalid = "runtime_bundle_layout_invalid";

class Installer : public ::testing::Test {
 protected:
  // The HTTP layer is initialized and the sandbox's paths are registered before every test;
  // without the registered paths a run fails with "app paths not initialized", as the last test
  // shows.
  void SetUp() override {
    ASSERT_TRUE(http::global_init());
    sandbox.init_paths();
  }

  // Paths the installer is expected to use under the sandbox's data folder: the staging folder for
  // extraction, the downloaded archive and the runtime root an install fills; tests check their
  // presence after runs.
  fs::path local() const { return sandbox.data_dir() / ".local"; }
  fs::path staging() const { return local() / "translate-runtime-bundle-staging"; }
  fs::path archive() const { return local() / "translate-runtime-bundle-download.7z"; }
  fs::path runtime_root() const { return sandbox.data_dir() / "runtime"; }

  // Packs the tree into an archive served under `name`; answers its address.
  std::string serve_tree(const std::string& name, const fs::path& tree, Delivery delivery = Delivery::Length,
                         const std::vector<std::string>& extra = {}) {
    // The archive is packed into the scratch folder rather than the sandbox, so it never mixes
    // with the installer's own files; `extra` passes further packing options such as -mx0 or -snl.
    fs::path packed = work / (name + ".7z");
    runtime_test::pack(tree, packed, extra);
    service.serve_file(name, packed, delivery);
    return service.url("/files/" + name);
  }
  // Serves a bundle whose only content is a valid environment under a bundle folder, the plainest
  // archive that should install.
  std::string serve_environment(const std::string& name, Delivery delivery = Delivery::Length) {
    fs::path tree = work / (name + "-tree");
    runtime_test::add_environment(tree / "bundle");
    return serve_tree(name, tree, delivery);
  }

  // One run on this thread, recorded as the download thread records it.
  RuntimeBundleDownloadProgress run(const std::string& url, DownloadLimits limits = {}) {
    // A failure is recorded with mark_runtime_install_failed, which sets phase failed and message
    // install_failed while keeping the last percent, so the reached-percent expectations hold for
    // direct runs as for threaded ones.
    if (auto done = runtime::installer::download_and_install_bundle(progress, url, limits); !done) {
      runtime::installer::mark_runtime_install_failed(progress, done.error());
    }
    return copy();
  }
  // Copies the record out under the handle's lock, so it can be inspected while the download
  // thread keeps writing.
  RuntimeBundleDownloadProgress copy() { return **progress->lock(); }
  // Starts the download thread and waits until it has finished.
  RuntimeBundleDownloadProgress run_thread(const std::string& url) {
    auto started = runtime::installer::start_bundle_download(progress, url);
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(python_test::wait_until([&] { return !copy().running(); }));
    return copy();
  }

  python_test::Sandbox sandbox;
  test_helpers::ScratchDir work;
  runtime_test::FakeService service;
  // One handle per test; every helper and every start call in the test reads or writes this same
  // record.
  runtime::installer::ProgressHandle progress = runtime::installer::new_download_progress_handle();
};

// The interpreter counts as working only if it exits successfully and prints exactly that JSON
// line, newline included; setting PYTHONHOME to a path that doesn't exist overrides any value
// inherited from the test's own environment.
bool interpreter_runs(const fs::path& python) {
  process_command::Command command(python);
  command.args = {"-c", "import json; print(json.dumps({'ok': 1}))"};
  command.env["PYTHONHOME"] = "/nonexistent";
  auto finished = process_command::run_to_completion(command);
  return finished && process_command::exited_successfully(finished->status) &&
         finished->stdout_bytes == "{\"ok\": 1}\n";
}

}  // namespace

TEST_F(Installer, MainRoadInstallsTheEnvironmentAndCleansUp) {
  // Incompressible content makes the archive large enough for several blocks.
  fs::path tree = work / "tree";
  runtime_test::add_environment(tree / "bundle");
  // 3 << 20 is 3,145,728 bytes.
  std::string noise(3 << 20, '\0');
  // Each byte is derived from its index by a multiply and a shift, truncated to char; after
  // install the blob is compared byte for byte, and -mx0 below packs it without compression.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  test_helpers::write_bytes(tree / "bundle" / "envs" / "tolvane-translate" / "lib" / "blob.bin", noise);
  std::string url = serve_tree("main", tree, Delivery::Length, {"-mx0"});

  ASSERT_TRUE(runtime::installer::start_bundle_download(progress, url));
  // Only records whose phase or percent changed are kept, so many polls while nothing moves add
  // nothing; the first poll is always kept.
  std::vector<RuntimeBundleDownloadProgress> seen;
  ASSERT_TRUE(python_test::wait_until([&] {
    auto now = copy();
    if (seen.empty() || seen.back().phase != now.phase || seen.back().percent != now.percent) seen.push_back(now);
    return !now.running();
  }));

  // Every kept record must be one of these phases, in this order and never going back; idle and
  // failed may not appear at any point of a successful run.
  const std::vector<std::string> order = {"downloading", "extracting", "installing", "completed"};
  std::size_t stage = 0;
  double last_percent = 0;
  for (const auto& record : seen) {
    auto at = std::find(order.begin(), order.end(), record.phase);
    ASSERT_NE(at, order.end()) << record.to_json().dump();
    ASSERT_GE(static_cast<std::size_t>(at - order.begin()), stage) << "phases went backwards";
    stage = static_cast<std::size_t>(at - order.begin());
    ASSERT_TRUE(record.percent.has_value());
    // Percent never decreases across kept records, even when the phase changes.
    EXPECT_GE(*record.percent, last_percent);
    last_percent = *record.percent;
    if (record.phase == "downloading") {
      // While downloading, the percent stays at or below 99 and the rest is left for the later
      // phases; from extracting on it is exactly 100 and the message repeats the phase name.
      EXPECT_LE(*record.percent, 99.0);
      EXPECT_THAT(record.message, ::testing::AnyOf("connecting", "downloading"));
    } else {
      EXPECT_EQ(*record.percent, 100.0);
      EXPECT_EQ(record.message, record.phase);
    }
    EXPECT_FALSE(record.error.has_value());
  }
  // The final record serializes with its keys in this fixed order and null for the absent error.
  EXPECT_EQ(copy().to_json().dump(), R"({"phase":"completed","percent":100.0,"message":"completed","error":null})");
  // After success the downloaded archive and the staging folder are removed, while the .local
  // folder that held them stays.
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(fs::is_directory(local()));
  EXPECT_TRUE(app_paths::is_managed_runtime_installed());
  EXPECT_TRUE(pipeline::is_python_runtime_ready());
  EXPECT_EQ(test_helpers::read_bytes(runtime_root() / "envs/tolvane-translate/lib/blob.bin"), noise);
  EXPECT_TRUE(interpreter_runs(sandbox.managed_python()));
}

TEST_F(Installer, WithoutALengthThePercentStaysAtZeroUntilExtraction) {
  // Chunked delivery sends no length, so the installer has no total to compute a fraction from
  // while downloading.
  std::string url = serve_environment("chunked", Delivery::Chunked);
  std::vector<RuntimeBundleDownloadProgress> seen;
  ASSERT_TRUE(runtime::installer::start_bundle_download(progress, url));
  ASSERT_TRUE(python_test::wait_until([&] {
    seen.push_back(copy());
    return !seen.back().running();
  }));
  // Every downloading record must hold the value 0; an absent percent would not compare equal.
  for (const auto& record : seen) {
    if (record.phase == "downloading") {
      EXPECT_EQ(record.percent, 0.0);
    }
  }
  EXPECT_EQ(copy().phase, "completed") << copy().to_json().dump();
  EXPECT_TRUE(interpreter_runs(sandbox.managed_python()));
}

TEST_F(Installer, FailuresEndInTheFailedPhaseWithTheirText) {
  // One failure per name: an HTML page, five bytes of the signature, exactly the six signature
  // bytes, 64 KiB that start with the signature but arrive cut short or stall, and a redirect to
  // plain http.
  service.serve_bytes("html", "<html><body>Not here</body></html>", Delivery::Length, "text/html");
  service.serve_bytes("five", "7z\xBC\xAF'", Delivery::Length);
  service.serve_bytes("six", std::string("7z\xBC\xAF\x27\x1C", 6), Delivery::Length);
  // 64 * 1024 = 65,536 bytes of x with the signature written over the first six, so the archive
  // check would pass if the body ever arrived whole.
  std::string big(64 * 1024, 'x');
  big.replace(0, 6, std::string("7z\xBC\xAF\x27\x1C", 6));
  service.serve_bytes("short", big, Delivery::Short);
  service.serve_bytes("stall", big, Delivery::Stall);
  service.redirect("to-http", "http://example.invalid/bundle.7z");

  struct Case {
    const char* what;
    std::string url;
    std::string error;  // exact, or the start when `prefix`
    bool prefix;
    double percent;  // as reached
  };
  // Expected percents show how far each case got: 0 where no body was counted (404, refused http,
  // no server), 99 (the downloading cap) for bodies fully fetched but refused by the archive
  // check, 100 when 7zz itself failed, 50 for a body cut at half of 65,536 bytes, and 16 / 65,536
  // × 100 ≈ 0.024 for a stall after 16 bytes.
  const std::vector<Case> cases = {
      {"404", service.url("/files/absent"), "runtime_bundle_download_http:404 Not Found", false, 0},
      {"HTML page", service.url("/files/html"), "文件不是有效的 7z 压缩包（可能下载到了错误页面）", false, 99},
      {"5 bytes", service.url("/files/five"), "压缩包过小或下载不完整（5 字节）", false, 99},
      {"6 signature bytes", service.url("/files/six"), "7z 解压失败: ", true, 100},
      {"cut short", service.url("/files/short"), "下载中断: ", true, 50},
      {"stall", service.url("/files/stall"), "下载中断: ", true, 16.0 / (64 * 1024) * 100},
      {"http to a non-loopback host", "http://example.invalid/bundle.7z",
       "runtime_bundle_download_failed:refusing plain http to example.invalid", false, 0},
      {"redirect to http", service.url("/files/to-http"),
       "runtime_bundle_download_failed:refusing plain http to example.invalid", false, 0},
      {"no server", "http://127.0.0.1:1/bundle.7z", "runtime_bundle_download_failed:", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The shared record is reset to the start of a download before each case, because run() calls
    // the installer without start_bundle_download and the previous case left the record failed;
    // the 0 expected for early failures is this reset value.
    ASSERT_TRUE(runtime::installer::update_progress(progress, "downloading", "connecting", 0, std::nullopt));
    // Only the stall limit can end the stalled case: the total limit is the real one.
    auto record = run(c.url, DownloadLimits{std::chrono::seconds(3600), std::chrono::seconds(1)});
    // Every failure, whatever its source, ends with the same phase and message; only the error
    // text tells them apart.
    EXPECT_EQ(record.phase, "failed");
    EXPECT_EQ(record.message, "install_failed");
    ASSERT_TRUE(record.error.has_value());
    if (c.prefix) {
      EXPECT_THAT(*record.error, StartsWith(c.error));
    } else {
      EXPECT_EQ(*record.error, c.error);
    }
    ASSERT_TRUE(record.percent.has_value());
    EXPECT_NEAR(*record.percent, c.percent, 0.01);
  }
}

TEST_F(Installer, AFullDiskFailsTheWriteWithTheSystemsText) {
  std::string url = serve_environment("full");
  fs::create_directories(local());
  // The archive path becomes a link to /dev/full, whose writes fail with ENOSPC (os error 28), so
  // the download fails at its first write.
  fs::create_symlink("/dev/full", archive());
  auto record = run(url);
  EXPECT_EQ(record.phase, "failed");
  // With a known length, the error is reported as a write failure.
  EXPECT_EQ(record.error, "runtime_bundle_write_failed:No space left on device (os error 28)");

  // Without a length the same failure reads as a failed download.
  std::string chunked = serve_environment("full-chunked", Delivery::Chunked);
  record = run(chunked);
  EXPECT_EQ(record.error, "runtime_bundle_download_failed:No space left on device (os error 28)");
  // Neither run installs a runtime.
  EXPECT_FALSE(app_paths::is_managed_runtime_installed());
}

TEST_F(Installer, BundleRootsAndLayouts) {
  // Files at the top level: the extraction folder itself is the root.
  {
    fs::path tree = work / "top";
    // The marker text given to each environment shows which root was installed.
    runtime_test::add_environment(tree, "top");
    EXPECT_EQ(run(serve_tree("top", tree)).phase, "completed") << copy().to_json().dump();
    EXPECT_EQ(test_helpers::read_bytes(runtime_root() / "envs/tolvane-translate/marker"), "top");
  }
  // __MACOSX is skipped and the first root in byte order is taken ("aZ" before "ab").
  {
    fs::path tree = work / "two";
    // __MACOSX holds a valid environment too, yet it must not be chosen.
    runtime_test::add_environment(tree / "__MACOSX", "macosx");
    runtime_test::add_environment(tree / "ab", "ab");
    // 'Z' is 0x5A and 'b' is 0x62, so aZ comes first by bytes, although ab would come first
    // ignoring case.
    runtime_test::add_environment(tree / "aZ", "aZ");
    EXPECT_EQ(run(serve_tree("two", tree)).phase, "completed") << copy().to_json().dump();
    EXPECT_EQ(test_helpers::read_bytes(runtime_root() / "envs/tolvane-translate/marker"), "aZ");
  }
  // Two levels deep is not searched.
  {
    fs::path tree = work / "deep";
    // The environment sits at outer/inner, one level below where roots are looked for, so no
    // layout is found.
    runtime_test::add_environment(tree / "outer" / "inner");
    auto record = run(serve_tree("deep", tree));
    EXPECT_EQ(record.phase, "failed");
    EXPECT_EQ(record.error, kInvalid);
  }
}

TEST_F(Installer, AnEnvironmentOverAnOlderOneKeepsTheOldFiles) {
  // This file exists only in the old runtime; the new environment is copied over the existing tree
  // rather than replacing it, so the file is still there afterwards.
  fs::path old_file = runtime_root() / "envs/tolvane-translate/lib/old.py";
  test_helpers::write_bytes(old_file, "old");
  EXPECT_EQ(run(serve_environment("over")).phase, "completed");
  EXPECT_EQ(test_helpers::read_bytes(old_file), "old");
  EXPECT_TRUE(app_paths::is_managed_runtime_installed());
}

TEST_F(Installer, FrozenBundles) {
  // A frozen bundle alone installs its helpers but leaves the runtime not ready.
  {
    fs::path tree = work / "frozen";
    runtime_test::add_frozen(tree / "bundle");
    EXPECT_EQ(run(serve_tree("frozen", tree)).phase, "completed") << copy().to_json().dump();
    // Helpers alone count as a frozen install, but the Python runtime check still needs an
    // environment.
    EXPECT_TRUE(app_paths::is_managed_frozen_runtime_installed());
    EXPECT_FALSE(pipeline::is_python_runtime_ready());
  }
  // A helpers folder without its executables beside a valid environment: the frozen
  // branch replaces runtime/helpers and then fails.
  {
    fs::path tree = work / "half";
    runtime_test::add_environment(tree / "bundle");
    // The readme alone makes the helpers folder present; the checks below show it was copied into
    // runtime/helpers without runtime.app, and that the environment beside it was not installed.
    test_helpers::write_bytes(tree / "bundle" / "helpers" / "readme.txt", "nothing here");
    auto record = run(serve_tree("half", tree));
    EXPECT_EQ(record.phase, "failed");
    EXPECT_EQ(record.error, kInvalid);
    EXPECT_TRUE(fs::exists(runtime_root() / "helpers" / "readme.txt"));
    EXPECT_FALSE(fs::exists(runtime_root() / "helpers" / "runtime.app"));
    EXPECT_FALSE(app_paths::is_managed_runtime_installed());
  }
}

TEST_F(Installer, AFailedCopyLeavesNoInterpreterAndARetryCompletes) {
  fs::path root = work / "bundle";
  runtime_test::add_environment(root);
  const fs::path env = root / "envs" / "tolvane-translate";
  // Extra files in several folders make it likely that some file follows the interpreter in the
  // listing walk; the assertion below stops the test if none does.
  for (const char* name : {"lib/a.py", "share/b", "include/c.h", "etc/d", "zz", "bin/pip", "bin/tool"}) {
    test_helpers::write_bytes(env / name, name);
  }
  // The copy walks folders in the order the system lists them: block a file that comes
  // after the interpreter in that walk, so a copy that took the interpreter in passing
  // would leave it behind.
  std::vector<fs::path> walk;
  // Collects files recursively in directory_iterator order, the same listing order the copy walks.
  std::function<void(const fs::path&)> visit = [&](const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_directory()) {
        visit(entry.path());
      } else {
        walk.push_back(entry.path());
      }
    }
  };
  visit(root / "envs");
  // expected_python_path(root) names the interpreter inside the staged root, which the walk lists
  // among the files.
  auto python_at = std::find(walk.begin(), walk.end(), runtime::installer::expected_python_path(root));
  ASSERT_NE(python_at, walk.end());
  ASSERT_NE(python_at + 1, walk.end()) << "the interpreter is listed last; nothing can fail after it";
  // The next file's place in the runtime root; writing in-the-way below it turns that place into a
  // folder, so copying a file there fails.
  fs::path blocked = runtime_root() / fs::relative(*(python_at + 1), root);
  test_helpers::write_bytes(blocked / "in-the-way", "a folder where a file goes");

  auto failed = runtime::installer::install_managed_runtime(root);
  ASSERT_FALSE(failed);
  // The failure must leave no interpreter even though the walk reaches it before the blocked file,
  // so the interpreter may only appear once every other file has been copied.
  EXPECT_FALSE(fs::exists(sandbox.managed_python()));
  EXPECT_FALSE(pipeline::is_python_runtime_ready());

  fs::remove_all(blocked);
  auto retried = runtime::installer::install_managed_runtime(root);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(interpreter_runs(sandbox.managed_python()));
  EXPECT_FALSE(fs::exists(sandbox.managed_python().string() + ".installing"));
  EXPECT_TRUE(pipeline::is_python_runtime_ready());
}

TEST_F(Installer, ExactlyOneOfTwoSimultaneousStartsIsAccepted) {
  // Every accepted run waits at the gate, so its record stays "downloading" while the
  // second start of its round checks it.
  service.serve_bytes("held", "never a 7z archive", Delivery::Gated);
  const std::string url = service.url("/files/held");
  std::vector<runtime::installer::ProgressHandle> handles;
  // Fifty rounds give the race many chances to show; each round has a fresh handle, kept in
  // `handles` so its run can be waited for once the gate opens.
  for (int round = 0; round < 50; ++round) {
    auto handle = handles.emplace_back(runtime::installer::new_download_progress_handle());
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    // Both threads spin until go is set, so their start calls land as close together as possible;
    // only the in-progress error counts as a refusal, so any other error breaks the counts.
    auto start = [&] {
      while (!go.load()) std::this_thread::yield();
      auto started = runtime::installer::start_bundle_download(handle, url);
      if (started) {
        accepted.fetch_add(1);
      } else if (started.error() == "runtime_bundle_already_in_progress") {
        refused.fetch_add(1);
      }
    };
    std::thread a(start), b(start);
    go.store(true);
    a.join();
    b.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), 1) << "round " << round;
  }
  service.open_gate();
  // Opening the gate lets every accepted run go on; the test then waits for each handle to stop
  // running.
  for (const auto& handle : handles) {
    EXPECT_TRUE(python_test::wait_until([&] { return !(*handle->lock())->running(); }));
  }
}

TEST_F(Installer, AStartDuringARunIsRefusedAndARetryClearsTheError) {
  fs::path packed = work / "gated.7z";
  fs::path tree = work / "gated-tree";
  runtime_test::add_environment(tree / "bundle");
  runtime_test::pack(tree, packed);
  service.serve_file("gated", packed, Delivery::Gated);

  // A failed run first, so the retry shows the error being cleared.
  EXPECT_EQ(run(service.url("/files/absent")).phase, "failed");

  // Starting resets the record at once: before the thread has done anything, the phase reads
  // downloading and the earlier error is gone.
  ASSERT_TRUE(runtime::installer::start_bundle_download(progress, service.url("/files/gated")));
  auto started = copy();
  EXPECT_EQ(started.phase, "downloading");
  EXPECT_EQ(started.error, std::nullopt);
  // Waiting until the request is held at the gate proves the run is underway before the next start
  // is tried.
  ASSERT_TRUE(python_test::wait_until([&] { return service.waiting_at_gate(); }));
  auto third = runtime::installer::start_bundle_download(progress, service.url("/files/gated"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "runtime_bundle_already_in_progress");
  EXPECT_TRUE(copy().running());

  // The gated archive is a real bundle, so once released the same run completes.
  service.open_gate();
  ASSERT_TRUE(python_test::wait_until([&] { return !copy().running(); }));
  EXPECT_EQ(copy().phase, "completed") << copy().to_json().dump();
}

TEST_F(Installer, ANameClimbingOutOfStagingWritesNothingOutside) {
  fs::path packed = work / "climbing.7z";
  // Packs an archive whose evil.txt entry is named so as to climb upward out of the folder it is
  // extracted into.
  runtime_test::pack_climbing_name(work.path(), packed);
  service.serve_file("climbing", packed, Delivery::Length);
  auto record = run(service.url("/files/climbing"));
  // 7zz keeps the entry inside the destination; with no layout the run fails.
  EXPECT_EQ(record.phase, "failed");
  EXPECT_EQ(record.error, kInvalid);
  // Neither the folder above staging nor the data folder gets the file; it is found somewhere
  // inside staging, which the failed run leaves in place.
  EXPECT_FALSE(fs::exists(local() / "evil.txt"));
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "evil.txt"));
  bool found_inside = false;
  for (const auto& entry : fs::recursive_directory_iterator(staging())) {
    if (entry.path().filename() == "evil.txt") found_inside = true;
  }
  EXPECT_TRUE(found_inside);
}

TEST_F(Installer, ClimbingLinksFailWithSevenZipsTextAndTheRuntimeIsUntouched) {
  fs::path tree = work / "links";
  runtime_test::add_environment(tree / "bundle");
  fs::create_directories(tree / "bundle" / "envs" / "tolvane-translate" / "lib");
  // One relative link climbing six levels up and one absolute link; -snl stores them as links
  // instead of the files they point to.
  fs::create_symlink("../../../../../../outside.txt", tree / "bundle" / "envs" / "tolvane-translate" / "lib" / "up");
  fs::create_symlink("/etc/hostname", tree / "bundle" / "envs" / "tolvane-translate" / "lib" / "abs");
  std::string url = serve_tree("links", tree, Delivery::Length, {"-snl"});

  auto record = run(url);
  EXPECT_EQ(record.phase, "failed");
  ASSERT_TRUE(record.error.has_value());
  EXPECT_THAT(*record.error, StartsWith("7z 解压失败: "));
  // The error carries 7zz's own text, and the runtime folder never appears, so the run stopped
  // before any copy.
  EXPECT_THAT(*record.error, HasSubstr("Dangerous link path was ignored"));
  EXPECT_FALSE(fs::exists(runtime_root()));
}

TEST_F(Installer, AStagingLinkToAnOutsideFileIsRefusedBeforeAnythingIsCopied) {
  // The bundle is laid out straight in staging, skipping download and extraction, to test the link
  // check on its own.
  fs::path root = staging() / "bundle";
  runtime_test::add_environment(root);
  // One absolute link that leaves staging, and one relative link that resolves to the
  // environment's own bin/python.
  fs::create_symlink("/etc/hostname", root / "envs" / "tolvane-translate" / "hostname");
  fs::create_symlink("../bin/python", root / "envs" / "tolvane-translate" / "inside");
  fs::create_directories(root / "envs" / "tolvane-translate" / "lib");

  auto found = runtime::installer::resolve_bundle_root(staging());
  ASSERT_TRUE(found) << found.error();
  // The check runs on the resolved root with staging as its boundary; any link resolving outside
  // it fails with the layout error.
  auto contained = runtime::installer::check_links_within(*found, staging());
  ASSERT_FALSE(contained);
  EXPECT_EQ(contained.error(), kInvalid);
  EXPECT_FALSE(fs::exists(runtime_root()));

  // A link that stays inside is fine.
  fs::remove(root / "envs" / "tolvane-translate" / "hostname");
  EXPECT_TRUE(runtime::installer::check_links_within(*found, staging()));
}

TEST_F(Installer, TheStagingFolderIsClearedBeforeARun) {
  // A stale tree left in staging with a fake, text-only interpreter; the interpreter installed
  // must be the real one from the new archive.
  test_helpers::write_bytes(staging() / "leftover" / "envs/tolvane-translate/bin/python", "stale");
  auto record = run(serve_environment("fresh"));
  EXPECT_EQ(record.phase, "completed") << record.to_json().dump();
  EXPECT_TRUE(interpreter_runs(sandbox.managed_python()));
}

TEST(InstallerRecord, IdleRecordAndUpdates) {
  // A new handle starts idle, with no percent, an empty message and no error.
  auto progress = runtime::installer::new_download_progress_handle();
  EXPECT_EQ((*progress->lock())->to_json().dump(), R"({"phase":"idle","percent":null,"message":"","error":null})");
  ASSERT_TRUE(runtime::installer::update_progress(progress, "downloading", "downloading", 42.5, std::nullopt));
  // Marking failure keeps the 42.5 from the last update.
  runtime::installer::mark_runtime_install_failed(progress, "boom");
  EXPECT_EQ((*progress->lock())->to_json().dump(),
            R"({"phase":"failed","percent":42.5,"message":"install_failed","error":"boom"})");
  // After poison(), calls that need the lock report the poisoned error instead of going on,
  // start_bundle_download included.
  progress->poison();
  EXPECT_EQ(runtime::installer::update_progress(progress, "x", "x", 1, std::nullopt).error(), "progress mutex poisoned");
  EXPECT_EQ(runtime::installer::start_bundle_download(progress, "https://x").error(), "progress mutex poisoned");
}

TEST(InstallerRegistry, ARunWithoutThePathRegistryFails) {
  // No sandbox and no init_paths here, so the path registry is empty and the run fails with the
  // registry error.
  auto progress = runtime::installer::new_download_progress_handle();
  auto done = runtime::installer::download_and_install_bundle(progress, "https://example.invalid/x.7z");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "app paths not initialized");
}
