// Lines a child writes on its standard output: the pipeline's progress lines and a
// service's start-up line. A line gives an event or none (an error text); never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline.hpp"
#include "python_services.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)pipeline::parse_progress_event(line);
  (void)python_services::parse_service_ready_event(line);
  return 0;
}
