#include "queue.hpp"

#include <utility>

#include "pipeline.hpp"
#include "python_services.hpp"
#include "state.hpp"
#include "support/text.hpp"

namespace queue {

TaskJob make_task_job(const db::TranslationTask& task) {
  TaskJob job;
  job.task_id = task.id;
  job.work_dir = task.work_dir;
  job.source_path = task.source_path;
  job.file_name = task.file_name;
  job.source_lang = task.source_lang;
  job.target_lang = task.target_lang;
  if (task.engine_mode == "cloud") {
    job.cloud = CloudTaskParams{
        .cloud_access_token = task.cloud_access_token.value_or(""),
        .model_key = task.model_key.value_or(""),
        .source_lang = task.source_lang,
        .target_lang = task.target_lang,
        .ignore_product = task.ignore_product.value_or(true),
    };
  }
  return job;
}

TaskQueue::TaskQueue(shell::AppHandle app_handle, std::shared_ptr<Poisonable<db::TaskDatabase>> database,
                     std::shared_ptr<python_services::PythonServiceManager> services,
                     std::shared_ptr<task_runtime::PipelineRuntime> registry)
    : app(std::move(app_handle)),
      db(std::move(database)),
      python_services(std::move(services)),
      pipelines(std::move(registry)) {}

std::vector<TaskJob> TaskQueue::claim_waiting_tasks() {
  std::vector<TaskJob> jobs;
  // Each pass takes the database lock once per call; the claim itself makes the task
  // active, so the next pass counts it.
  for (;;) {
    std::int32_t limit = kFallbackConcurrencyLimit;
    {
      auto store = db->lock();
      if (!store) break;
      if (auto configured = (*store)->get_max_concurrent_tasks()) limit = *configured;
    }
    std::int32_t active = 0;
    {
      auto store = db->lock();
      if (!store) break;
      auto counted = (*store)->count_running_tasks();
      if (!counted) break;
      active = *counted;
    }
    if (active >= limit) break;

    auto store = db->lock();
    if (!store || task_runtime::is_closing()) break;
    auto claimed = (*store)->claim_next_queued_task();
    if (!claimed || !*claimed) break;
    TaskJob job = make_task_job(**claimed);
    // Registered while the claim is still invisible to anyone else: a pause that sees
    // this task running also finds this run's slot, and a later claim of the same task
    // supersedes this one.
    if (!job.cloud) job.slot = pipelines->track(job.task_id);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

void TaskQueue::dispatch_pending(const std::shared_ptr<TaskQueue>& queue) {
  std::vector<TaskJob> jobs;
  {
    auto dispatching = queue->dispatch_lock_.lock();
    if (!dispatching) return;
    jobs = queue->claim_waiting_tasks();
  }

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].queue = queue;
    auto started = task_runtime::start_engine_thread(
        "translate-task", [job = jobs[i]]() mutable { run_task_job(std::move(job)); });
    if (started) {
      started->detach();
      continue;
    }
    // Nothing will run this task or the ones claimed after it: give them back as
    // failures instead of leaving them active for ever.
    for (std::size_t j = i; j < jobs.size(); ++j) {
      if (jobs[j].slot) queue->pipelines->untrack(jobs[j].task_id, jobs[j].slot);
      auto store = queue->db->lock();
      if (store && !task_runtime::is_closing()) (void)(*store)->mark_task_failed(jobs[j].task_id, started.error());
    }
    break;
  }
}

void run_task_job(TaskJob job) {
  TaskQueue& queue = *job.queue;
  Status result;
  if (!job.cloud) {
    auto resume_from = state::read_resume_from(job.work_dir);
    result = pipeline::run_pipeline_task(queue.db, queue.python_services, queue.pipelines, job.task_id,
                                         job.work_dir, job.source_lang, job.target_lang, resume_from,
                                         job.slot);
  } else if (support::is_blank(job.cloud->cloud_access_token)) {
    result = fail(kMissingCloudTokenMessage);
  } else {
    result = fail(kCloudUnavailableMessage);
  }

  // A run whose registration was withdrawn records nothing more: a pause or a newer run
  // took over, or the run already recorded its end from its child's last message and
  // let the child go (the user may have retried the task since).
  bool withdrawn = job.slot && !job.slot->stands();
  if (!result && result.error() != pipeline::kPipelinePausedMarker && !withdrawn) {
    // While the application closes, a failure is most likely the kill of the close
    // itself: the task stays active for the next start.
    auto store = queue.db->lock();
    if (store && !task_runtime::is_closing()) (void)(*store)->mark_task_failed(job.task_id, result.error());
  }
  TaskQueue::dispatch_pending(job.queue);
}

}  // namespace queue
