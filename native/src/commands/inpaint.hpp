#pragma once
// Filling a masked region of an image with the local inpainting service. The only
// asynchronous command: it runs on its own thread, so the UI's other calls go on while
// the service works (up to two minutes).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "python_services.hpp"
#include "support/result.hpp"

namespace commands {

inline constexpr const char* kInpaintJobFailedPrefix = "Inpaint 任务失败: ";

// The service's result path, or its error text unchanged. A model of none asks for the
// service's default ("lama").
Result<std::string> inpaint_image_local(const std::shared_ptr<python_services::PythonServiceManager>& services,
                                        const std::string& image_path, const std::string& mask_path,
                                        const std::string& output_path, const std::optional<std::string>& model);

// Runs the job; an abnormal end (an exception) becomes "Inpaint 任务失败: <what>", so the
// call is still answered.
Result<std::string> run_inpaint_job(const std::function<Result<std::string>()>& job);

}  // namespace commands
