/*
 * Implements the key lookup that `required` and `optional` both run first, and the one error
 * wording that wraps every cause they report.
 */
#include "commands/args.hpp"

#include <variant>

namespace commands {

Result<const nlohmann::json*> Args::lookup(std::string_view key) const {
  const auto* json = std::get_if<nlohmann::json>(&payload_);
  if (!json) {
    return fail(error(key, "command " + std::string(command_) + " expected a value for key " +
                               std::string(key) + " but the IPC call used a bytes payload"));
  }
  // A JSON payload that is not an object, such as an array, counts as every key absent, so
  // `required` reports the key missing and `optional` gives no value.
  if (!json->is_object()) return nullptr;
  auto member = json->find(std::string(key));
  if (member == json->end()) return nullptr;
  return &*member;
}

std::string Args::error(std::string_view key, std::string_view cause) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + std::string(cause);
}

}  // namespace commands
