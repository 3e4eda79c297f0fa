/*
 * Creates translation tasks from image bytes, from one file path, from a list of paths, or as
 * cloud tasks. Each task gets a new uuid and a work directory tasks/<id> under the data directory,
 * and its source image and meta file are written there before its row is inserted. The queue is
 * asked to dispatch after that: once per single task, and once at the end of a batch or cloud run.
 * Every failure returns at once and leaves the files and rows already made where they are.
 */
#include "commands/task_creation.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "queue.hpp"
#include "security_scope.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace fs = std::filesystem;

namespace commands {

namespace {

// The values insert_task hands to create_task_internal. The single-task paths leave the four
// trailing fields at their defaults; only the batch path sets them.
struct NewTask {
  std::string id;
  std::string file_name;
  fs::path source_path;
  fs::path work_dir;
  std::optional<std::string> original_path = {};
  std::optional<std::string> save_mode = {};
  std::optional<std::string> output_dir = {};
  bool is_batch = false;
};

// The insert alone holds the database lock: file work happens before it, and the lock
// is let go before any dispatch, because the queue takes it itself.
Result<db::TranslationTask> insert_task(const state::AppState& state, const NewTask& task,
                                        const std::string& source_lang, const std::string& target_lang) {
  // If the lock cannot be taken, its failure text is returned and no row is inserted, but the work
  // directory already written on disk stays.
  auto db = state.db->lock();
  if (!db) return fail(db.error());
  return (*db)->create_task_internal(task.id, task.file_name, support::path_to_text(task.source_path),
                                     support::path_to_text(task.work_dir), source_lang, target_lang,
                                     task.original_path, task.save_mode, task.output_dir, task.is_batch);
}

// The chosen output folder is stored and later written into: a NUL would cut it short
// at the C call (so the folder checks would judge another folder) and name another one.
Status check_output_dir(const std::optional<std::string>& output_dir) {
  // Passing with no folder is deliberate: the save-mode check that follows decides whether a
  // folder was required at all.
  if (!output_dir) return {};
  return support::check_path(*output_dir);
}

// Dispatches only after a successful insert, so a failed insert never triggers a dispatch; the
// files it wrote stay on disk unqueued.
Result<db::TranslationTask> insert_and_dispatch(const state::AppState& state, const NewTask& task,
                                                const std::string& source_lang,
                                                const std::string& target_lang) {
  auto inserted = insert_task(state, task, source_lang, target_lang);
  // insert_task has released its lock by the time it returns, so dispatch_pending can take the
  // lock here.
  if (inserted) queue::TaskQueue::dispatch_pending(state.queue);
  return inserted;
}

}  // namespace

Result<db::TranslationTask> create_translation_task(const state::AppState& state,
                                                    const CreateTranslationTaskRequest& request) {
  // A fresh id per call, so two requests for the same image still get separate work directories.
  const std::string id = support::new_uuid_v4();
  const fs::path work_dir = state.data_dir / "tasks" / id;
  // A view over the request's bytes, not a copy; it is only valid while the request lives, and
  // save_source_image is its only user.
  std::string_view bytes(reinterpret_cast<const char*>(request.image_bytes.data()),
                         request.image_bytes.size());
  // Yields the path of the written source image, which is recorded as the task's source_path.
  auto source = state::save_source_image(work_dir, request.file_name, bytes);
  if (!source) return fail(source.error());
  // The meta file is written before the insert, so along this path a row only ever appears after
  // both files exist.
  if (auto meta = state::write_task_meta(work_dir, request.file_name); !meta) return fail(meta.error());
  return insert_and_dispatch(state, NewTask{.id = id, .file_name = request.file_name,
                                            .source_path = *source, .work_dir = work_dir},
                             request.source_lang, request.target_lang);
}

Result<db::TranslationTask> create_translation_task_from_path(
    const state::AppState& state, const CreateTranslationTaskFromPathRequest& request) {
  const std::string id = support::new_uuid_v4();
  const fs::path work_dir = state.data_dir / "tasks" / id;
  // Yields the copied image's path together with the name taken from the file itself, not from the
  // request.
  auto copied = state::copy_source_image_from_path(work_dir, fs::path(request.file_path));
  if (!copied) return fail(copied.error());
  const auto& [source, file_name] = *copied;
  if (auto meta = state::write_task_meta(work_dir, file_name); !meta) return fail(meta.error());
  return insert_and_dispatch(state, NewTask{.id = id, .file_name = file_name,
                                            .source_path = source, .work_dir = work_dir},
                             request.source_lang, request.target_lang);
}

Result<std::vector<db::TranslationTask>> create_batch_translation_tasks(
    const state::AppState& state, const CreateBatchTranslationRequest& request) {
  // An empty list is refused before any path is checked or any folder is made.
  if (request.file_paths.empty()) return fail(kNoFilesSelectedMessage);
  // A NUL would cut a path short at the C call and name another file.
  for (const auto& path : request.file_paths) {
    // The first bad path fails the whole request, before any work directory exists.
    if (auto checked = support::check_path(path); !checked) return fail(checked.error());
  }
  // The output folder is checked whatever the save mode is, because every batch task stores it.
  if (auto checked = check_output_dir(request.output_dir); !checked) return fail(checked.error());
  // Only this save mode needs a folder, and access to that folder must be obtainable now, before
  // any task is made.
  if (request.save_mode == kCustomDirSaveMode) {
    if (!request.output_dir) return fail(kOutputDirRequiredMessage);
    if (auto access = security_scope::with_access(*request.output_dir); !access) return fail(access.error());
  }

  // Path texts already handled. For example, ["a.png", "a.png", "./a.png"] gives two tasks: one
  // for "a.png" and one for "./a.png".
  std::unordered_set<std::string> seen;
  std::vector<db::TranslationTask> created;
  for (const auto& path : request.file_paths) {
    // Byte-equal texts only: no trimming, no resolution of links or "..".
    if (!seen.insert(path).second) continue;
    // Tasks inserted for earlier paths stay queued when this fails, and this call does not
    // dispatch them.
    if (!support::is_regular_file_at(path)) return fail("File not found: " + path);
    const std::string id = support::new_uuid_v4();
    const fs::path work_dir = state.data_dir / "tasks" / id;
    auto copied = state::copy_source_image_from_path(work_dir, fs::path(path));
    if (!copied) return fail(copied.error());
    // A non-const binding, so that file_name and source can be moved into the NewTask below.
    auto& [source, file_name] = *copied;
    if (auto meta = state::write_task_meta(work_dir, file_name); !meta) return fail(meta.error());
    // Each insert takes and releases the database lock by itself, so other commands can run
    // between two tasks of the same batch.
    auto task = insert_task(state,
                            NewTask{.id = id, .file_name = std::move(file_name), .source_path = std::move(source),
                                    .work_dir = work_dir, .original_path = path, .save_mode = request.save_mode,
                                    .output_dir = request.output_dir, .is_batch = true},
                            request.source_lang, request.target_lang);
    if (!task) return fail(std::move(task.error()));
    created.push_back(std::move(*task));
  }
  // Only a whole batch dispatches; after a failure the earlier tasks wait for the next
  // dispatch that anything else triggers.
  queue::TaskQueue::dispatch_pending(state.queue);
  // The tasks come back in the order their paths first appear in the request.
  return created;
}

Result<std::vector<db::TranslationTask>> create_cloud_translation_tasks(
    const state::AppState& state, CreateCloudTranslationTasksRequest request) {
  // A cloud request with no items creates nothing and fails with this text.
  if (request.items.empty()) return fail("No images selected");
  // The presence of a save mode alone makes the cloud tasks batch tasks; without one, no path,
  // folder or file check runs.
  const bool batch = request.save_mode.has_value();
  if (batch) {
    if (auto checked = check_output_dir(request.output_dir); !checked) return fail(checked.error());
    // Dereferencing is safe here because batch is true only when save_mode holds a value.
    if (*request.save_mode == "custom_dir") {
      if (!request.output_dir) return fail("Output directory is required");
      if (auto usable = security_scope::with_access(fs::path(*request.output_dir)); !usable) {
        return fail(usable.error());
      }
    }
    // Every item is checked for a path before any image is written, so a missing path creates
    // nothing at all.
    for (const auto& item : request.items) {
      if (!item.file_path) return fail("Batch cloud tasks require original file paths");
    }
  }

  std::vector<db::TranslationTask> tasks;
  for (auto& item : request.items) {
    // The token is stored trimmed, so " abc " is kept as "abc". A blank token fails here, after
    // earlier items' tasks were already inserted.
    const std::string token(support::trim(item.access_token));
    if (token.empty()) return fail("请先登录云端账号");
    if (batch) {
      // These checks run per item inside the loop, so a failure here leaves the earlier items'
      // tasks stored and not dispatched.
      if (auto checked = support::check_path(*item.file_path); !checked) return fail(checked.error());
      if (!support::is_regular_file_at(*item.file_path)) return fail("File not found: " + *item.file_path);
    }
    const std::string id = support::new_uuid_v4();
    const fs::path work_dir = state.data_dir / "tasks" / id;
    // The view must be built and used before the swap below frees the buffer it points into.
    std::string_view bytes(reinterpret_cast<const char*>(item.image_bytes.data()), item.image_bytes.size());
    auto source = state::save_source_image(work_dir, item.file_name, bytes);
    if (!source) return fail(source.error());
    // Swapping with an empty vector hands back the buffer's capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(item.image_bytes);  // written: let the memory go now
    if (auto meta = state::write_task_meta(work_dir, item.file_name); !meta) return fail(meta.error());

    // The lambda holds the database lock only for the insert; the lock goes at its return, before
    // the next item's file work and before the dispatch.
    auto task = [&]() -> Result<db::TranslationTask> {
      auto db = state.db->lock();
      if (!db) return fail(db.error());
      const std::string source_text = support::path_to_text(*source);
      const std::string work_text = support::path_to_text(work_dir);
      // A non-batch cloud task records no original path, save mode or output folder.
      if (!batch) {
        return (*db)->create_cloud_task(id, item.file_name, source_text, work_text, item.source_lang,
                                        item.target_lang, item.model_key, token, item.ignore_product);
      }
      return (*db)->create_cloud_batch_task(id, item.file_name, source_text, work_text, item.source_lang,
                                            item.target_lang, item.model_key, token, item.ignore_product,
                                            *item.file_path, *request.save_mode, request.output_dir);
    }();
    if (!task) return fail(task.error());
    tasks.push_back(std::move(*task));
  }
  // Reached only when every item succeeded; it is the run's single dispatch.
  queue::TaskQueue::dispatch_pending(state.queue);
  return tasks;
}

}  // namespace commands
