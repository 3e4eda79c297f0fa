#pragma once
// A mutex around a value that remembers an abnormal end of a holder: a guard destroyed
// while an exception unwinds through it poisons the mutex for good, and every later
// lock() answers the poisoned-lock message instead of handing out a value that may be
// half-changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "support/result.hpp"

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) return fail(kPoisonedLockMessage);
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Marks the mutex as if a holder had ended abnormally (tests of the poisoned path).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};
