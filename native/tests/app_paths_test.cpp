/*
 * Tests for the process-wide path registry. init_app_paths fills it once from a shell::AppHandle,
 * and every accessor before that fails with "app paths not initialized" or answers no. Other tests
 * cover how the data folder is chosen from XDG_DATA_HOME and HOME, the layout of the managed
 * runtime, the runtime-setup-skipped marker, and the stamped copy of a Python folder whose path is
 * not ASCII. The recursive copy and the editor font candidates are checked too. Tests that
 * initialize the registry do it inside a ScratchHome, whose data_dir() is where the registry is
 * expected to point.
 */
#include "app_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "app_group.hpp"
#include "helpers/scratch.hpp"

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::ScratchHome;
using test_helpers::write_bytes;

namespace {

// The stamp a reusable copy must carry in .bundle-source-version; surrounding blanks and line ends
// are tolerated, any other text forces a fresh copy.
constexpr const char* kStamp = "1.4.4+inpaint-fullframe-512-v1";

// An AppHandle whose only field is the executable path; given <home>/bin/vendrel, the tests below
// expect the resource folder to be <home>/Resources.
shell::AppHandle app_with_executable(const fs::path& executable) {
  auto inner = std::make_shared<shell::detail::AppInner>();
  inner->executable = executable;
  return shell::AppHandle(inner);
}

// Fails the test with the init error text when the registry cannot be filled.
void init_registry(const shell::AppHandle& app = shell::AppHandle()) {
  auto initialized = app_paths::init_app_paths(app);
  ASSERT_TRUE(initialized) << initialized.error();
}

// Permission bits including setuid, setgid and sticky; 0 when stat fails, so a missing folder
// never matches 0700.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A Python folder with the files the reuse test looks at and a little more.
fs::path make_python_folder(const fs::path& parent) {
  // Holds the two files the reuse check looks at (pipeline/image_io.py and
  // scripts/run_pipeline.py) plus requirements.txt.
  fs::path python = parent / "python";
  write_bytes(python / "pipeline" / "image_io.py", "io");
  write_bytes(python / "scripts" / "run_pipeline.py", "run");
  write_bytes(python / "requirements.txt", "numpy\n");
  return python;
}

}  // namespace

TEST(AppPathsRegistry, AccessorsBeforeInitFailOrAnswerNo) {
  const std::string expected = "app paths not initialized";
  EXPECT_EQ(app_paths::app_paths().error(), expected);
  EXPECT_EQ(app_paths::python_storage_root().error(), expected);
  EXPECT_EQ(app_paths::managed_runtime_root().error(), expected);
  EXPECT_EQ(app_paths::managed_python_executable().error(), expected);
  EXPECT_EQ(app_paths::bundled_python_root().error(), expected);
  EXPECT_EQ(app_paths::set_runtime_setup_skipped(true).error(), expected);
  EXPECT_EQ(app_paths::set_runtime_setup_skipped(false).error(), expected);
  EXPECT_EQ(app_group::shared_data_dir_env_value().error(), expected);
  EXPECT_FALSE(app_paths::is_managed_runtime_installed());
  EXPECT_FALSE(app_paths::is_managed_frozen_runtime_installed());
  EXPECT_FALSE(app_paths::is_runtime_setup_skipped());

  // Only a non-ASCII Python folder needs the registry.
  ScratchDir dir;
  // An ASCII folder is answered unchanged without the registry; the non-ASCII one fails because
  // its copy would go under the unknown data folder.
  EXPECT_EQ(app_paths::resolve_bundled_python_runtime_root(dir / "python").value(), dir / "python");
  EXPECT_EQ(app_paths::resolve_bundled_python_runtime_root(dir / "数据" / "python").error(), expected);
}

TEST(AppPathsRegistry, InitCreatesPrivateDataDirAndWritesOnce) {
  ScratchHome first;
  init_registry();
  auto paths = app_paths::app_paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->data_dir, first.data_dir());
  EXPECT_EQ(paths->source_dir, fs::path(VENDREL_SOURCE_DIR));
  EXPECT_FALSE(paths->resource_dir.has_value());
  EXPECT_TRUE(fs::is_directory(first.data_dir()));
  EXPECT_EQ(mode_of(first.data_dir()), 0700u);
  EXPECT_EQ(app_paths::python_storage_root().value(), first.data_dir());
  EXPECT_EQ(app_group::shared_data_dir_env_value().value(), first.data_dir().string());

  ScratchHome second;
  // A second init fails and keeps the first data folder, even with a new ScratchHome in place.
  EXPECT_EQ(app_paths::init_app_paths(shell::AppHandle()).error(), "app paths already initialized");
  EXPECT_EQ(app_paths::app_paths()->data_dir, first.data_dir());
}

// Only a folder that init creates gets 0700; an existing one keeps its 0755 mode and its contents.
TEST(AppPathsRegistry, InitKeepsAnExistingDataDir) {
  ScratchHome home;
  fs::create_directories(home.data_dir());
  fs::permissions(home.data_dir(), fs::perms(0755));
  write_bytes(home.data_dir() / "app.db", "kept");
  init_registry();
  EXPECT_EQ(read_bytes(home.data_dir() / "app.db"), "kept");
  EXPECT_EQ(mode_of(home.data_dir()), 0755u);
}

TEST(AppPathsRegistry, InitFailuresLeaveTheRegistryEmpty) {
  ScratchHome home;
  write_bytes(home / "file", "");
  setenv("HOME", (home / "file").c_str(), 1);
  // HOME names a regular file, so creating the data folder under it fails with the system's "Not a
  // directory" text and nothing is registered.
  EXPECT_EQ(app_paths::init_app_paths(shell::AppHandle()).error(), "Not a directory (os error 20)");
  EXPECT_FALSE(app_paths::app_paths());

  unsetenv("HOME");
  auto shell_error = shell::AppHandle().app_data_dir();
  ASSERT_FALSE(shell_error);
  // With HOME unset, init passes on the shell's own error text unchanged.
  EXPECT_EQ(app_paths::init_app_paths(shell::AppHandle()).error(), shell_error.error());
  EXPECT_FALSE(app_paths::app_paths());
}

// XDG_DATA_HOME counts when it is an absolute path, else HOME decides; either, when it is
// the one that counts and its bytes are no UTF-8, stops start-up naming the variable.
TEST(AppPathsRegistry, DataDirRulesAndVariablesThatAreNoText) {
  ScratchHome home;
  const std::string bad_bytes = (home / "caf\xe9").string();
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // the data directory, or the failure
    bool ok;
  };
  // Each case sets only the variables it names; expected is the data folder when ok is true,
  // otherwise the exact failure text.
  const std::vector<Case> cases{
      {"absolute XDG_DATA_HOME", (home / "xdg").string(), home.path().string(),
       (home / "xdg" / "com.tolvane.translate").string(), true},
      {"relative XDG_DATA_HOME is passed over", "xdg", home.path().string(),
       (home / ".local/share/com.tolvane.translate").string(), true},
      {"empty XDG_DATA_HOME is passed over", "", home.path().string(),
       (home / ".local/share/com.tolvane.translate").string(), true},
      {"absolute XDG_DATA_HOME that is no UTF-8", bad_bytes, home.path().string(),
       "unknown path: the value of XDG_DATA_HOME is not valid UTF-8", false},
      {"HOME that is no UTF-8", std::nullopt, bad_bytes, "unknown path: the value of HOME is not valid UTF-8", false},
      {"HOME that is no UTF-8 under a usable XDG_DATA_HOME", (home / "xdg").string(), bad_bytes,
       (home / "xdg" / "com.tolvane.translate").string(), true},
      {"no HOME", std::nullopt, std::nullopt, "unknown path: the home directory is not set", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    auto found = shell::AppHandle().app_data_dir();
    if (c.ok) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->string(), c.expected);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.expected);
      // A failing lookup must also make init fail with the same text and leave the registry empty.
      EXPECT_EQ(app_paths::init_app_paths(shell::AppHandle()).error(), c.expected);
      EXPECT_FALSE(app_paths::app_paths());
    }
  }
}

// The executable sits in <home>/bin, so the resource folder is <home>/Resources, and its python
// subfolder exists, so it becomes the bundled root.
TEST(AppPathsRegistry, ResourceDirComesFromTheShell) {
  ScratchHome home;
  fs::create_directories(home / "Resources" / "python");
  init_registry(app_with_executable(home / "bin" / "vendrel"));
  EXPECT_EQ(app_paths::app_paths()->resource_dir, home / "Resources");
  EXPECT_EQ(app_paths::bundled_python_root().value(), home / "Resources" / "python");
}

// Resources exists but has no python folder, so the bundled root falls back to ../python beside
// the source folder.
TEST(AppPathsRegistry, PythonRootFallsBackToTheSourceTree) {
  ScratchHome home;
  fs::create_directories(home / "Resources");
  init_registry(app_with_executable(home / "bin" / "vendrel"));
  EXPECT_EQ(app_paths::bundled_python_root().value(), fs::path(VENDREL_SOURCE_DIR) / "../python");
}

TEST(ManagedRuntime, InstalledOnlyWhenTheFilesAreRegularFiles) {
  ScratchHome home;
  init_registry();
  fs::path runtime = home.data_dir() / "runtime";
  EXPECT_EQ(app_paths::managed_runtime_root().value(), runtime);
  fs::path python = runtime / "envs" / "tolvane-translate" / "bin" / "python";
  EXPECT_EQ(app_paths::managed_python_executable().value(), python);

  // A folder where the interpreter should be does not count; only a regular file makes the runtime
  // installed.
  fs::create_directories(python);
  EXPECT_FALSE(app_paths::is_managed_runtime_installed());
  fs::remove(python);
  write_bytes(python, "");
  EXPECT_TRUE(app_paths::is_managed_runtime_installed());

  // The frozen runtime needs both helpers, services and worker, as regular files; a worker folder
  // is not enough.
  fs::path macos = runtime / "helpers" / "runtime.app" / "Contents" / "MacOS";
  write_bytes(macos / "services", "");
  fs::create_directories(macos / "worker");
  EXPECT_FALSE(app_paths::is_managed_frozen_runtime_installed());
  fs::remove(macos / "worker");
  write_bytes(macos / "worker", "");
  EXPECT_TRUE(app_paths::is_managed_frozen_runtime_installed());
}

TEST(ManagedRuntime, PythonHomeIsTwoLevelsAboveTheInterpreter) {
  ScratchDir dir;
  write_bytes(dir / "env" / "bin" / "python", "");
  fs::create_directory_symlink(dir / "env", dir / "link");
  fs::path real_env = fs::canonical(dir / "env");

  // The home is the interpreter's grandparent, canonical when it exists: "bin/python" gives an
  // empty path, while "python" and "/python" have no grandparent and give none.
  struct Case {
    fs::path interpreter;
    std::optional<fs::path> home;
  } cases[] = {
      {dir / "env" / "bin" / "python", real_env},
      {dir / "link" / "bin" / "python", real_env},  // links followed
      {"no/such/bin/python", fs::path("no/such")},  // not canonical: the path as given
      {"bin/python", fs::path("")},
      {"python", std::nullopt},
      {"/python", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_paths::resolve_managed_python_home(c.interpreter), c.home) << c.interpreter;
  }
}

TEST(RuntimeSetupSkipped, MarkerHoldsOneAndGoesAway) {
  ScratchHome home;
  init_registry();
  fs::path marker = home.data_dir() / "runtime_setup_skipped";

  // Clearing a marker that is not there succeeds; setting it twice still leaves exactly "1".
  ASSERT_TRUE(app_paths::set_runtime_setup_skipped(false));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(app_paths::set_runtime_setup_skipped(true));
  ASSERT_TRUE(app_paths::set_runtime_setup_skipped(true));
  EXPECT_EQ(read_bytes(marker), "1");
  EXPECT_TRUE(app_paths::is_runtime_setup_skipped());
  ASSERT_TRUE(app_paths::set_runtime_setup_skipped(false));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(app_paths::is_runtime_setup_skipped());

  // A folder at the marker's path does not count as skipped.
  fs::create_directory(marker);
  EXPECT_FALSE(app_paths::is_runtime_setup_skipped());
}

TEST(RuntimeSetupSkipped, RecreatesAMissingDataDirPrivately) {
  ScratchHome home;
  init_registry();
  fs::remove_all(home.data_dir());
  // Setting the marker recreates a removed data folder, and again with mode 0700.
  ASSERT_TRUE(app_paths::set_runtime_setup_skipped(true));
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(read_bytes(home.data_dir() / "runtime_setup_skipped"), "1");
}

// An ASCII folder is used in place, and no copy is made under the data folder.
TEST(AsciiSafeCopy, AsciiFolderIsUsedInPlace) {
  ScratchHome home;
  init_registry();
  fs::path python = make_python_folder(home / "src");
  EXPECT_EQ(app_paths::resolve_bundled_python_runtime_root(python).value(), python);
  EXPECT_FALSE(fs::exists(home.data_dir() / "bundled-python"));
}

TEST(AsciiSafeCopy, CopyIsReusedOnlyWhenCompleteAndStamped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy)> change;
    bool reused;
  };
  // Each change is applied to a fresh copy; reused says whether the second resolve keeps it. A
  // non-UTF-8 stamp, another version or tag, or a missing image_io.py or pipeline folder all force
  // a rebuild.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"stamp with line end", [](const fs::path& c) { write_bytes(c / ".bundle-source-version", std::string(kStamp) + "\n"); }, true},
      {"stamp with blanks", [](const fs::path& c) { write_bytes(c / ".bundle-source-version", std::string("  ") + kStamp + " \r\n"); }, true},
      {"other version", [](const fs::path& c) { write_bytes(c / ".bundle-source-version", "1.4.3+inpaint-fullframe-512-v1"); }, false},
      {"other tag", [](const fs::path& c) { write_bytes(c / ".bundle-source-version", "1.4.4"); }, false},
      {"stamp missing", [](const fs::path& c) { fs::remove(c / ".bundle-source-version"); }, false},
      {"stamp not UTF-8", [](const fs::path& c) { write_bytes(c / ".bundle-source-version", std::string(kStamp) + "\xff"); }, false},
      {"image_io.py missing", [](const fs::path& c) { fs::remove(c / "pipeline" / "image_io.py"); }, false},
      {"pipeline missing", [](const fs::path& c) { fs::remove_all(c / "pipeline"); }, false},
  };

  ScratchHome home;
  init_registry();
  fs::path python = make_python_folder(home / "漫画");
  fs::path copy = home.data_dir() / "bundled-python";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(copy);
    auto first = app_paths::resolve_bundled_python_runtime_root(python);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, copy);
    EXPECT_EQ(read_bytes(copy / ".bundle-source-version"), kStamp);
    EXPECT_EQ(read_bytes(copy / "scripts" / "run_pipeline.py"), "run");

    // The sentinel is not in the source, so it survives only if the second resolve keeps the copy
    // instead of rebuilding it.
    write_bytes(copy / "sentinel", "");
    c.change(copy);
    auto second = app_paths::resolve_bundled_python_runtime_root(python);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, copy);
    EXPECT_EQ(fs::exists(copy / "sentinel"), c.reused);
    // Whether kept or rebuilt, the copy ends up with image_io.py, even where the change had
    // removed it.
    EXPECT_EQ(read_bytes(copy / "pipeline" / "image_io.py"), "io");
  }
}

// A regular file at the copy's place is an error with the system text, and the file is left
// untouched.
TEST(AsciiSafeCopy, RegularFileInTheWayFailsWithTheSystemText) {
  ScratchHome home;
  init_registry();
  fs::path python = make_python_folder(home / "漫画");
  write_bytes(home.data_dir() / "bundled-python", "not a folder");
  EXPECT_EQ(app_paths::resolve_bundled_python_runtime_root(python).error(),
            "Not a directory (os error 20)");
  EXPECT_EQ(read_bytes(home.data_dir() / "bundled-python"), "not a folder");
}

TEST(AsciiSafeCopy, ConcurrentRefreshesEndWithOneCompleteCopy) {
  ScratchHome home;
  init_registry();
  fs::path python = make_python_folder(home / "漫画");
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) write_bytes(python / "lib" / ("m" + std::to_string(i) + ".py"), "x");
  fs::path copy = home.data_dir() / "bundled-python";

  // The latch releases all eight threads at once, so their refreshes overlap; each must answer the
  // copy path, and the final copy must hold the stamp and all 300 files.
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<Result<fs::path>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = app_paths::resolve_bundled_python_runtime_root(python);
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, copy);
  }
  EXPECT_EQ(read_bytes(copy / ".bundle-source-version"), kStamp);
  int copied = 0;
  for (const auto& entry : fs::directory_iterator(copy / "lib")) copied += entry.is_regular_file();
  EXPECT_EQ(copied, kFiles);
}

TEST(CopyDirRecursive, CopiesTreesAndLinkTargets) {
  ScratchDir dir;
  write_bytes(dir / "src" / "a.txt", "a");
  write_bytes(dir / "src" / "deep" / "er" / "b.txt", "b");
  fs::create_directories(dir / "src" / "empty");
  // A symbolic link in the source is copied as a regular file holding its target's bytes.
  fs::create_symlink(dir / "src" / "a.txt", dir / "src" / "link.txt");

  ASSERT_TRUE(app_paths::copy_dir_recursive(dir / "src", dir / "out" / "nested"));
  fs::path out = dir / "out" / "nested";
  EXPECT_EQ(read_bytes(out / "a.txt"), "a");
  EXPECT_EQ(read_bytes(out / "deep" / "er" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  EXPECT_FALSE(fs::is_symlink(out / "link.txt"));
  EXPECT_EQ(read_bytes(out / "link.txt"), "a");

  // A missing source fails with the system text for ENOENT.
  EXPECT_EQ(app_paths::copy_dir_recursive(dir / "missing", dir / "out2").error(),
            "No such file or directory (os error 2)");
}

TEST(EditorFonts, CandidatesSkipRepeatsByComponent) {
  ScratchDir dir;
  fs::path fonts = dir / "Resources" / "fonts" / "editor";
  // data_dir, source_dir and resource_dir in that order; "Resources/./" names the same folder as
  // the fonts' parent by components, so its candidate is skipped as a repeat.
  app_paths::AppPaths paths{dir / "data", dir / "src" / "native", dir / "Resources/./"};
  auto candidates = app_paths::editor_fonts_candidates(fonts, &paths);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fonts);
  // The source-tree candidate is built as source_dir/../public/fonts/editor without resolving
  // "..".
  EXPECT_EQ(candidates[1], dir / "src" / "native" / "../public/fonts/editor");

  paths.resource_dir = dir / "Other";
  // A different resource folder adds its own candidate, giving three; with neither fonts nor paths
  // there are none.
  EXPECT_EQ(app_paths::editor_fonts_candidates(fonts, &paths).size(), 3u);
  EXPECT_EQ(app_paths::editor_fonts_candidates(std::nullopt, nullptr).size(), 0u);
}

TEST(EditorFonts, ResolvesTheShellResourceFonts) {
  ScratchHome home;
  fs::create_directories(home / "Resources" / "fonts" / "editor");
  init_registry(app_with_executable(home / "bin" / "vendrel"));
  // Resolving picks the shell's resource fonts folder once it exists on disk.
  EXPECT_EQ(app_paths::resolve_editor_fonts_dir(), home / "Resources" / "fonts" / "editor");
}

TEST(EditorFonts, NoneWhenNoFolderExists) {
  // The source-tree fallback would be found when it exists, so the expectation of none holds only
  // without it.
  if (fs::is_directory(fs::path(VENDREL_SOURCE_DIR) / "../public/fonts/editor")) {
    GTEST_SKIP() << "the source tree carries development fonts";
  }
  ScratchHome home;
  init_registry();
  EXPECT_EQ(app_paths::resolve_editor_fonts_dir(), std::nullopt);
}
