// The remote service's runtime configuration list: a body gives a list of entries or an
// error text, and the address lookup over any list it gives answers or not; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/env_config.hpp"
#include "runtime/setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto entries = runtime::env_config::parse_runtime_env_configs(body);
  if (entries) {
    (void)runtime::env_config::find_config_value(*entries, runtime::setup::platform_url_key());
    (void)runtime::env_config::find_config_value(*entries, runtime::setup::kGenericUrlKey);
  }
  return 0;
}
