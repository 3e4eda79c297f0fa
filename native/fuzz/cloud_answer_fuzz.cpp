// Answers of the remote service: task records, debit answers, error bodies and the release
// check. Each reads or refuses; never a crash. A task record's output is walked for its
// image as the flow would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_release.hpp"
#include "cloud_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto task = cloud_api::read_cloud_task_response(body); task && task->output) {
    (void)cloud_api::extract_primary_image_url(*task->output);
  }
  (void)cloud_api::read_cloud_task_debit_response(body);
  (void)cloud_api::read_nest_http_error_body(body);
  if (auto check = app_release::read_app_release_check(body)) (void)check->to_json().dump();
  return 0;
}
