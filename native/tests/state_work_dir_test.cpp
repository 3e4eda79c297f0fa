/*
 * Checks the work-directory helpers in state: saving and copying the source image, writing
 * task.meta.json, the .resume_from and .paused markers, clearing pipeline output, and deleting a
 * task folder only when it lies under tasks. The tests also pin the error texts. A NUL byte in any
 * path or name fails with one message before any file is touched, and system failures come back as
 * the OS message with its error number.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "helpers/scratch.hpp"
#include "state.hpp"

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;
using namespace std::string_literals;

namespace {

// The message every helper returns when a path or a name holds a NUL byte.
constexpr const char* kNulMessage = "file name contained an unexpected NUL byte";

// Counts direct entries only; used to show that each save leaves exactly one file in its work
// directory.
std::size_t entry_count(const fs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

}  // namespace

// The extension comes from the last path component, after its last dot, and keeps its case. A name
// with no dot, with only a leading dot, or with an extension that is not UTF-8 falls back to png.
// A trailing slash is ignored. A trailing dot keeps an empty extension, so name. gives source.
TEST(SaveSourceImage, ExtensionComesFromTheFileName) {
  struct Case {
    std::string file_name;
    std::string stored;
  } cases[] = {
      {"Scan.JPG", "source.JPG"},     {"notes", "source.png"},      {".hidden", "source.png"},
      {"a.b.webp", "source.webp"},    {"name.", "source."},         {"..dots", "source.dots"},
      {"dir.x/page", "source.png"},   {"dir/page.gif", "source.gif"}, {"page.gif/", "source.gif"},
      {"漫画.jpeg", "source.jpeg"},   {"bad.\xff", "source.png"},   {"", "source.png"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // Each case gets its own nested directory, named after the expected file, so save_source_image
    // must create missing parents and the entry count covers that case alone.
    fs::path work_dir = dir / "tasks" / c.stored / "nested";
    // The content holds a NUL byte to show that image data is written as raw bytes and not as a C
    // string.
    auto saved = state::save_source_image(work_dir, c.file_name, "bytes\0of image"s);
    ASSERT_TRUE(saved) << c.file_name << ": " << saved.error();
    EXPECT_EQ(*saved, work_dir / c.stored) << c.file_name;
    EXPECT_EQ(read_bytes(*saved), "bytes\0of image"s);
    EXPECT_EQ(entry_count(work_dir), 1u);
  }
}

TEST(TaskMeta, ExactBytes) {
  struct Case {
    std::string file_name;
    std::string json;
  } cases[] = {
      {"page.png", R"({"fileName":"page.png"})"},
      {"a\"b.png", R"({"fileName":"a\"b.png"})"},
      {"漫画 第1话.png", "{\"fileName\":\"漫画 第1话.png\"}"},
      {"back\\slash\n\t\x01.png", R"({"fileName":"back\\slash\n\t\u0001.png"})"},
      {"bad\xff.png", "{\"fileName\":\"bad\xEF\xBF\xBD.png\"}"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // The same work directory is reused, so each write replaces the file left by the case before.
    fs::path work_dir = dir / "tasks" / "id";
    ASSERT_TRUE(state::write_task_meta(work_dir, c.file_name));
    EXPECT_EQ(read_bytes(work_dir / "task.meta.json"), c.json);
  }
}

TEST(CopySourceImage, StoresTheUserFile) {
  ScratchDir dir;
  write_bytes(dir / "pick" / "Scan 01.JPG", "jpeg bytes");
  fs::path work_dir = dir / "tasks" / "id";
  // Returns the stored path and the original file name, with the extension rule of
  // save_source_image.
  auto copied = state::copy_source_image_from_path(work_dir, dir / "pick" / "Scan 01.JPG");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->first, work_dir / "source.JPG");
  EXPECT_EQ(copied->second, "Scan 01.JPG");
  EXPECT_EQ(read_bytes(work_dir / "source.JPG"), "jpeg bytes");

  // A source without an extension falls back to png in the same work directory.
  write_bytes(dir / "pick" / "noext", "raw");
  auto plain = state::copy_source_image_from_path(work_dir, dir / "pick" / "noext");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->first, work_dir / "source.png");
  EXPECT_EQ(plain->second, "noext");
}

// A directory and a missing file give the same message. A path that is not UTF-8 is reported with
// its invalid bytes replaced. All of these fail before the work directory is created.
TEST(CopySourceImage, MissingSourcesFailBeforeAnyWrite) {
  ScratchDir dir;
  fs::create_directories(dir / "folder.png");
  fs::path work_dir = dir / "tasks" / "id";
  for (const fs::path& source : {dir / "folder.png", dir / "missing.png"}) {
    EXPECT_EQ(state::copy_source_image_from_path(work_dir, source).error(),
              "FILE_ACCESS_SYSTEM_SETTINGS: 找不到源文件: " + source.string());
  }
  write_bytes(dir / "bad\xff.png", "x");
  EXPECT_EQ(state::copy_source_image_from_path(work_dir, dir / "bad\xff.png").error(),
            "Invalid source path: " + (dir / "bad\xEF\xBF\xBD.png").string());
  EXPECT_FALSE(fs::exists(work_dir));
}

TEST(WorkDirFiles, NulInAPathFailsBeforeAnyFileWork) {
  ScratchDir dir;
  write_bytes(dir / "a.png", "x");
  // Built from a string so that the NUL stays inside the path, which fs::path allows but a C
  // string cannot carry.
  fs::path nul_dir = (dir / "tasks").string() + "\0evil"s;
  fs::path work_dir = dir / "tasks" / "id";
  EXPECT_EQ(state::write_task_meta(nul_dir, "a.png").error(), kNulMessage);
  EXPECT_EQ(state::save_source_image(nul_dir, "a.png", "x").error(), kNulMessage);
  EXPECT_EQ(state::save_source_image(work_dir, "a.p\0ng"s, "x").error(), kNulMessage);
  EXPECT_EQ(state::copy_source_image_from_path(work_dir, (dir / "a.png").string() + "\0x"s).error(), kNulMessage);
  EXPECT_EQ(state::copy_source_image_from_path(nul_dir, dir / "a.png").error(), kNulMessage);
  EXPECT_EQ(state::write_resume_from(nul_dir, "ocr").error(), kNulMessage);
  EXPECT_EQ(state::write_pause_state(nul_dir, "ocr").error(), kNulMessage);
  // Both the data root and the work directory are checked for NUL bytes.
  EXPECT_EQ(state::delete_work_dir_safely(dir.path(), nul_dir).error(), kNulMessage);
  EXPECT_EQ(state::delete_work_dir_safely(dir.path().string() + "\0"s, work_dir).error(), kNulMessage);
  // tasks was never created, so every check ran before any directory work.
  EXPECT_FALSE(fs::exists(dir / "tasks"));
}

TEST(Markers, WrittenOnlyIntoAnExistingWorkDir) {
  ScratchDir dir;
  fs::path work_dir = dir / "tasks" / "id";
  // The markers do not create the work directory, so with it absent both fail with ENOENT.
  EXPECT_EQ(state::write_resume_from(work_dir, "ocr").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(state::write_pause_state(work_dir, "ocr").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(work_dir));

  fs::create_directories(work_dir);
  ASSERT_TRUE(state::write_resume_from(work_dir, "translate"));
  // write_pause_state writes its stage into .resume_from, replacing translate, and leaves .paused
  // empty.
  ASSERT_TRUE(state::write_pause_state(work_dir, "mask"));
  EXPECT_EQ(read_bytes(work_dir / ".resume_from"), "mask");
  EXPECT_EQ(read_bytes(work_dir / ".paused"), "");
  EXPECT_EQ(state::read_resume_from(work_dir), "mask");
}

TEST(Markers, PauseStateStopsAtTheFirstFailure) {
  ScratchDir dir;
  fs::path work_dir = dir / "id";
  // With .resume_from being a directory the first write fails and .paused is never made, which
  // shows the stage is written before the pause marker.
  fs::create_directories(work_dir / ".resume_from");  // a folder cannot be written as a file
  EXPECT_EQ(state::write_pause_state(work_dir, "ocr").error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(work_dir / ".paused"));
}

// read_resume_from trims blanks, including Unicode white space. It returns nullopt for content
// that is missing, empty, all blank or not UTF-8, and for a work directory that does not exist.
TEST(Markers, ReadResumeFrom) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> stage;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks and line ends", " \n\t\r\n ", std::nullopt},
      {"padded", "  mask\n", "mask"},
      {"unicode blanks", "\xE3\x80\x80ocr\xC2\xA0", "ocr"},
      {"not UTF-8", "ocr\xff", std::nullopt},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    fs::path work_dir = dir / c.name;
    fs::create_directories(work_dir);
    if (c.content) write_bytes(work_dir / ".resume_from", *c.content);
    EXPECT_EQ(state::read_resume_from(work_dir), c.stage) << c.name;
  }
  EXPECT_EQ(state::read_resume_from(dir / "no such dir"), std::nullopt);
}

// Only the listed pipeline outputs and both markers are removed, while the source, the metadata,
// other dotfiles and subfolders stay. Running it again, or on a missing folder, raises no error
// and creates nothing.
TEST(ClearPipelineArtifacts, RemovesOnlyPipelineFilesAndMarkers) {
  ScratchDir dir;
  fs::path work_dir = dir / "id";
  const char* removed[] = {"ocr.json",     "ocr_debug.png", "mask.png", "inpainted.png", "translations.json",
                           "project.json", "cover.png",     ".paused",  ".resume_from"};
  const char* kept[] = {"source.png", "task.meta.json", ".export-cache.png", "tmp/layer.png"};
  for (const char* name : removed) write_bytes(work_dir / name, "x");
  for (const char* name : kept) write_bytes(work_dir / name, "x");

  state::clear_pipeline_artifacts(work_dir);
  for (const char* name : removed) EXPECT_FALSE(fs::exists(work_dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(work_dir / name)) << name;

  state::clear_pipeline_artifacts(work_dir);
  state::clear_pipeline_artifacts(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Deletion is allowed only for a path that resolves strictly below data/tasks. Refused: tasks
// itself, the data root, sibling folders, dot-dot escapes, and a link inside tasks that leads out.
// A path that does not exist succeeds. A plain file under tasks succeeds yet is kept. A link from
// outside that resolves into tasks deletes the real folder it points to.
TEST(DeleteWorkDirSafely, OnlyBelowTasks) {
  ScratchDir dir;
  fs::path data = dir / "data";
  fs::path tasks = data / "tasks";
  write_bytes(tasks / "doomed" / "tmp" / "layer.png", "x");
  write_bytes(tasks / "plain-file", "x");
  write_bytes(data / "tasks2" / "other" / "f", "x");
  write_bytes(data / "app.db", "x");
  write_bytes(dir / "outside" / "keep", "x");
  fs::create_directory_symlink(dir / "outside", tasks / "escape");
  fs::create_directory_symlink(tasks / "doomed", data / "alias");

  const std::string refused = "Refusing to delete work directory outside app data";
  struct Case {
    fs::path work_dir;
    std::optional<std::string> error;
    fs::path survivor;  // what must still exist afterwards
  } cases[] = {
      {tasks / "never-created", std::nullopt, tasks},
      {tasks, refused, tasks / "plain-file"},
      {tasks / ".", refused, tasks / "plain-file"},
      {data, refused, data / "app.db"},
      {data / "tasks2" / "other", refused, data / "tasks2" / "other" / "f"},
      {tasks / ".." / "tasks2" / "other", refused, data / "tasks2" / "other" / "f"},
      {tasks / "escape", refused, dir / "outside" / "keep"},
      {tasks / "plain-file", std::nullopt, tasks / "plain-file"},
      {data / "alias", std::nullopt, tasks},  // a link from outside into tasks deletes the real folder
  };
  // The cases run in order over shared folders, so doomed is only removed by the last case.
  for (const Case& c : cases) {
    auto deleted = state::delete_work_dir_safely(data, c.work_dir);
    if (c.error) {
      ASSERT_FALSE(deleted) << c.work_dir;
      EXPECT_EQ(deleted.error(), *c.error) << c.work_dir;
    } else {
      EXPECT_TRUE(deleted) << c.work_dir << ": " << deleted.error();
    }
    EXPECT_TRUE(fs::exists(c.survivor)) << c.work_dir;
  }
  EXPECT_FALSE(fs::exists(tasks / "doomed"));
}

// Without data/tasks the check fails with the system error, and the folder outside is kept.
TEST(DeleteWorkDirSafely, MissingTasksFolderFailsWithTheSystemText) {
  ScratchDir dir;
  fs::create_directories(dir / "elsewhere" / "id");
  EXPECT_EQ(state::delete_work_dir_safely(dir / "data", dir / "elsewhere" / "id").error(),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "id"));
}

// Races a symlink swap against deletion: each deletion must remove only the folder it judged to be
// under tasks, never the outside folder that the alias may point to by the time of removal.
TEST(DeleteWorkDirSafely, RemovesTheFolderItJudgedWhileALinkIsSwapped) {
  ScratchDir dir;
  const fs::path data = dir / "data";
  const fs::path work = data / "tasks" / "t1";
  const fs::path alias = data / "alias";
  write_bytes(dir / "outside" / "keep", "x");
  fs::create_directories(work);
  fs::create_directory_symlink(work, alias);

  // The alias leads in turn to the task folder and outside, each swap one atomic rename.
  std::atomic<bool> stop{false};
  // Each swap builds a new link under a temporary name and renames it over alias, so alias always
  // exists and points at one of the two targets.
  std::thread swapper([&] {
    const fs::path next = data / "alias.next";
    while (!stop.load()) {
      for (const fs::path& target : {dir / "outside", work}) {
        ::unlink(next.c_str());
        if (::symlink(target.c_str(), next.c_str()) == 0) ::rename(next.c_str(), alias.c_str());
      }
    }
  });
  int removed = 0;
  // The loop stops early if keep is ever lost, and 2000 rounds give the race many chances.
  for (int round = 0; round < 2000 && fs::exists(dir / "outside" / "keep"); ++round) {
    // Recreated each round because a successful deletion removes it.
    fs::create_directories(work);
    auto deleted = state::delete_work_dir_safely(data, alias);
    // Counts the rounds where the real task folder was removed, which proves that deletion through
    // the link happened at least once.
    if (deleted && !fs::exists(work)) ++removed;
  }
  stop.store(true);
  swapper.join();
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  EXPECT_GT(removed, 0);
}
