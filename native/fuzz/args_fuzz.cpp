// The argument and request-record readers: the input is a call's payload as it arrives
// on the transport. Every reader either gives its value or its error text; none may
// crash, whatever the shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/args.hpp"
#include "commands/requests.hpp"
#include "support/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json_read::parse_outside(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const nlohmann::json& value = parsed->value;

  (void)commands::read_create_translation_task_request(value);
  (void)commands::read_create_translation_task_from_path_request(value);
  (void)commands::read_create_batch_translation_request(value);
  (void)commands::read_create_cloud_translation_task_request(value);
  (void)commands::read_create_cloud_translation_tasks_request(value);

  const shell::Payload payload = value;
  const commands::Args args("fuzz_command", payload);
  (void)args.text("taskId");
  (void)args.optional_integer("limit");
  (void)args.optional("request", commands::read_create_batch_translation_request);
  (void)args.required("bytes", json_read::read_bytes);
  (void)args.required("paths", json_read::read_strings);
  (void)args.optional("flag", json_read::read_bool);
  (void)args.optional("count", json_read::read_u32);
  (void)args.optional("offset", json_read::read_i64);
  return 0;
}
