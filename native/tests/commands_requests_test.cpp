// The task creation records read from the UI's `request` argument.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/requests.hpp"

namespace {

using nlohmann::json;
using namespace commands;

// A reader reduced to its error text; nullopt when the record was read.
using Reader = std::function<std::optional<std::string>(const json&)>;

// Fits readers of different record types into one Reader. The lambda keeps a copy of the reader
// because it outlives this call. It turns a successful result into nullopt and a failed one into
// its error text.
template <class F>
Reader erase(F read) {
  return [read](const json& value) -> std::optional<std::string> {
    auto record = read(value);
    // Success says nothing about the values that were read; FieldsCarryTheInputUnchanged checks
    // those.
    if (record) return std::nullopt;
    return record.error();
  };
}

// These are built once at namespace scope because each Case holds a reference to one of them. A
// reader made inside the test would have to outlive the case table.
const Reader kSingle = erase(read_create_translation_task_request);
const Reader kFromPath = erase(read_create_translation_task_from_path_request);
const Reader kBatch = erase(read_create_batch_translation_request);
const Reader kCloud = erase(read_create_cloud_translation_tasks_request);

struct Case {
  const char* what;
  // A reference, valid only while the Reader it names lives; every case points at one of the four
  // namespace-scope readers, which do.
  const Reader& read;
  std::string input;                 // JSON text, so repeated keys can be written
  std::optional<std::string> error;  // nullopt: reads
};

// Each case parses its text with nlohmann::json, whose objects iterate in sorted key order.
// Members therefore reach a reader in the byte order of their keys, not in the order written. For
// example, {"targetLang":1,"fileName":2} fails on fileName because 'f' sorts before 't'. A wrong
// member is also reported before any missing field.
TEST(CommandRequests, ReadingSucceedsOrFailsWithTheReadersText) {
  // A complete cloud item in object form with all eight members. It is spliced into the cloud
  // cases below so that only the other element or the outer shape differs.
  const std::string item =
      R"({"fileName":"a.png","sourceLang":"ja","targetLang":"en","modelKey":"m",)"
      R"("ignoreProduct":false,"accessToken":"t","imageBytes":[]})";
  // Array forms take fields by position in field order (fileName, sourceLang, targetLang,
  // imageBytes for the single record). They need exactly as many elements as the record has
  // fields, optional ones included, as the batch case with a trailing null shows.
  const std::vector<Case> cases = {
      {"object form", kSingle,
       R"({"fileName":"a.png","sourceLang":"ja","targetLang":"en","imageBytes":[0,1,254,255]})",
       std::nullopt},
      {"object without a required field", kSingle,
       R"({"fileName":"a.png","sourceLang":"ja","targetLang":"en"})", "missing field `imageBytes`"},
      {"empty object: first required field in field order", kSingle, "{}",
       "missing field `fileName`"},
      {"empty batch object", kBatch, "{}", "missing field `filePaths`"},
      {"empty cloud object", kCloud, "{}", "missing field `items`"},
      {"two wrong members: the first in byte order fails", kSingle,
       R"({"targetLang":1,"fileName":2})", "invalid type: integer 2, expected a string"},
      {"byte order is not field order", kSingle, R"({"sourceLang":1,"imageBytes":"x"})",
       R"(invalid type: string "x", expected a sequence)"},
      {"a wrong member fails before a missing one", kSingle, R"({"targetLang":null})",
       "invalid type: null, expected a string"},
      {"unknown keys are skipped whatever they hold", kFromPath,
       R"({"AAA":null,"filePath":"/p.png","sourceLang":"","targetLang":"","zzz":{"x":[1]}})",
       std::nullopt},
      {"a repeated key keeps its last value", kFromPath,
       R"({"filePath":1,"filePath":"/p.png","sourceLang":"ja","targetLang":"en"})", std::nullopt},
      {"a string where the record belongs", kFromPath, R"("x")",
       R"(invalid type: string "x", expected struct CreateTranslationTaskFromPathRequest)"},
      {"null where the record belongs", kSingle, "null",
       "invalid type: null, expected struct CreateTranslationTaskRequest"},
      {"a number where the record belongs", kCloud, "3",
       "invalid type: integer 3, expected struct CreateCloudTranslationTasksRequest"},
      {"byte above 255", kSingle,
       R"({"fileName":"a","sourceLang":"","targetLang":"","imageBytes":[1,256]})",
       "invalid value: integer 256, expected u8"},
      {"negative byte", kSingle,
       R"({"fileName":"a","sourceLang":"","targetLang":"","imageBytes":[-1]})",
       "invalid value: integer -1, expected u8"},
      {"fractional byte", kSingle,
       R"({"fileName":"a","sourceLang":"","targetLang":"","imageBytes":[1.5]})",
       "invalid type: floating point 1.5, expected u8"},
      {"batch without output folder", kBatch,
       R"({"filePaths":[],"sourceLang":"","targetLang":"","saveMode":"same_dir"})", std::nullopt},
      {"batch without save mode", kBatch, R"({"filePaths":[],"sourceLang":"","targetLang":""})",
       "missing field `saveMode`"},
      {"batch path that is no string", kBatch,
       R"({"filePaths":["a",1],"sourceLang":"","targetLang":"","saveMode":""})",
       "invalid type: integer 1, expected a string"},
      {"array form", kSingle, R"(["a.png","ja","en",[]])", std::nullopt},
      {"array form one short", kSingle, R"(["a.png","ja","en"])",
       "invalid length 3, expected struct CreateTranslationTaskRequest with 4 elements"},
      {"array form one long", kSingle, R"(["a.png","ja","en",[],"x"])",
       "invalid length 5, expected fewer elements in array"},
      {"short array: a wrong element fails first", kSingle, R"(["a.png",1])",
       "invalid type: integer 1, expected a string"},
      {"batch array form needs the optional field too", kBatch, R"([[],"ja","en","same_dir"])",
       "invalid length 4, expected struct CreateBatchTranslationRequest with 5 elements"},
      {"batch array form with null output folder", kBatch, R"([[],"ja","en","same_dir",null])",
       std::nullopt},
      {"empty items", kCloud, R"({"items":[]})", std::nullopt},
      {"items that are no sequence", kCloud, R"({"items":{}})",
       "invalid type: map, expected a sequence"},
      {"an item that is neither object nor array", kCloud, "{\"items\":[" + item + ",5]}",
       "invalid type: integer 5, expected struct CreateCloudTranslationTaskRequest"},
      {"an item without its token", kCloud,
       R"({"items":[{"fileName":"a","sourceLang":"","targetLang":"","modelKey":"m","ignoreProduct":true,"imageBytes":[]}]})",
       "missing field `accessToken`"},
      {"an item with a flag that is a string", kCloud,
       R"({"items":[["a",null,"ja","en","m","yes","t",[]]]})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"an item in array form missing its bytes", kCloud,
       R"({"items":[["a",null,"ja","en","m",true,"t"]]})",
       "invalid length 7, expected struct CreateCloudTranslationTaskRequest with 8 elements"},
      {"cloud record in array form", kCloud, "[[" + item + "],null,null]", std::nullopt},
  };
  // Text that is not valid JSON makes json::parse throw, which fails the whole test rather than
  // one case. The streamed name and input say which case differed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(json::parse(c.input)), c.error) << c.what << ": " << c.input;
  }
}

// Reading copies strings and bytes as sent: " ja" is not trimmed, "../x.JPG" is not normalised,
// and the members may come in any order.
TEST(CommandRequests, FieldsCarryTheInputUnchanged) {
  auto single = read_create_translation_task_request(
      json::parse(R"({"imageBytes":[0,255],"fileName":"../x.JPG","sourceLang":" ja","targetLang":""})"));
  // ASSERT rather than EXPECT, so a failed read stops before single is dereferenced.
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->file_name, "../x.JPG");
  EXPECT_EQ(single->source_lang, " ja");
  EXPECT_EQ(single->target_lang, "");
  // 0 and 255 are the two ends of the u8 range, and both are kept.
  EXPECT_EQ(single->image_bytes, (std::vector<std::uint8_t>{0, 255}));

  // No output folder and an empty one are different things to the commands.
  const char* base = R"({"filePaths":["/a.png","/b.png"],"sourceLang":"ja","targetLang":"en","saveMode":"custom_dir")";
  // base is left unclosed so each variant closes it itself: without outputDir, with null, and with
  // an empty string.
  auto absent = read_create_batch_translation_request(json::parse(std::string(base) + "}"));
  auto null = read_create_batch_translation_request(json::parse(std::string(base) + R"(,"outputDir":null})"));
  auto empty = read_create_batch_translation_request(json::parse(std::string(base) + R"(,"outputDir":""})"));
  ASSERT_TRUE(absent && null && empty);
  EXPECT_EQ(absent->output_dir, std::nullopt);
  EXPECT_EQ(null->output_dir, std::nullopt);
  // Absent and null both read as no folder, while an empty string stays a present, empty value.
  EXPECT_EQ(empty->output_dir, std::optional<std::string>(""));
  EXPECT_EQ(absent->file_paths, (std::vector<std::string>{"/a.png", "/b.png"}));
  EXPECT_EQ(absent->save_mode, "custom_dir");

  // One items list mixes both forms. The array-form item has positions fileName, filePath,
  // sourceLang, targetLang, modelKey, ignoreProduct, accessToken, imageBytes; the next item uses
  // the object form.
  auto cloud = read_create_cloud_translation_tasks_request(json::parse(
      R"({"saveMode":"same_dir","items":[["a.png","/in/a.png","ja","en","m1",true,"tok",[7]],)"
      R"({"fileName":"b.png","filePath":null,"sourceLang":"ko","targetLang":"zh","modelKey":"m2",)"
      R"("ignoreProduct":false,"accessToken":"t2","imageBytes":[]}]})"));
  ASSERT_TRUE(cloud) << cloud.error();
  // Unlike the batch record, where a missing saveMode fails, the cloud record reads {"items":[]}
  // alone. Here saveMode is present and outputDir is absent, so it reads as nullopt.
  EXPECT_EQ(cloud->save_mode, std::optional<std::string>("same_dir"));
  EXPECT_EQ(cloud->output_dir, std::nullopt);
  // The size is asserted before items[0] and items[1] are indexed.
  ASSERT_EQ(cloud->items.size(), 2u);
  EXPECT_EQ(cloud->items[0].file_path, std::optional<std::string>("/in/a.png"));
  EXPECT_TRUE(cloud->items[0].ignore_product);
  EXPECT_EQ(cloud->items[0].access_token, "tok");
  EXPECT_EQ(cloud->items[0].image_bytes, (std::vector<std::uint8_t>{7}));
  EXPECT_EQ(cloud->items[1].file_name, "b.png");
  EXPECT_EQ(cloud->items[1].file_path, std::nullopt);
  EXPECT_FALSE(cloud->items[1].ignore_product);
  EXPECT_EQ(cloud->items[1].model_key, "m2");
}

}  // namespace
