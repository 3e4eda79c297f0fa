#pragma once
// Every thread of ours starts here: the body runs under a guard that catches anything
// thrown, writes one line naming the thread to standard error and ends the thread; the
// process goes on.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "support/result.hpp"

namespace support {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // detaches a thread that was neither joined nor detached

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend Result<Thread> spawn_thread(std::string name, std::function<void()> body,
                                     std::size_t stack_size);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (the first 15 bytes reach the OS).
// stack_size 0 keeps the system default. Fails with the OS error text.
Result<Thread> spawn_thread(std::string name, std::function<void()> body,
                            std::size_t stack_size = 0);

// Starts a detached thread; the same guard applies.
Status spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size = 0);

// The guard used by spawn_thread, for bodies run on threads that we do not create.
void run_guarded(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace support
