/*
 * Keeps the process-wide list of backends, looked up by name. Registration and lookup both hold
 * the registry mutex, and the first backend registered under a name is the one kept.
 */
#include "shell/backend.hpp"

#include <mutex>
#include <deque>

namespace shell {

namespace {

struct Registry {
  std::mutex mutex;
  // A deque's push_back leaves references to earlier elements valid, where a vector could
  // reallocate them.
  std::deque<Backend> backends;  // pointers handed out stay valid
};

Registry& registry() {
  // Leaking it keeps the registry usable even while statics are being destroyed.
  static Registry* instance = new Registry();  // never destroyed: see process_end
  return *instance;
}

}  // namespace

void register_backend(const Backend& backend) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& known : r.backends) {
    // A later backend with a taken name is dropped without notice.
    if (known.name == backend.name) return;
  }
  r.backends.push_back(backend);
}

const Backend* find_backend(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& known : r.backends) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

}  // namespace shell
