#include "cloud_task.hpp"

#include <spng.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "output.hpp"
#include "pipeline.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace cloud_task {

namespace {

constexpr const char* kResultImageName = "inpainted.png";
constexpr const char* kProjectName = "project.json";

bool is_final(const std::string& status) {
  return status == "success" || status == "failed" || status == "canceled";
}

// The pixel size of a PNG file, decoded completely so that damaged pixel data behind a
// readable header fails too; one row in memory at a time.
Result<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail(support::last_os_error_text());
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return fail(spng_strerror(SPNG_EMEM));
  int rc = spng_set_png_file(ctx.get(), file.get());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  std::size_t image_size = 0;
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &image_size);
  if (rc == 0) rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE);
  if (rc != 0) return fail(spng_strerror(rc));
  std::vector<unsigned char> row(image_size / ihdr.height);
  do {
    rc = spng_decode_row(ctx.get(), row.data(), row.size());
  } while (rc == 0);
  if (rc != SPNG_EOI) return fail(spng_strerror(rc));
  return std::pair{ihdr.width, ihdr.height};
}

json project_document(const std::string& file_name, const std::string& image_url, std::uint32_t width,
                      std::uint32_t height) {
  // nlohmann::json keeps object keys in byte order, which is the order the document
  // is printed in.
  json image = {
      {"draggable", false}, {"editable", true},  {"height", height},     {"hittable", true},
      {"id", "base-image"}, {"locked", true},    {"name", file_name},    {"tag", "Image"},
      {"url", image_url},   {"width", width},    {"x", 0},               {"y", 0},
  };
  json page = {
      {"children", json::array({image})},
      {"editable", false},
      {"fill", "transparent"},
      {"height", height},
      {"hitChildren", true},
      {"id", "editor-page"},
      {"tag", "Frame"},
      {"width", width},
      {"x", 0},
      {"y", 0},
  };
  json settings = {
      {"backgroundColor", "transparent"}, {"backgroundImageUrl", ""}, {"backgroundType", "color"},
      {"clipContent", true},              {"height", height},         {"showRulers", false},
      {"width", width},
  };
  return {
      {"canvas", page}, {"document", settings}, {"fileName", file_name}, {"sourceImageUrl", image_url},
      {"version", 1},
  };
}

Status store_cloud_task_id(Database& db, const std::string& task_id, const std::string& cloud_task_id) {
  auto store = db.lock();
  if (!store) return fail(store.error());
  return (*store)->set_cloud_task_id(task_id, cloud_task_id);
}

void refund_unless(bool skip, const std::string& token, const std::string& task_id) {
  // A failed refund changes nothing: the run ends with the failure that caused it.
  if (!skip) (void)cloud_api::refund_cloud_task_points(token, task_id);
}

Status run_flow(const std::shared_ptr<Database>& db, const std::string& task_id, const fs::path& work_dir,
                const fs::path& source_path, const std::string& file_name, const CloudTaskParams& params,
                const PollSettings& settings) {
  const std::string& token = params.cloud_access_token;
  const fs::path inpainted = work_dir / kResultImageName;
  const fs::path project = work_dir / kProjectName;
  const fs::path result_marker = work_dir / kCloudResultFileName;

  // A result that an earlier run paid for and downloaded, but could not record because
  // the task was paused at that moment, is finished from its files.
  if (support::is_regular_file_at(result_marker) && support::is_regular_file_at(inpainted) &&
      support::is_regular_file_at(project)) {
    if (auto written = update_progress(*db, task_id, 85, "正在下载翻译结果…"); !written) return written;
    return pipeline::complete_translation_task(db, task_id, inpainted, project);
  }

  // The result is finished by rendering its cover: a run that could not render it would
  // pay for a page the user never gets, and every retry would pay again.
  if (auto renderable = output::check_export_renderer(); !renderable) return renderable;

  if (auto written = update_progress(*db, task_id, 5, "正在扣除积分…"); !written) return written;
  auto debit = cloud_api::debit_cloud_task_points(token, task_id, kProductType, params.model_key);
  if (!debit) return fail(std::move(debit.error()));
  const bool skip = debit->cost <= 0 && debit->skipped;

  if (auto written = update_progress(*db, task_id, 15, "正在提交云端任务…"); !written) return written;
  const json input = {
      {"ignore_product", params.ignore_product}, {"model_key", params.model_key},
      {"output_dir", support::path_to_text(work_dir)}, {"source_lang", params.source_lang},
      {"target_lang", params.target_lang},
  };
  auto created = cloud_api::create_task_multipart(token, kProductType, task_id, input, source_path);
  if (!created) {
    refund_unless(skip, token, task_id);
    return fail(std::move(created.error()));
  }
  if (auto stored = store_cloud_task_id(*db, task_id, created->id); !stored) return stored;

  if (auto written = update_progress(*db, task_id, 25, "云端处理中…"); !written) return written;
  auto final_record = poll_until_terminal(token, created->id, settings);
  if (!final_record) return fail(std::move(final_record.error()));
  if (final_record->status != "success") {
    refund_unless(skip, token, task_id);
    return fail(final_record->error_message.value_or(kCloudFailedMessage));
  }
  if (!final_record->output) return fail(kMissingOutputMessage);
  auto url = cloud_api::extract_primary_image_url(*final_record->output);
  if (!url) return fail(kMissingImageMessage);

  if (auto written = update_progress(*db, task_id, 85, "正在下载翻译结果…"); !written) return written;
  if (auto downloaded = cloud_api::download_url_to_file(*url, inpainted); !downloaded) return downloaded;
  if (auto built = build_cloud_project_json(file_name, inpainted, project); !built) return built;
  // Without the marker a later run simply pays again, so its own failure is no failure.
  (void)support::write_file_status(result_marker, created->id);
  return pipeline::complete_translation_task(db, task_id, inpainted, project);
}

// One live run of a task: who waits for it learns its outcome.
struct LiveRun {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  Status outcome;
};

}  // namespace

struct LiveRuns::Runs {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LiveRun>> by_task;
};

LiveRuns::LiveRuns() : runs_(std::make_shared<Runs>()) {}

bool LiveRuns::is_live(const std::string& task_id) const {
  std::lock_guard lock(runs_->mutex);
  return runs_->by_task.contains(task_id);
}

std::chrono::milliseconds poll_wait(std::optional<std::uint64_t> poll_after_ms, const PollSettings& settings) {
  if (!poll_after_ms) return settings.default_wait;
  // In u64 throughout: a service may send any value up to 2^64 - 1.
  const auto floor = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.floor.count(), 0));
  const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.cap.count(), 0));
  std::uint64_t wait = std::min(std::max(*poll_after_ms, floor), std::max(cap, floor));
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait));
}

Status update_progress(Database& db, const std::string& task_id, int percent, const std::string& stage) {
  auto store = db.lock();
  if (!store) return fail(store.error());
  return (*store)->update_task_progress(task_id, db::TaskStatus::Running, percent, stage);
}

Result<cloud_api::CloudTaskResponse> poll_until_terminal(const std::string& token,
                                                         const std::string& cloud_task_id,
                                                         const PollSettings& settings) {
  using std::chrono::milliseconds;
  const auto start = settings.now();
  for (;;) {
    if (settings.now() - start > settings.limit) return fail(kPollTimeoutMessage);
    auto record = cloud_api::get_cloud_task(token, cloud_task_id);
    if (!record) return fail(std::move(record.error()));
    if (is_final(record->status)) return record;
    // Never sleep far past the limit: just past it, so the next check ends the run.
    auto left = std::chrono::duration_cast<milliseconds>(settings.limit - (settings.now() - start));
    milliseconds wait = std::min(poll_wait(record->poll_after_ms, settings),
                                 std::max(left, milliseconds(0)) + milliseconds(1));
    settings.sleep(wait);
  }
}

Status build_cloud_project_json(const std::string& file_name, const fs::path& image_path,
                                const fs::path& project_path) {
  auto size = png_size(image_path);
  if (!size) return fail(std::move(size.error()));
  json document = project_document(file_name, support::path_to_text(image_path), size->first, size->second);
  return support::replace_file(project_path, document.dump(2, ' ', false, json::error_handler_t::replace));
}

Status run_cloud_translation_task(const std::shared_ptr<Database>& db, const std::string& task_id,
                                  const fs::path& work_dir, const fs::path& source_path,
                                  const std::string& file_name, const CloudTaskParams& params,
                                  const PollSettings& settings) {
  auto result = run_flow(db, task_id, work_dir, source_path, file_name, params, settings);
  if (!result) return fail(pipeline::redact_secrets(std::move(result.error()), {params.cloud_access_token}));
  return result;
}

Status run_claimed_cloud_task(LiveRuns& live_runs, const std::shared_ptr<Database>& db,
                              const std::string& task_id, const fs::path& work_dir,
                              const fs::path& source_path, const std::string& file_name,
                              const CloudTaskParams& params, const PollSettings& settings) {
  LiveRuns::Runs& runs = *live_runs.runs_;
  std::shared_ptr<LiveRun> live;
  bool owner = false;
  {
    std::lock_guard lock(runs.mutex);
    auto& slot = runs.by_task[task_id];
    if (!slot) {
      slot = std::make_shared<LiveRun>();
      owner = true;
    }
    live = slot;
  }

  if (!owner) {
    // Nothing remote starts again: the live run's result is this claim's result.
    Status outcome;
    {
      std::unique_lock lock(live->mutex);
      live->done_changed.wait(lock, [&] { return live->done; });
      outcome = live->outcome;
    }
    {
      auto store = db->lock();
      if (!store) return fail(store.error());
      auto task = (*store)->get_task(task_id);
      if (!task) return fail(std::move(task.error()));
      if (!*task || (*task)->status != db::TaskStatus::Running) return {};
    }
    if (!outcome) return outcome;
    return pipeline::complete_translation_task(db, task_id, work_dir / kResultImageName,
                                               work_dir / kProjectName);
  }

  // However the run ends, even by an exception, it leaves the registry and wakes those
  // who wait for it; a failure is recorded in the same step, so a retry that comes after
  // it starts afresh and never meets this run.
  struct Leave {
    LiveRuns::Runs& runs;
    const std::shared_ptr<Database>& db;
    const std::string& task_id;
    std::shared_ptr<LiveRun> live;
    Status outcome = fail("cloud run ended abnormally");
    ~Leave() {
      {
        std::lock_guard lock(runs.mutex);
        if (!outcome) {
          if (auto store = db->lock()) (void)(*store)->mark_task_failed(task_id, outcome.error());
        }
        {
          std::lock_guard done_lock(live->mutex);
          live->done = true;
          live->outcome = outcome;
        }
        runs.by_task.erase(task_id);
      }
      live->done_changed.notify_all();
    }
  } leave{runs, db, task_id, live};
  leave.outcome = run_cloud_translation_task(db, task_id, work_dir, source_path, file_name, params, settings);
  return {};
}

}  // namespace cloud_task
