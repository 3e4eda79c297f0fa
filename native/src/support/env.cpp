/*
 * Application-set variables live in a static map guarded by one static reader/writer lock, and
 * reads look there before the inherited C environment. Writes touch only that map. Child
 * environments layer the inherited entries, then the map, then per-call overrides, with later
 * layers winning.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "support/text.hpp"

extern char** environ;

namespace env {

namespace {

std::shared_mutex& env_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> values;
  return values;
}

}  // namespace

std::optional<std::string> get_raw(const std::string& name) {
  std::shared_lock lock(env_lock());
  auto& values = overlay();
  // An overlay value hides an inherited one of the same name.
  if (auto it = values.find(name); it != values.end()) return it->second;
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::optional<std::string> get(const std::string& name) {
  auto value = get_raw(name);
  // Invalid UTF-8 is reported as absent, just like a missing variable.
  if (value && !support::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void set(const std::string& name, const std::string& value) {
  if (name.empty() || support::contains_nul(name) || support::contains_nul(value) ||
      name.find('=') != std::string::npos) {
    return;
  }
  std::unique_lock lock(env_lock());
  overlay()[name] = value;
}

std::map<std::string, std::string> snapshot() {
  std::shared_lock lock(env_lock());
  std::map<std::string, std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Entries with no '=' or an empty name (eq == 0) are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    result.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  // Assigned after the inherited entries, so overlay values replace them.
  for (const auto& [name, value] : overlay()) result[name] = value;
  return result;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  auto values = snapshot();
  for (const auto& [name, value] : overrides) values[name] = value;
  std::vector<std::string> entries;
  entries.reserve(values.size());
  // The entries come out sorted by name because they are built from a std::map.
  for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
  return entries;
}

void reset_overlay_for_tests() {
  std::unique_lock lock(env_lock());
  overlay().clear();
}

}  // namespace env
