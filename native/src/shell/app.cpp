/*
 * Answers the application handle's folder queries through the platform layer, and builds the error
 * text for state asked for before anyone registered it.
 */
#include "shell/app.hpp"

#include "shell/platform.hpp"

namespace shell {

Result<std::filesystem::path> AppHandle::app_data_dir() const { return platform::data_dir(); }

Result<std::filesystem::path> AppHandle::resource_dir() const {
  if (auto dir = platform::resources_dir_for(inner_->executable)) return *dir;
  return fail("unknown path: no resource directory beside the executable");
}

// The header's state<T>() passes typeid(T).name(), whose spelling the compiler chooses.
std::string AppHandle::unregistered_state_message(const char* type_name) {
  return std::string("state not managed: ") + type_name +
         " has not been registered with the application yet";
}

}  // namespace shell
