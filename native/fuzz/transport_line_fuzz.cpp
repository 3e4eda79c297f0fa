// The headless transport: the input is what arrives on standard input, any number of
// lines. Whatever arrives, every line written back must be one whole JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "shell/builder.hpp"
#include "shell/headless.hpp"

namespace {

shell::App make_app() {
  shell::Builder builder;
  builder.invoke_handler([](const shell::AppHandle&, shell::CommandCall& call) {
    if (call.name != "echo") return false;
    if (const auto* value = std::get_if<nlohmann::json>(&call.payload)) {
      call.reply.ok(*value);
    } else {
      call.reply.ok(std::get<shell::Bytes>(call.payload));
    }
    return true;
  });
  return std::move(builder).build(run::inner({}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One application for every input, as one process serves every line; building the
  // context each time would spend the run on start-up.
  static shell::App app = make_app();
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream output;
  if (shell::run_headless(app, input, output) != 0) std::abort();

  std::istringstream written(output.str());
  for (std::string line; std::getline(written, line);) {
    auto reply = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object() || !(reply.contains("id") || reply.contains("event"))) std::abort();
  }
  return 0;
}
