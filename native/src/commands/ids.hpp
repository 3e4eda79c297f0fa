#pragma once
// Identifiers of new tasks and projects.
#include <string>

namespace commands {

// A random version-4 UUID as 36 lower-case characters with hyphens.
std::string new_uuid();

}  // namespace commands
