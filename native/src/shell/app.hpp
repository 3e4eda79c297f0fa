#pragma once
// The application handle of our shell: cheap to copy, shared by every thread that
// needs the application's folders or its registered state.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "support/result.hpp"

namespace shell {

namespace detail {
struct AppInner {
  std::filesystem::path executable;  // the running executable, links resolved when possible
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
};
}  // namespace detail

class WeakAppHandle;

class AppHandle {
 public:
  AppHandle() : inner_(std::make_shared<detail::AppInner>()) {}
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  // The per-user data directory of the application (platform rules in shell/platform).
  Result<std::filesystem::path> app_data_dir() const;
  // The resource directory of the installed application; fails when it does not exist.
  Result<std::filesystem::path> resource_dir() const;
  // The running executable's path (links resolved when possible).
  const std::filesystem::path& executable() const { return inner_->executable; }

  // Registers a state object; a second registration of the same type is ignored and
  // answers false.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->states.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The registered state of type T, or the shell's error for unregistered state.
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    std::lock_guard lock(inner_->state_mutex);
    auto it = inner_->states.find(std::type_index(typeid(T)));
    if (it == inner_->states.end()) return fail(unregistered_state_message(typeid(T).name()));
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  friend class WeakAppHandle;
  static std::string unregistered_state_message(const char* type_name);
  std::shared_ptr<detail::AppInner> inner_;
};

// A handle that does not keep the application alive, for objects that the application's
// registered state owns: a strong handle there would make the state own itself.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : inner_(app.inner_) {}

  // The application while anything else still holds it; none once it is gone.
  std::optional<AppHandle> lock() const {
    if (auto inner = inner_.lock()) return AppHandle(std::move(inner));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::AppInner> inner_;
};

}  // namespace shell
