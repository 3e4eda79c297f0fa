/*
 * Starts named POSIX threads whose bodies run under run_guarded, and wraps each handle in a
 * movable Thread that detaches a thread it still holds instead of leaving it joinable.
 * spawn_thread puts the name and body on the heap and hands ownership to thread_main on the new
 * thread.
 */
#include "support/threads.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "support/os_error.hpp"

namespace support {

namespace {

struct StartPackage {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  // Takes ownership of the package that spawn_thread released, so it is freed when thread_main
  // returns.
  std::unique_ptr<StartPackage> package(static_cast<StartPackage*>(raw));
  // Named here, before the body runs, so the body and its reports already see the name.
  std::string os_name = package->name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  run_guarded(package->name, package->body);
  return nullptr;
}

}  // namespace

void run_guarded(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "memory allocation failed in thread '%s'\n", name.c_str());
    std::abort();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "thread '%s' ended abnormally: %s\n", name.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' ended abnormally: unknown failure\n", name.c_str());
  }
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread this object held is detached, not joined, so assignment never blocks.
    if (joinable_) pthread_detach(handle_);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) pthread_detach(handle_);
}

void Thread::join() {
  if (joinable_) {
    pthread_join(handle_, nullptr);
    joinable_ = false;
  }
}

void Thread::detach() {
  if (joinable_) {
    pthread_detach(handle_);
    joinable_ = false;
  }
}

Result<Thread> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(os_error_text(rc));
    }
  }
  auto package = std::make_unique<StartPackage>(StartPackage{name, std::move(body)});
  Thread thread;
  // If pthread_create fails, the package is still owned here and is freed on return. On success it
  // is released to thread_main, which deletes it.
  int rc = pthread_create(&thread.handle_, &attr, thread_main, package.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  package.release();
  thread.joinable_ = true;
  return thread;
}

Status spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size) {
  auto thread = spawn_thread(std::move(name), std::move(body), stack_size);
  if (!thread) return fail(thread.error());
  thread->detach();
  return {};
}

}  // namespace support
