#pragma once
// The WebKitGTK window backend. Only builds with VENDREL_WINDOW include this header.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class App;
}

namespace shell::window {

// Adds the backend "window" to the shell's backends.
void register_backend();

// Runs the application in window "main" until it closes; answers the exit status. The
// caller must have initialised GTK (the backend's availability check does).
int run(App& app);

// The page-side bridge: one frozen internal object, `__vendrel_internals`, holding
// invoke, listen, unlisten and assetUrl; the secret lives only in its closure.
std::string bridge_script(std::string_view secret);

// The local paths a dropped text/uri-list names, in its order: comment lines, addresses
// other than file: ones, files on other machines and paths that are not UTF-8 are left out.
std::vector<std::string> dropped_paths(std::string_view uri_list);

// Decompresses one file of the embedded UI table.
bool brotli_decompress(const std::uint8_t* data, std::size_t size, std::string& out);

}  // namespace shell::window
