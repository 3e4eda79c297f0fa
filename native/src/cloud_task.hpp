#pragma once
// A translation task run on the remote service: pay for it with points, submit its image,
// poll until the service is done, refund a failure, and finish a result through the
// completion step shared with the local engine, with a one-layer project document.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cloud_api.hpp"
#include "db.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"

namespace cloud_task {

inline constexpr const char* kProductType = "cloud.image_translate";
inline constexpr const char* kPollTimeoutMessage = "云端任务轮询超时";
inline constexpr const char* kCloudFailedMessage = "云端翻译失败";
inline constexpr const char* kMissingOutputMessage = "云端任务成功但缺少输出";
inline constexpr const char* kMissingImageMessage = "云端任务成功但未返回图片";
// Written beside the result once inpainted.png and project.json are in place: a later run
// of the same task finishes from them instead of paying for the page again.
inline constexpr const char* kCloudResultFileName = ".cloud_result";

// What the cloud flow needs of a claimed cloud task.
struct CloudTaskParams {
  std::string cloud_access_token;  // empty when none is stored
  std::string model_key;           // empty when none is stored
  std::string source_lang;
  std::string target_lang;
  bool ignore_product = true;  // true when none is stored
};

// How polling waits. The service's pollAfterMs is raised to `floor`, capped at `cap`,
// and never sleeps past `limit`; `default_wait` when it gives none.
struct PollSettings {
  std::chrono::milliseconds limit = std::chrono::seconds(1800);
  std::chrono::milliseconds floor{1000};
  std::chrono::milliseconds default_wait{2500};
  std::chrono::milliseconds cap = std::chrono::seconds(60);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
  };
};

// The wait after a record with this pollAfterMs, before the limit is considered.
std::chrono::milliseconds poll_wait(std::optional<std::uint64_t> poll_after_ms, const PollSettings& settings);

using Database = Poisonable<db::TaskDatabase>;

// Status "running" with the percent and stage message (a paused task stays as it is).
Status update_progress(Database& db, const std::string& task_id, int percent, const std::string& stage);

// Polls until the status is "success", "failed" or "canceled"; one failed poll ends it.
Result<cloud_api::CloudTaskResponse> poll_until_terminal(const std::string& token,
                                                         const std::string& cloud_task_id,
                                                         const PollSettings& settings = {});

// Writes the project document for the PNG result: one page of the image's size holding
// the image as its only, locked layer. Keys in byte order, two-space indentation, no
// line break at the end; the file is replaced whole.
Status build_cloud_project_json(const std::string& file_name, const std::filesystem::path& image_path,
                                const std::filesystem::path& project_path);

// One run of the flow, start to end. Any failure text comes back with the token masked.
Status run_cloud_translation_task(const std::shared_ptr<Database>& db, const std::string& task_id,
                                  const std::filesystem::path& work_dir,
                                  const std::filesystem::path& source_path, const std::string& file_name,
                                  const CloudTaskParams& params, const PollSettings& settings = {});

class LiveRuns;

// The entry of a task thread. At most one run per task is live: a claim of a task whose
// run still goes on starts nothing remote; it waits for that run and, when the task is
// still "running" after it, applies the run's outcome (completes from its files or
// answers its failure). A run records its own failure and leaves the registry in one
// step, so a retry never attaches to a finished run; it then answers success.
Status run_claimed_cloud_task(LiveRuns& live_runs, const std::shared_ptr<Database>& db,
                              const std::string& task_id, const std::filesystem::path& work_dir,
                              const std::filesystem::path& source_path, const std::string& file_name,
                              const CloudTaskParams& params, const PollSettings& settings = {});

// The cloud runs going on now, by task id. Pausing stops nothing remote (the service has
// no way to cancel, and stopping would throw away a paid result), so a run lives on
// after a pause and a resumed task must not start a second one beside it.
class LiveRuns {
 public:
  LiveRuns();
  bool is_live(const std::string& task_id) const;

 private:
  struct Runs;
  std::shared_ptr<Runs> runs_;
  friend Status run_claimed_cloud_task(LiveRuns&, const std::shared_ptr<Database>&, const std::string&,
                                       const std::filesystem::path&, const std::filesystem::path&,
                                       const std::string&, const CloudTaskParams&, const PollSettings&);
};

}  // namespace cloud_task
