/*
 * Wraps the local service's inpaint call so that any exception thrown by the job becomes a failed
 * result with the prefixed text, instead of leaving the command thread without an answer.
 */
#include "commands/inpaint.hpp"

#include <exception>

namespace commands {

Result<std::string> run_inpaint_job(const std::function<Result<std::string>()>& job) {
  try {
    return job();
  } catch (const std::exception& error) {
    return fail(std::string(kInpaintJobFailedPrefix) + error.what());
  } catch (...) {
    return fail(std::string(kInpaintJobFailedPrefix) + "the job ended with an unknown exception");
  }
}

Result<std::string> inpaint_image_local(const std::shared_ptr<python_services::PythonServiceManager>& services,
                                        const std::string& image_path, const std::string& mask_path,
                                        const std::string& output_path, const std::optional<std::string>& model) {
  // The lambda captures the arguments by reference, which holds because run_inpaint_job calls it
  // before returning.
  return run_inpaint_job([&] { return services->inpaint_image(image_path, mask_path, output_path, model); });
}

}  // namespace commands
