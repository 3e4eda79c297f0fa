// Reading and saving the settings record through the commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/command_harness.hpp"
#include "helpers/db_fixture.hpp"

namespace {

using nlohmann::json;
using test_helpers::CommandHarness;

// The settings a fresh store reports, in the field order that the array form of set_app_config
// follows positionally.
const shell::Value kDefaults = {{"maxConcurrentTasks", 5},        {"deeplMode", "off"},
                        {"deeplFreeApiKey", ""},          {"deeplProApiKey", ""},
                        {"googleTranslateEnabled", false}, {"googleTranslateApiKey", ""},
                        {"inpaintModel", "lama"}};

// The free key is padded as " free " so that saves can be checked for trimming; the other keys are
// passed as they are.
json config(int limit, const std::string& mode, const std::string& model, const std::string& pro_key = "") {
  return {{"maxConcurrentTasks", limit}, {"deeplMode", mode},
          {"deeplFreeApiKey", " free "},  {"deeplProApiKey", pro_key},
          {"googleTranslateEnabled", true}, {"googleTranslateApiKey", "g"},
          {"inpaintModel", model}};
}

// Reads app_config straight from the database file, ordered by key, so that a refused save can be
// checked for leaving every stored row unchanged.
std::vector<std::vector<std::string>> rows(const CommandHarness& harness) {
  db_test::RawDb raw(harness.data_dir() / "app.db");
  return raw.rows("SELECT key, value FROM app_config ORDER BY key");
}

TEST(AppConfigCommands, SavedValuesReadBackNormalised) {
  CommandHarness harness;
  EXPECT_EQ(harness.call("get_app_config").value, kDefaults);

  // Mode " FREE " is stored as "free", model "MIGAN" as "migan", and the free key is trimmed; the
  // saved answer must match a later get exactly, dump for dump.
  auto saved = harness.call("set_app_config", {{"config", config(2, " FREE ", "MIGAN")}});
  ASSERT_EQ(saved.ok, true) << saved.error();
  const shell::Value expected = {{"maxConcurrentTasks", 2},        {"deeplMode", "free"},
                         {"deeplFreeApiKey", "free"},      {"deeplProApiKey", ""},
                         {"googleTranslateEnabled", true}, {"googleTranslateApiKey", "g"},
                         {"inpaintModel", "migan"}};
  EXPECT_EQ(saved.value, expected);
  EXPECT_EQ(saved.value.dump(), harness.call("get_app_config").value.dump());

  // The array form and extra keys.
  json array_form = json::array({3, "off", "", "", false, "", "lama"});
  EXPECT_EQ(harness.call("set_app_config", {{"config", array_form}}).value["maxConcurrentTasks"], 3);
  json extra = config(4, "off", "lama");
  extra["theme"] = "dark";
  EXPECT_EQ(harness.call("set_app_config", {{"config", extra}}).value["maxConcurrentTasks"], 4);
}

// Validation messages name fields in snake_case. Errors from parsing the args instead carry the
// "invalid args" prefix with camelCase names. Checking the rows at the end shows that none of the
// cases wrote anything.
TEST(AppConfigCommands, RefusedRecordsStoreNothing) {
  CommandHarness harness;
  const auto before = rows(harness);
  const std::string prefix = "invalid args `config` for command `set_app_config`: ";
  json without_model = config(2, "off", "lama");
  without_model.erase("inpaintModel");
  struct Case {
    json config;
    std::string error;
  };
  const std::vector<Case> cases{
      {config(0, "off", "lama"), "max_concurrent_tasks must be at least 1"},
      {config(2, "deepl", "sd"), "deepl_mode must be one of: off, free, pro"},
      {config(2, "off", "sd"), "inpaint_model must be one of: lama, migan"},
      {config(2, "pro", "lama", std::string("key\0tail", 8)), "deeplProApiKey must not contain a NUL character"},
      {without_model, prefix + "missing field `inpaintModel`"},
      {json::array({3, "off"}), prefix + "invalid length 2, expected struct AppConfig with 7 elements"},
  };
  for (const auto& c : cases) {
    auto answer = harness.call("set_app_config", {{"config", c.config}});
    EXPECT_EQ(answer.ok, false) << c.config.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  // Calling with no config argument at all gets the parse prefix plus a missing-key message.
  EXPECT_EQ(harness.call("set_app_config").error(),
            prefix + "command set_app_config missing required key config");
  EXPECT_EQ(rows(harness), before);
}

TEST(AppConfigCommands, AKeyGivenTwiceIsRefused) {
  CommandHarness harness;
  const auto before = rows(harness);
  // Raw text is needed here because a json object would keep only one of the two
  // maxConcurrentTasks keys before the command ever saw them.
  auto answer = harness.call_text(
      "set_app_config",
      R"({"config":{"maxConcurrentTasks":2,"deeplMode":"off","deeplFreeApiKey":"","deeplProApiKey":"",)"
      R"("googleTranslateEnabled":false,"googleTranslateApiKey":"","inpaintModel":"lama","maxConcurrentTasks":9}})");
  EXPECT_EQ(answer.error(), "invalid args `config` for command `set_app_config`: duplicate field `maxConcurrentTasks`");
  EXPECT_EQ(rows(harness), before);
}

TEST(AppConfigCommands, AStoreFailurePartWayKeepsTheOldSettingsWhole) {
  CommandHarness harness;
  // A first successful save gives known stored values, so any partial write by the failing save
  // would show in the row comparison.
  ASSERT_EQ(harness.call("set_app_config", {{"config", config(2, "free", "lama", "old-pro")}}).ok, true);
  const auto before = rows(harness);
  {
    // The seventh of the nine rows fails.
    db_test::RawDb raw(harness.data_dir() / "app.db");
    raw.exec("CREATE TRIGGER boom BEFORE UPDATE ON app_config WHEN NEW.key = 'google_translate_enabled' "
             "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
  auto answer = harness.call("set_app_config", {{"config", config(7, "pro", "migan", "new-pro")}});
  EXPECT_EQ(answer.ok, false);
  EXPECT_EQ(answer.error(), "boom");
  // Identical rows after the abort show that the whole save was rolled back, not just the rows
  // after the trigger.
  EXPECT_EQ(rows(harness), before);
  // The store stays usable.
  EXPECT_EQ(harness.call("get_app_config").value["deeplMode"], "free");
}

}  // namespace
