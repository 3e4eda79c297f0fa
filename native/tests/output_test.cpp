// Covers and exports through the stand-in export renderer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "helpers/python_sandbox.hpp"
#include "output.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using python_test::Sandbox;
using test_helpers::write_bytes;

namespace {

// These are the eight bytes every PNG file begins with. is_png looks at this prefix alone, so a
// file counts as PNG whatever its name or extension, as the .jpg export targets show.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool is_png(const fs::path& path) { return read_bytes(path).starts_with(kPngSignature); }

// Builds a task with id t1, which matches the tasks/t1 work folder that SetUp creates; output_dir
// and output_path stay empty unless they are given.
db::TranslationTask batch_task(std::optional<std::string> original, std::optional<std::string> save_mode,
                               std::optional<std::string> output_dir = std::nullopt,
                               std::optional<std::string> output_path = std::nullopt) {
  db::TranslationTask task;
  task.id = "t1";
  task.original_path = std::move(original);
  task.save_mode = std::move(save_mode);
  task.output_dir = std::move(output_dir);
  task.output_path = std::move(output_path);
  return task;
}

// Reads the permission bits, including setuid, setgid and sticky, through stat. stat follows
// links, so on a link it reports the target's mode. A failed stat gives 0, which no expected mode
// such as 0640 equals.
unsigned mode_of(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Files in a folder other than the ones named: leftovers of a write or render.
std::vector<std::string> other_files(const fs::path& folder, std::initializer_list<std::string> known) {
  std::vector<std::string> found;
  // Only the top level is listed and its order is unspecified; callers compare the result with an
  // empty vector, so the order does not matter.
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
  }
  return found;
}

// Each test gets a fresh sandbox with the managed runtime installed and a work folder tasks/t1
// holding a 6 by 5 project document and a base image. It also gets a user photo in a Pictures
// folder outside that work folder. The renderer's log path is exported so that renders() can count
// runs.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.init_paths();
    sandbox_.install_managed_runtime();
    env::set("STANDIN_EXPORT_LOG", render_log().string());
    work_dir_ = sandbox_.root() / "tasks" / "t1";
    fs::create_directories(work_dir_);
    project_ = work_dir_ / "project.json";
    write_bytes(project_, R"({"version":1,"document":{"width":6,"height":5}})");
    base_image_ = work_dir_ / "inpainted.png";
    // These bytes are not PNG data, so a copied base image can be told apart from a rendered one.
    write_bytes(base_image_, "base image bytes");
    user_dir_ = sandbox_.root() / "Pictures";
    fs::create_directories(user_dir_);
    original_ = user_dir_ / "photo.jpg";
    // Tests that expect a refusal or a failure compare the photo with this text afterwards to show
    // it was left whole.
    write_bytes(original_, "the user's own photo");
  }

  fs::path render_log() const { return sandbox_.root() / "renders.log"; }
  // Counts newline characters, one per logged run. A missing log means nothing has rendered yet,
  // and a final line without a newline would not be counted.
  std::size_t renders() const {
    if (!fs::exists(render_log())) return 0;
    std::string text = read_bytes(render_log());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  Sandbox sandbox_;
  fs::path work_dir_, project_, base_image_, user_dir_, original_;
};

// archive.tar.gz splits at the last dot into archive.tar and .gz. A name without a dot, or a
// dotfile such as .hidden, gets .png, while trailing. keeps its empty extension and dot.
// Unreadable bytes in the stem turn the stem into image, and unreadable bytes in the extension
// turn it into .png. The path / has no file name, so it gives image_translated.png.
TEST(TranslatedFilenameTest, NamesFromTheSourceFile) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"/x/y/photo.jpg", "photo_translated.jpg"},
      {"/x/y/scan", "scan_translated.png"},
      {"/x/y/archive.tar.gz", "archive.tar_translated.gz"},
      {"/x/y/.hidden", ".hidden_translated.png"},
      {"/x/y/a.b.png", "a.b_translated.png"},
      {"/x/y/trailing.", "trailing_translated."},
      {"/x/y/\xff\xfe.png", "image_translated.png"},
      {"/x/y/name.\xff", "name_translated.png"},
      {"/", "image_translated.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(output::build_translated_filename("/out", c.source), fs::path("/out") / c.expected);
  }
}

// same_dir writes beside the original and custom_dir creates its missing nested folder. overwrite,
// or an absent save mode, targets the original itself.
TEST_F(OutputTest, ExportTargetsBySaveMode) {
  struct Case {
    const char* what;
    std::optional<std::string> save_mode;
    std::optional<std::string> output_dir;
    fs::path expected_target;
  };
  fs::path custom = sandbox_.root() / "chosen" / "not" / "yet";
  const std::vector<Case> cases{
      {"same_dir", "same_dir", std::nullopt, user_dir_ / "photo_translated.jpg"},
      {"custom_dir creates its folder", "custom_dir", custom.string(), custom / "photo_translated.jpg"},
      {"overwrite", "overwrite", std::nullopt, original_},
      {"no save mode overwrites", std::nullopt, std::nullopt, original_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The overwrite cases replace the photo, so it is restored before each case to keep the cases
    // independent.
    write_bytes(original_, "the user's own photo");
    auto task = batch_task(original_.string(), c.save_mode, c.output_dir);
    auto exported = output::export_translated_image(task, project_, base_image_);
    ASSERT_TRUE(exported) << exported.error();
    // The result is an error or an optional path. The first check rules out an error, this one
    // checks that an export happened, and **exported unwraps both.
    ASSERT_TRUE(*exported);
    EXPECT_EQ(**exported, c.expected_target);
    // PNG data under whatever name the target has.
    EXPECT_TRUE(is_png(c.expected_target));
    // The export's temporary render file lives in the work folder, and a successful export must
    // not leave it behind.
    EXPECT_FALSE(fs::exists(work_dir_ / ".export-cache.png"));
  }
}

// Every refusal comes before any rendering and leaves the photo alone. Save modes match
// case-sensitively, so Same_Dir is unknown, and same_dir needs an original with a parent and a
// name, which / and the empty string lack.
TEST_F(OutputTest, ExportRefusals) {
  struct Case {
    const char* what;
    std::string original;
    std::optional<std::string> save_mode;
    std::optional<std::string> output_dir;
    std::string message;
  };
  // The NUL case passes a length of 10 so the embedded NUL byte stays inside the std::string
  // instead of ending it at /x/a.
  const std::vector<Case> cases{
      {"unknown mode", original_.string(), "Same_Dir", std::nullopt, "Unknown save mode: Same_Dir"},
      {"custom_dir without folder", original_.string(), "custom_dir", std::nullopt,
       "Output directory is required"},
      {"same_dir of the root", "/", "same_dir", std::nullopt, "Invalid original path: /"},
      {"same_dir of nothing", "", "same_dir", std::nullopt, "Invalid original path: "},
      {"NUL in the path", std::string("/x/a\0b.png", 10), "overwrite", std::nullopt,
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = batch_task(c.original, c.save_mode, c.output_dir);
    auto exported = output::export_translated_image(task, project_, base_image_);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), c.message);
  }
  EXPECT_EQ(renders(), 0u);
  EXPECT_EQ(read_bytes(original_), "the user's own photo");
}

// A task with no original path is not an error: the result holds an empty optional and nothing
// renders.
TEST_F(OutputTest, NoOriginalPathExportsNothing) {
  auto exported = output::export_translated_image(db::TranslationTask{}, project_, base_image_);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_FALSE(*exported);
  EXPECT_EQ(renders(), 0u);
}

// With no project document, the export copies the base image bytes unchanged to the same_dir
// target and never starts the renderer.
TEST_F(OutputTest, WithoutAProjectDocumentTheBaseImageIsCopied) {
  fs::remove(project_);
  auto task = batch_task(original_.string(), "same_dir", std::nullopt);
  auto exported = output::export_translated_image(task, project_, base_image_);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(read_bytes(**exported), "base image bytes");
  EXPECT_EQ(renders(), 0u);
}

// Overwriting through a link replaces the file the link points to, not the link itself. The new
// contents keep the original's 0640 mode, and no temporary file is left beside them.
TEST_F(OutputTest, OverwriteKeepsTheOriginalsModeAndReplacesTheFileBehindALink) {
  fs::permissions(original_, fs::perms(0640));
  fs::path link = user_dir_ / "shortcut.jpg";
  fs::create_symlink(original_, link);

  auto task = batch_task(link.string(), "overwrite", std::nullopt);
  auto exported = output::export_translated_image(task, project_, base_image_);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  EXPECT_TRUE(is_png(original_));
  EXPECT_EQ(mode_of(original_), 0640u);
  EXPECT_EQ(other_files(user_dir_, {"photo.jpg", "shortcut.jpg"}), std::vector<std::string>{});
}

TEST_F(OutputTest, AFailedCopyLeavesTheUsersFileWhole) {
  // A folder opens for reading but fails on the first read: the copy breaks off midway.
  fs::remove(project_);
  fs::remove(base_image_);
  fs::create_directories(base_image_);

  auto task = batch_task(original_.string(), "overwrite", std::nullopt);
  auto exported = output::export_translated_image(task, project_, base_image_);
  ASSERT_FALSE(exported);
  // The message is the operating system's text with its error number.
  EXPECT_EQ(exported.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_bytes(original_), "the user's own photo");
  // Whatever was being written before the break must be gone from the user's folder.
  EXPECT_EQ(other_files(user_dir_, {"photo.jpg"}), std::vector<std::string>{});
}

TEST_F(OutputTest, RendererFailuresBecomeTheExportsMessage) {
  auto task = batch_task(original_.string(), "overwrite", std::nullopt);

  env::set("STANDIN_EXPORT_FAIL", "stderr");
  env::set("STANDIN_EXPORT_STDERR", "Traceback (most recent call last):\n  ValueError: bad node");
  auto exported = output::export_translated_image(task, project_, base_image_);
  ASSERT_FALSE(exported);
  // The whole standard error, untrimmed.
  EXPECT_EQ(exported.error(), "Traceback (most recent call last):\n  ValueError: bad node\n");

  // When the renderer fails with nothing on standard error, whether by blank output, silence or a
  // signal, the message falls back to naming the temporary export file in the work folder rather
  // than the user's target.
  const std::string quiet_message =
      "Failed to export translated image to " + (work_dir_ / ".export-cache.png").string();
  for (const char* mode : {"blank", "silent", "signal"}) {
    SCOPED_TRACE(mode);
    env::set("STANDIN_EXPORT_FAIL", mode);
    exported = output::export_translated_image(task, project_, base_image_);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), quiet_message);
  }
  // None of the failed exports touched the photo, even though every one of them used overwrite.
  EXPECT_EQ(read_bytes(original_), "the user's own photo");
}

// Removing the managed interpreter leaves no interpreter at all, so cover rendering fails with the
// not-installed message before anything starts.
TEST_F(OutputTest, NoInterpreterNoRender) {
  fs::remove(sandbox_.managed_python());
  auto cover = output::ensure_project_cover(work_dir_, project_);
  ASSERT_FALSE(cover);
  EXPECT_EQ(cover.error(), "未安装 Python 运行环境，请先完成环境下载");

  // An interpreter that cannot be run: the operating system's text.
  fs::path not_a_program = sandbox_.root() / "python-text";
  write_bytes(not_a_program, "not a program");
  // Starting this plain text file fails, and its system error becomes the message instead of the
  // not-installed text.
  env::set("TOLVANE_PYTHON", not_a_program.string());
  cover = output::ensure_project_cover(work_dir_, project_);
  ASSERT_FALSE(cover);
  EXPECT_EQ(cover.error(), "Permission denied (os error 13)");

  // An interpreter named by TOLVANE_PYTHON renders although the runtime is not "ready".
  env::set("TOLVANE_PYTHON", python_test::system_python().string());
  cover = output::ensure_project_cover(work_dir_, project_);
  ASSERT_TRUE(cover) << cover.error();
  EXPECT_TRUE(is_png(*cover));
}

// The renderer's argv starts with the export script, and its working folder and PYTHONHOME sit two
// levels above the canonical system interpreter. The model, data-folder and language variables are
// left out.
TEST_F(OutputTest, TheRendererGetsTheBundleEnvironmentOnly) {
  sandbox_.record_children();
  ASSERT_TRUE(output::render_composited_image(project_, work_dir_ / "out.png"));
  nlohmann::json dump = sandbox_.read_dump("export_translated");
  ASSERT_FALSE(dump.is_null());
  const auto& env = dump["env"];
  // This is the grandparent of the interpreter: with the interpreter at /usr/bin/python3, home
  // would be /usr.
  fs::path home = fs::canonical(python_test::system_python()).parent_path().parent_path();
  EXPECT_EQ(dump["argv"], nlohmann::json::array({(sandbox_.python_dir() / "scripts" / "export_translated.py").string(),
                                                  "--project", project_.string(), "--output",
                                                  (work_dir_ / "out.png").string()}));
  EXPECT_EQ(dump["cwd"], home.string());
  EXPECT_EQ(env["PYTHONHOME"], home.string());
  EXPECT_EQ(env["PYTHONPATH"], fs::canonical(sandbox_.python_dir()).string());
  EXPECT_EQ(env["ORT_THREAD_POOL_SIZE"], "1");
  for (const char* absent : {"LAMA_MODEL", "TOLVANE_MODELS_DIR", "TOLVANE_DATA_DIR", "TOLVANE_UI_LANGUAGE"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }
}

// Relative project and output paths must be resolved against this process's working folder,
// because the renderer starts in the interpreter's home folder.
TEST_F(OutputTest, RelativePathsMeanOurWorkingFolderNotTheRenderers) {
  fs::path before = fs::current_path();
  fs::current_path(sandbox_.root());
  auto rendered = output::render_composited_image(fs::relative(project_, sandbox_.root()),
                                                  fs::path("tasks") / "t1" / "relative.png");
  // The folder is restored before the asserts so that a failing assert cannot leave the test
  // process inside the sandbox.
  fs::current_path(before);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_TRUE(is_png(work_dir_ / "relative.png"));
}

// ensure_project_cover renders only when cover.png is missing, while refresh_project_cover always
// renders. Changing the document to 9 by 9 must therefore change the bytes, and no temporary files
// may be left behind.
TEST_F(OutputTest, EnsureRendersOnceRefreshAlways) {
  auto cover = output::ensure_project_cover(work_dir_, project_);
  ASSERT_TRUE(cover) << cover.error();
  EXPECT_EQ(*cover, work_dir_ / "cover.png");
  EXPECT_TRUE(is_png(*cover));
  EXPECT_EQ(renders(), 1u);

  ASSERT_TRUE(output::ensure_project_cover(work_dir_, project_));
  EXPECT_EQ(renders(), 1u) << "an existing cover is answered as it is";

  std::string before = read_bytes(*cover);
  write_bytes(project_, R"({"version":1,"document":{"width":9,"height":9}})");
  ASSERT_TRUE(output::refresh_project_cover(work_dir_, project_));
  EXPECT_EQ(renders(), 2u);
  EXPECT_NE(read_bytes(*cover), before);
  EXPECT_EQ(other_files(work_dir_, {"project.json", "inpainted.png", "cover.png"}),
            std::vector<std::string>{});
}

TEST_F(OutputTest, AFailedRenderNeverLeavesAPartialCover) {
  env::set("STANDIN_EXPORT_FAIL", "partial");
  auto cover = output::ensure_project_cover(work_dir_, project_);
  ASSERT_FALSE(cover);
  EXPECT_FALSE(fs::exists(work_dir_ / "cover.png"));
  EXPECT_EQ(other_files(work_dir_, {"project.json", "inpainted.png"}), std::vector<std::string>{});

  // The next request renders for real instead of reusing a broken file.
  env::set("STANDIN_EXPORT_FAIL", "");
  cover = output::ensure_project_cover(work_dir_, project_);
  ASSERT_TRUE(cover) << cover.error();
  std::string good = read_bytes(*cover);

  // A failed refresh keeps the cover that was there.
  env::set("STANDIN_EXPORT_FAIL", "partial");
  ASSERT_FALSE(output::refresh_project_cover(work_dir_, project_));
  EXPECT_EQ(read_bytes(*cover), good);
}

// A renderer that fails without a word: the message names the cover being made, never
// the temporary file it was rendered into.
TEST_F(OutputTest, AQuietCoverFailureNamesTheCover) {
  const std::string expected = "Failed to export translated image to " + (work_dir_ / "cover.png").string();
  // A renderer killed by a signal leaves its own marker behind in the folder, so it
  // comes last, once.
  for (const char* mode : {"blank", "silent", "signal"}) {
    SCOPED_TRACE(mode);
    env::set("STANDIN_EXPORT_FAIL", mode);
    auto ensured = output::ensure_project_cover(work_dir_, project_);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), expected);
    // Only ensure is tried in signal mode; refresh and render_project_cover are checked with the
    // other two modes.
    if (std::string_view(mode) == "signal") break;
    auto refreshed = output::refresh_project_cover(work_dir_, project_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), expected);
    auto rendered = output::render_project_cover(project_, work_dir_ / "cover.png");
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error(), expected);
  }
}

// The hold variable makes the renderer wait until the release file exists. The second request
// starts only after the first render is logged, so a total of one render shows that the second
// request waited for and reused the first cover.
TEST_F(OutputTest, ConcurrentCoverRequestsRenderOnce) {
  fs::path release = sandbox_.root() / "release";
  env::set("STANDIN_EXPORT_HOLD", release.string());

  // Both results start as failures, so a thread that never assigned its result would show up in
  // the asserts.
  Result<fs::path> first = fail("not run"), second = fail("not run");
  std::thread a([&] { first = output::ensure_project_cover(work_dir_, project_); });
  // Waiting until the first render is logged makes sure the second call overlaps a render that is
  // in progress.
  ASSERT_TRUE(python_test::wait_until([&] { return renders() == 1; }));
  std::thread b([&] { second = output::ensure_project_cover(work_dir_, project_); });
  write_bytes(release, "go");
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(renders(), 1u);
}

// Empty bytes are refused without creating cover.png, and a missing folder is created. A shorter
// write replaces the whole file rather than just its first bytes, and no temporary file is left.
TEST_F(OutputTest, CoverBytesFromTheEditor) {
  auto empty = output::write_project_cover_bytes(work_dir_, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "cover PNG is empty");
  EXPECT_FALSE(fs::exists(work_dir_ / "cover.png"));

  fs::path fresh = sandbox_.root() / "new" / "folder";
  const std::vector<std::uint8_t> bytes{0x89, 'P', 'N', 'G', 1, 2, 3};
  auto cover = output::write_project_cover_bytes(fresh, bytes);
  ASSERT_TRUE(cover) << cover.error();
  EXPECT_EQ(*cover, fresh / "cover.png");
  EXPECT_EQ(read_bytes(*cover), std::string(bytes.begin(), bytes.end()));

  const std::vector<std::uint8_t> shorter{7};
  ASSERT_TRUE(output::write_project_cover_bytes(fresh, shorter));
  EXPECT_EQ(read_bytes(fresh / "cover.png"), "\x07");
  EXPECT_EQ(other_files(fresh, {"cover.png"}), std::vector<std::string>{});
}

// Syncing copies the current cover over an earlier export. It does nothing without an output_path
// or when the exported file is gone. A missing cover fails without touching the export, and
// success keeps the export's 0600 mode.
TEST_F(OutputTest, SyncingAnEarlierExport) {
  fs::path cover = work_dir_ / "cover.png";
  write_bytes(cover, "new cover");
  fs::path exported = user_dir_ / "photo_translated.jpg";

  // Nothing exported yet, or the user removed the export: nothing to do.
  EXPECT_TRUE(output::sync_task_export_output_if_exists(db::TranslationTask{}, cover));
  auto task = batch_task(original_.string(), "same_dir", std::nullopt, exported.string());
  EXPECT_TRUE(output::sync_task_export_output_if_exists(task, cover));
  EXPECT_FALSE(fs::exists(exported));

  write_bytes(exported, "old export");
  fs::permissions(exported, fs::perms(0600));
  auto missing = output::sync_task_export_output_if_exists(task, work_dir_ / "gone.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cover image not found: " + (work_dir_ / "gone.png").string());
  EXPECT_EQ(read_bytes(exported), "old export");

  ASSERT_TRUE(output::sync_task_export_output_if_exists(task, cover));
  EXPECT_EQ(read_bytes(exported), "new cover");
  EXPECT_EQ(mode_of(exported), 0600u);
}

}  // namespace
