/*
 * Turns the remote service's runtime configuration list into entries and looks up one value in it.
 * The parse records repeated keys alongside the value: a repeat of one of the five known keys
 * directly in a list entry refuses the whole list, and every element then goes through the same
 * five-field record reader. The lookup scans entries in list order.
 */
#include "runtime/env_config.hpp"

#include <array>

#include "support/json_read.hpp"
#include "support/text.hpp"

namespace runtime::env_config {

namespace {

using json_read::Field;
using json_read::into;

constexpr std::array<Field<RuntimeEnvConfigEntry>, 5> kFields{{
    {"scopeType", true, into<&RuntimeEnvConfigEntry::scope_type, json_read::read_string>},
    {"scopeRef", true, into<&RuntimeEnvConfigEntry::scope_ref, json_read::read_string>},
    {"envKey", true, into<&RuntimeEnvConfigEntry::env_key, json_read::read_string>},
    {"valueTemplate", true, into<&RuntimeEnvConfigEntry::value_template, json_read::read_string>},
    {"enabled", true, into<&RuntimeEnvConfigEntry::enabled, json_read::read_bool>},
}};

bool is_field(std::string_view key) {
  for (const auto& field : kFields) {
    if (field.key == key) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<RuntimeEnvConfigEntry>> parse_runtime_env_configs(std::string_view body) {
  auto parsed = json_read::parse_outside(body);
  if (!parsed) return fail(parsed.error());
  // The parse keeps the last of a repeated key; a list that names one field twice is
  // ambiguous about which address it means, so it is refused as a whole.
  for (const auto& repeated : parsed->duplicates) {
    // Only a pointer with a single segment, such as "/3", names an object directly in the list;
    // "/3/x", an empty pointer, or an unknown key is left to the parse's last-wins rule.
    if (!repeated.pointer.empty() && repeated.pointer.find('/', 1) == std::string::npos &&
        is_field(repeated.key)) {
      return fail(json_read::duplicate_field(repeated.key));
    }
  }
  return json_read::read_sequence(parsed->value, [](const nlohmann::json& entry) {
    return json_read::read_record(entry, "RuntimeEnvConfigEntry", kFields);
  });
}

std::optional<std::string> find_config_value(const std::vector<RuntimeEnvConfigEntry>& entries,
                                             std::string_view key) {
  // The first matching entry decides, so a later duplicate entry for the same key is never
  // consulted.
  for (const auto& entry : entries) {
    if (!entry.enabled || entry.scope_type != kScopeType || entry.scope_ref != kScopeRef ||
        entry.env_key != key) {
      continue;
    }
    std::string_view value = support::trim(entry.value_template);
    // A blank value answers none at once instead of falling through to a later matching entry.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace runtime::env_config
