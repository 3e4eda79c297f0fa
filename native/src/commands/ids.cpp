/*
 * Formats a random libuuid identifier as lower-case text; the 37-byte buffer holds 36 characters
 * and the terminating null.
 */
#include "commands/ids.hpp"

#include <uuid/uuid.h>

namespace commands {

std::string new_uuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace commands
