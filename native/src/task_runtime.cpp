/*
 * Keeps, for each task id, the slot of its current pipeline run and the child processes its runs
 * started, so a newer run or a kill can withdraw an older run and stop its child. track installs a
 * slot and withdraws the one it replaces. start_child spawns under the slot lock and lists the
 * child in live_. A PipelineChild leaves live_ through child_reaped, which wakes retire_children.
 * The registry lock is never held while a slot lock is taken, and a slot lock comes before
 * live_mutex_.
 */
#include "task_runtime.hpp"

#include <algorithm>
#include <utility>

namespace task_runtime {

// ---------------------------------------------------------------------------------------
// PipelineChild

PipelineChild::PipelineChild(std::shared_ptr<PipelineRuntime> runtime, std::string task_id,
                             std::shared_ptr<const std::atomic<bool>> withdrawn, process_command::Child child)
    : runtime_(std::move(runtime)),
      task_id_(std::move(task_id)),
      withdrawn_(std::move(withdrawn)),
      child_(std::move(child)) {}

PipelineChild::~PipelineChild() { forget(); }

// Only a successful wait unlists the child; after a failed wait it stays listed until the object
// is destroyed.
Result<int> PipelineChild::wait() {
  auto status = child_.wait();
  if (status) forget();
  return status;
}

void PipelineChild::forget() {
  // forget acts once, whether reached from wait or from the destructor, so child_reaped sees each
  // child at most once.
  if (forgotten_) return;
  forgotten_ = true;
  runtime_->child_reaped(this);
}

// ---------------------------------------------------------------------------------------
// PipelineRuntime

std::shared_ptr<PipelineRuntime> PipelineRuntime::create() {
  return std::shared_ptr<PipelineRuntime>(new PipelineRuntime());
}

std::shared_ptr<PipelineSlot> PipelineRuntime::track(const std::string& task_id) {
  auto slot = std::make_shared<PipelineSlot>();
  std::shared_ptr<PipelineSlot> earlier;
  {
    auto entries = entries_.lock();
    // With a poisoned registry the slot is handed back unregistered, so kill and untrack cannot
    // find it.
    if (!entries) return slot;
    auto& entry = (**entries)[task_id];
    earlier = std::exchange(entry, slot);
  }
  // The registry lock is released before a slot lock is taken. The earlier run's child,
  // if it has one, is left to the new run, which retires it before starting its own.
  if (earlier) {
    // Holding the earlier slot's lock means that a start_child already under way finishes storing
    // its child before the withdrawal is set.
    auto guard = earlier->child_.lock();  // excludes a start in progress
    earlier->withdrawn_->store(true);
  }
  return slot;
}

void PipelineRuntime::untrack(const std::string& task_id, const std::shared_ptr<PipelineSlot>& slot) {
  auto entries = entries_.lock();
  if (!entries) return;
  auto it = (*entries)->find(task_id);
  if (it != (*entries)->end() && it->second == slot) (*entries)->erase(it);
}

void PipelineRuntime::let_go(const std::string& task_id, const std::shared_ptr<PipelineSlot>& slot) {
  {
    auto guard = slot->child_.lock();
    slot->withdrawn_->store(true);
  }
  untrack(task_id, slot);
}

bool PipelineRuntime::kill(const std::string& task_id) {
  std::shared_ptr<PipelineSlot> slot;
  {
    auto entries = entries_.lock();
    if (!entries) return false;
    auto it = (*entries)->find(task_id);
    if (it == (*entries)->end()) return false;
    slot = std::move(it->second);
    (*entries)->erase(it);
  }
  auto stored = slot->child_.lock();
  slot->withdrawn_->store(true);
  // Answers true only when a stored child was found and its kill succeeded; the slot is withdrawn
  // and unregistered either way.
  if (!stored || !**stored) return false;
  return (**stored)->kill().has_value();
}

void PipelineRuntime::retire_children(const std::string& task_id) {
  std::unique_lock lock(live_mutex_);
  // Kills every withdrawn child of the task on each pass, then sleeps until child_reaped reports a
  // change. It returns only when no withdrawn child of the task is listed, so each such child must
  // eventually be waited on or destroyed.
  for (;;) {
    bool waiting = false;
    if (auto it = live_.find(task_id); it != live_.end()) {
      for (PipelineChild* child : it->second) {
        if (!child->withdrawn()) continue;
        (void)child->kill();
        waiting = true;
      }
    }
    if (!waiting) return;
    live_changed_.wait(lock);
  }
}

Result<PipelineRuntime::Started> PipelineRuntime::start_child(const std::shared_ptr<PipelineSlot>& slot,
                                                              const std::string& task_id,
                                                              const process_command::Command& command) {
  // The start happens under the slot lock: a kill or a newer run either comes first and
  // nothing is started, or comes after and finds the child stored and listed.
  auto stored = slot->child_.lock();
  if (!stored) return fail(stored.error());
  // A slot that is already withdrawn starts nothing and answers Started{} with no child.
  if (!slot->stands()) return Started{};
  auto spawned = process_command::spawn(command);
  if (!spawned) return fail(spawned.error());
  std::shared_ptr<PipelineChild> child(
      new PipelineChild(shared_from_this(), task_id, slot->withdrawn_, std::move(*spawned)));
  {
    std::lock_guard lock(live_mutex_);
    // The child is listed in live_ before it is stored in the slot, and both happen while the slot
    // lock is still held.
    live_[task_id].push_back(child.get());
  }
  **stored = child;
  return Started{StartOutcome::Started, std::move(child)};
}

std::size_t PipelineRuntime::live_children() {
  std::lock_guard lock(live_mutex_);
  std::size_t count = 0;
  for (const auto& [task, children] : live_) count += children.size();
  return count;
}

void PipelineRuntime::child_reaped(PipelineChild* child) {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(child->task_id());
  if (it == live_.end()) return;
  std::erase(it->second, child);
  if (it->second.empty()) live_.erase(it);
  live_changed_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Closing

namespace {
std::atomic<bool> closing{false};
}  // namespace

void begin_closing() { closing.store(true); }

bool is_closing() { return closing.load(); }

// ---------------------------------------------------------------------------------------
// Threads

namespace {

std::mutex starter_mutex;
ThreadStarter& starter_override() {
  static ThreadStarter starter;
  return starter;
}

}  // namespace

Result<support::Thread> start_engine_thread(std::string name, std::function<void()> body) {
  ThreadStarter starter;
  {
    std::lock_guard lock(starter_mutex);
    // The override is copied under the mutex and called after the mutex is released, so a starter
    // may itself call set_thread_starter_for_tests without deadlocking.
    starter = starter_override();
  }
  if (starter) return starter(std::move(name), std::move(body));
  return support::spawn_thread(std::move(name), std::move(body));
}

void set_thread_starter_for_tests(ThreadStarter starter) {
  std::lock_guard lock(starter_mutex);
  starter_override() = std::move(starter);
}

}  // namespace task_runtime
