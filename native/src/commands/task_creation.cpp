#include "commands/task_creation.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "queue.hpp"
#include "security_scope.hpp"
#include "support/file_io.hpp"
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

Result<std::vector<db::TranslationTask>> create_cloud_translation_tasks(
    const state::AppState& state, CreateCloudTranslationTasksRequest request) {
  if (request.items.empty()) return fail("No images selected");
  const bool batch = request.save_mode.has_value();
  if (batch) {
    if (*request.save_mode == "custom_dir") {
      if (!request.output_dir) return fail("Output directory is required");
      if (auto usable = security_scope::with_access(fs::path(*request.output_dir)); !usable) {
        return fail(usable.error());
      }
    }
    for (const auto& item : request.items) {
      if (!item.file_path) return fail("Batch cloud tasks require original file paths");
    }
  }

  std::vector<db::TranslationTask> tasks;
  for (auto& item : request.items) {
    const std::string token(support::trim(item.access_token));
    if (token.empty()) return fail("请先登录云端账号");
    if (batch) {
      if (auto checked = support::check_path(*item.file_path); !checked) return fail(checked.error());
      if (!support::is_regular_file_at(*item.file_path)) return fail("File not found: " + *item.file_path);
    }
    const std::string id = support::new_uuid_v4();
    const fs::path work_dir = state.data_dir / "tasks" / id;
    std::string_view bytes(reinterpret_cast<const char*>(item.image_bytes.data()), item.image_bytes.size());
    auto source = state::save_source_image(work_dir, item.file_name, bytes);
    if (!source) return fail(source.error());
    std::vector<std::uint8_t>().swap(item.image_bytes);  // written: let the memory go now
    if (auto meta = state::write_task_meta(work_dir, item.file_name); !meta) return fail(meta.error());

    auto task = [&]() -> Result<db::TranslationTask> {
      auto db = state.db->lock();
      if (!db) return fail(db.error());
      const std::string source_text = support::path_to_text(*source);
      const std::string work_text = support::path_to_text(work_dir);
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
  queue::TaskQueue::dispatch_pending(state.queue);
  return tasks;
}

}  // namespace commands
