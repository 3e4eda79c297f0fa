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
