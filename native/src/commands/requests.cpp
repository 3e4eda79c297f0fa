/*
 * Field tables that tell json_read how to fill each request record. Every entry pairs a JSON key
 * with a required flag and a reader that stores the value into one member. Each public reader
 * passes a record name and its table to json_read::read_record, and the cloud batch reuses the
 * single cloud-item reader for its items array. A table's entries follow its struct's member
 * order, which the array form of a request relies on.
 */
#include "commands/requests.hpp"

#include <array>

#include "support/json_read.hpp"

namespace commands {

namespace {

using json_read::Field;
using json_read::into;
using json_read::read_bool;
using json_read::read_bytes;
using json_read::read_string;
using json_read::read_strings;

using Single = CreateTranslationTaskRequest;
// The flag is true for every member here; only the optional<string> members elsewhere carry false.
constexpr std::array<Field<Single>, 4> kSingleFields{{
    {"fileName", true, into<&Single::file_name, read_string>},
    {"sourceLang", true, into<&Single::source_lang, read_string>},
    {"targetLang", true, into<&Single::target_lang, read_string>},
    {"imageBytes", true, into<&Single::image_bytes, read_bytes>},
}};

using FromPath = CreateTranslationTaskFromPathRequest;
constexpr std::array<Field<FromPath>, 3> kFromPathFields{{
    {"filePath", true, into<&FromPath::file_path, read_string>},
    {"sourceLang", true, into<&FromPath::source_lang, read_string>},
    {"targetLang", true, into<&FromPath::target_lang, read_string>},
}};

using Batch = CreateBatchTranslationRequest;
// saveMode is required in this plain batch but optional in the cloud batch; outputDir may be
// absent in both.
constexpr std::array<Field<Batch>, 5> kBatchFields{{
    {"filePaths", true, into<&Batch::file_paths, read_strings>},
    {"sourceLang", true, into<&Batch::source_lang, read_string>},
    {"targetLang", true, into<&Batch::target_lang, read_string>},
    {"saveMode", true, into<&Batch::save_mode, read_string>},
    {"outputDir", false, into<&Batch::output_dir, read_string>},
}};

using CloudItem = CreateCloudTranslationTaskRequest;
// filePath is the only optional field of a cloud item, and imageBytes is still required even when
// a path is given.
constexpr std::array<Field<CloudItem>, 8> kCloudItemFields{{
    {"fileName", true, into<&CloudItem::file_name, read_string>},
    {"filePath", false, into<&CloudItem::file_path, read_string>},
    {"sourceLang", true, into<&CloudItem::source_lang, read_string>},
    {"targetLang", true, into<&CloudItem::target_lang, read_string>},
    {"modelKey", true, into<&CloudItem::model_key, read_string>},
    {"ignoreProduct", true, into<&CloudItem::ignore_product, read_bool>},
    {"accessToken", true, into<&CloudItem::access_token, read_string>},
    {"imageBytes", true, into<&CloudItem::image_bytes, read_bytes>},
}};

// Each element of the items array is read with the same reader the single cloud-item command uses,
// so an item accepts the object and array forms alike.
Result<std::vector<CloudItem>> read_cloud_items(const nlohmann::json& value) {
  return json_read::read_sequence(value, read_create_cloud_translation_task_request);
}

using Cloud = CreateCloudTranslationTasksRequest;
// Only items is required; saveMode and outputDir stay none when the UI leaves them out.
constexpr std::array<Field<Cloud>, 3> kCloudFields{{
    {"items", true, into<&Cloud::items, read_cloud_items>},
    {"saveMode", false, into<&Cloud::save_mode, read_string>},
    {"outputDir", false, into<&Cloud::output_dir, read_string>},
}};

}  // namespace

Result<CreateTranslationTaskRequest> read_create_translation_task_request(const nlohmann::json& value) {
  return json_read::read_record(value, "CreateTranslationTaskRequest", kSingleFields);
}

Result<CreateTranslationTaskFromPathRequest> read_create_translation_task_from_path_request(
    const nlohmann::json& value) {
  return json_read::read_record(value, "CreateTranslationTaskFromPathRequest", kFromPathFields);
}

Result<CreateBatchTranslationRequest> read_create_batch_translation_request(const nlohmann::json& value) {
  return json_read::read_record(value, "CreateBatchTranslationRequest", kBatchFields);
}

Result<CreateCloudTranslationTaskRequest> read_create_cloud_translation_task_request(
    const nlohmann::json& value) {
  return json_read::read_record(value, "CreateCloudTranslationTaskRequest", kCloudItemFields);
}

Result<CreateCloudTranslationTasksRequest> read_create_cloud_translation_tasks_request(
    const nlohmann::json& value) {
  return json_read::read_record(value, "CreateCloudTranslationTasksRequest", kCloudFields);
}

}  // namespace commands
