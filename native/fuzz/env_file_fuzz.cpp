// A development .env file's text. Its lines set environment values; a line the reader
// cannot use is skipped, and nothing it holds may crash the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state.hpp"
#include "support/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input starts from the same environment: a key set by an earlier input would
  // make the reader pass over the same key here.
  env::reset_overlay_for_tests();
  state::load_env_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
