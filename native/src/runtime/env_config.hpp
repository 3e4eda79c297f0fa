#pragma once
// The remote service's runtime configuration list, and the lookup of one value in it.
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "support/result.hpp"

namespace runtime::env_config {

inline constexpr const char* kScopeType = "global";
inline constexpr const char* kScopeRef = "translate_runtime_bundle";

struct RuntimeEnvConfigEntry {
  std::string scope_type;      // scopeType
  std::string scope_ref;       // scopeRef
  std::string env_key;         // envKey
  std::string value_template;  // valueTemplate
  bool enabled = false;
};

// A JSON array of entries, all five keys required in each; a repeated key, a missing key
// or a value of the wrong kind (null included) fails the whole list.
Result<std::vector<RuntimeEnvConfigEntry>> parse_runtime_env_configs(std::string_view body);

// The trimmed value of the first enabled "global"/"translate_runtime_bundle" entry with
// this key; none when there is no such entry or its value is blank.
std::optional<std::string> find_config_value(const std::vector<RuntimeEnvConfigEntry>& entries,
                                             std::string_view key);

}  // namespace runtime::env_config
