#pragma once
// Creating one local translation task: a new id and work directory tasks/<id> in the data
// directory, the image there as source.<ext> beside task.meta.json, the task stored as
// "queued", then one dispatch of the queue. A failure part way undoes nothing.
#include <vector>

#include "commands/requests.hpp"
#include "db.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// From image bytes the UI holds; the file name is recorded exactly as sent.
Result<db::TranslationTask> create_translation_task(const state::AppState& state,
                                                    const CreateTranslationTaskRequest& request);

// From an image file on disk; the file's own name is recorded. A path that names no
// readable file creates nothing.
Result<db::TranslationTask> create_translation_task_from_path(
    const state::AppState& state, const CreateTranslationTaskFromPathRequest& request);

// One cloud task per item: single mode without a save mode, batch mode (each item's
// original file recorded for the export) with one. The request is checked whole before
// any file is written; each item's token is trimmed and must not be blank. The queue is
// dispatched once, after the last insert, and only on success; a failure part way keeps
// the tasks made before it, queued.
Result<std::vector<db::TranslationTask>> create_cloud_translation_tasks(
    const state::AppState& state, CreateCloudTranslationTasksRequest request);
inline constexpr const char* kNoFilesSelectedMessage = "No files selected";
inline constexpr const char* kOutputDirRequiredMessage = "Output directory is required";
// The one save mode the commands themselves understand: it needs an existing output folder.
inline constexpr const char* kCustomDirSaveMode = "custom_dir";

// One local batch task per distinct path (texts equal byte for byte), in the order the
// paths first occur, each recording its path, save mode and output folder; then one
// dispatch. A failure stops at that path: the earlier tasks stay queued and nothing is
// dispatched.
Result<std::vector<db::TranslationTask>> create_batch_translation_tasks(
    const state::AppState& state, const CreateBatchTranslationRequest& request);

}  // namespace commands
