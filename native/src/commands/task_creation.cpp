#include "commands/task_creation.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "queue.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace fs = std::filesystem;

namespace commands {

namespace {

// The insert alone holds the database lock: it is let go before the queue is asked to
// dispatch, because the queue takes it itself.
Result<db::TranslationTask> insert_and_dispatch(const state::AppState& state, const std::string& id,
                                                const std::string& file_name,
                                                const fs::path& source_path, const fs::path& work_dir,
                                                const std::string& source_lang,
                                                const std::string& target_lang) {
  Result<db::TranslationTask> task = [&]() -> Result<db::TranslationTask> {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    return (*db)->create_task_internal(id, file_name, support::path_to_text(source_path),
                                       support::path_to_text(work_dir), source_lang, target_lang,
                                       std::nullopt, std::nullopt, std::nullopt, false);
  }();
  if (task) queue::TaskQueue::dispatch_pending(state.queue);
  return task;
}

}  // namespace

Result<db::TranslationTask> create_translation_task(const state::AppState& state,
                                                    const CreateTranslationTaskRequest& request) {
  const std::string id = support::new_uuid_v4();
  const fs::path work_dir = state.data_dir / "tasks" / id;
  std::string_view bytes(reinterpret_cast<const char*>(request.image_bytes.data()),
                         request.image_bytes.size());
  auto source = state::save_source_image(work_dir, request.file_name, bytes);
  if (!source) return fail(source.error());
  if (auto meta = state::write_task_meta(work_dir, request.file_name); !meta) return fail(meta.error());
  return insert_and_dispatch(state, id, request.file_name, *source, work_dir, request.source_lang,
                             request.target_lang);
}

Result<db::TranslationTask> create_translation_task_from_path(
    const state::AppState& state, const CreateTranslationTaskFromPathRequest& request) {
  const std::string id = support::new_uuid_v4();
  const fs::path work_dir = state.data_dir / "tasks" / id;
  auto copied = state::copy_source_image_from_path(work_dir, fs::path(request.file_path));
  if (!copied) return fail(copied.error());
  const auto& [source, file_name] = *copied;
  if (auto meta = state::write_task_meta(work_dir, file_name); !meta) return fail(meta.error());
  return insert_and_dispatch(state, id, file_name, source, work_dir, request.source_lang,
                             request.target_lang);
}

}  // namespace commands
