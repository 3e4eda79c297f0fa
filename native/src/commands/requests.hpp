#pragma once
// The records the task creation commands take as their `request` argument, read from
// their object or array form exactly as the UI sent them: nothing is trimmed, defaulted
// or judged here; the commands decide what the values mean.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace commands {

struct CreateTranslationTaskRequest {
  std::string file_name;
  std::string source_lang;
  std::string target_lang;
  std::vector<std::uint8_t> image_bytes;
};

struct CreateTranslationTaskFromPathRequest {
  std::string file_path;
  std::string source_lang;
  std::string target_lang;
};

struct CreateBatchTranslationRequest {
  std::vector<std::string> file_paths;
  std::string source_lang;
  std::string target_lang;
  std::string save_mode;
  std::optional<std::string> output_dir;
};

struct CreateCloudTranslationTaskRequest {
  std::string file_name;
  std::optional<std::string> file_path;
  std::string source_lang;
  std::string target_lang;
  std::string model_key;
  bool ignore_product = false;
  std::string access_token;
  std::vector<std::uint8_t> image_bytes;
};

struct CreateCloudTranslationTasksRequest {
  std::vector<CreateCloudTranslationTaskRequest> items;
  std::optional<std::string> save_mode;
  std::optional<std::string> output_dir;
};

// Each reads the object form (keys fileName, sourceLang, ...) or the array form (the
// fields in declaration order); a failure is json_read's text.
Result<CreateTranslationTaskRequest> read_create_translation_task_request(const nlohmann::json& value);
Result<CreateTranslationTaskFromPathRequest> read_create_translation_task_from_path_request(
    const nlohmann::json& value);
Result<CreateBatchTranslationRequest> read_create_batch_translation_request(const nlohmann::json& value);
Result<CreateCloudTranslationTaskRequest> read_create_cloud_translation_task_request(
    const nlohmann::json& value);
Result<CreateCloudTranslationTasksRequest> read_create_cloud_translation_tasks_request(
    const nlohmann::json& value);

}  // namespace commands
