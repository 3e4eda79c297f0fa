#pragma once
// The process environment, read and written only here, under one process-wide
// reader/writer lock. Values set by the application live in an overlay on top of the
// environment the process started with: the C library's environment is never changed
// once threads exist, because libraries read it on their own threads without any lock.
// Every read of ours and every child's environment see the overlay.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace env {

// The variable's raw bytes (overlay first, then the inherited environment).
std::optional<std::string> get_raw(const std::string& name);
// The variable when it is present and valid UTF-8 text; absent otherwise.
std::optional<std::string> get(const std::string& name);
// Sets a variable for us and for every child started afterwards. Names or values with
// a NUL byte, and names with '=', cannot live in an environment and are ignored.
void set(const std::string& name, const std::string& value);
// The environment a child starts from: the inherited one with the overlay applied.
std::map<std::string, std::string> snapshot();
// "NAME=value" entries for exec, with `overrides` applied on top of snapshot().
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

// Forgets everything set through set(); for tests that reuse one process.
void reset_overlay_for_tests();

}  // namespace env
