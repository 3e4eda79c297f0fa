// Settings: typed readers and their normalisation, saving the settings record, the
// legacy DeepL step at open, and reading the record from a command argument.
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/db_fixture.hpp"

namespace {

using db_test::RawDb;
using db_test::sql_text;
using db_test::StoreTest;
using db_test::TempDir;

// Builds a record with only the limit, DeepL mode and inpaint model set. Every other field keeps
// the value a default-constructed AppConfig has, which the fresh-store test pins as empty keys and
// Google translation disabled.
db::AppConfig config(std::int32_t limit, std::string mode, std::string model) {
  db::AppConfig c;
  c.max_concurrent_tasks = limit;
  c.deepl_mode = std::move(mode);
  c.inpaint_model = std::move(model);
  return c;
}

using Settings = StoreTest;

// A new store must already hold a complete record equal to the default AppConfig. The dump also
// pins the camelCase key names and their order, because ordered_json keeps members in the order
// the conversion writes them.
TEST_F(Settings, FreshStoreReadsTheDefaults) {
  auto read = store().get_app_config();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, db::AppConfig{});
  EXPECT_EQ(nlohmann::ordered_json(*read).dump(),
            R"({"maxConcurrentTasks":5,"deeplMode":"off","deeplFreeApiKey":"",)"
            R"("deeplProApiKey":"","googleTranslateEnabled":false,"googleTranslateApiKey":"",)"
            R"("inpaintModel":"lama"})");
  // The default mode is "off", so there is no active DeepL key at all, not an empty one.
  EXPECT_EQ(store().active_deepl_api_key(), std::nullopt);
}

// Saving trims surrounding white space from the mode, model and every key, and lower-cases the
// mode and model. The stored values are then checked directly in the table and again through the
// store's readers.
TEST_F(Settings, SavingNormalisesModeModelAndKeys) {
  db::AppConfig saved = config(3, "  FREE\t", "MIGAN");
  saved.deepl_free_api_key = "  free-key ";
  saved.deepl_pro_api_key = " pro-key";
  saved.google_translate_enabled = true;
  saved.google_translate_api_key = "\u3000g-key\u3000";  // ideographic spaces are white space
  ASSERT_TRUE(store().set_app_config(saved));

  // raw() reads the app_config table without going through the store's readers, so these are the
  // exact texts set_app_config wrote.
  auto settings = raw().settings();
  EXPECT_EQ(settings["max_concurrent_tasks"], "3");
  EXPECT_EQ(settings["deepl_mode"], "free");
  EXPECT_EQ(settings["deepl_free_api_key"], "free-key");
  EXPECT_EQ(settings["deepl_pro_api_key"], "pro-key");
  // deepl_enabled and deepl_api_key are derived from the mode on each save. Mode "free" gives
  // enabled "true", and the legacy key holds the trimmed free key.
  EXPECT_EQ(settings["deepl_enabled"], "true");
  EXPECT_EQ(settings["deepl_api_key"], "free-key");
  EXPECT_EQ(settings["google_translate_enabled"], "true");
  EXPECT_EQ(settings["google_translate_api_key"], "g-key");
  EXPECT_EQ(settings["inpaint_model"], "migan");

  auto read = store().get_app_config();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->deepl_mode, "free");
  EXPECT_EQ(read->inpaint_model, "migan");
  EXPECT_EQ(read->deepl_free_api_key, "free-key");
  EXPECT_TRUE(read->google_translate_enabled);
  // The active key is the mode paired with that mode's trimmed key, here ("free", "free-key").
  EXPECT_EQ(store().active_deepl_api_key(),
            (std::pair<std::string, std::string>{"free", "free-key"}));
}

// With mode "pro" the legacy key follows the pro key. Setting mode "off" blanks the legacy key and
// sets enabled to "false", but both per-mode keys stay stored unchanged.
TEST_F(Settings, ProThenOffKeepsBothKeysAndFollowsWithTheLegacyPair) {
  db::AppConfig saved = config(5, "pro", "lama");
  saved.deepl_free_api_key = "f";
  saved.deepl_pro_api_key = "  pro-key  ";
  ASSERT_TRUE(store().set_app_config(saved));
  auto settings = raw().settings();
  EXPECT_EQ(settings["deepl_pro_api_key"], "pro-key");
  EXPECT_EQ(settings["deepl_api_key"], "pro-key");
  EXPECT_EQ(settings["deepl_enabled"], "true");
  EXPECT_EQ(store().active_deepl_api_key(),
            (std::pair<std::string, std::string>{"pro", "pro-key"}));

  saved.deepl_mode = "off";
  ASSERT_TRUE(store().set_app_config(saved));
  settings = raw().settings();
  EXPECT_EQ(settings["deepl_api_key"], "");
  EXPECT_EQ(settings["deepl_enabled"], "false");
  EXPECT_EQ(settings["deepl_free_api_key"], "f");
  EXPECT_EQ(settings["deepl_pro_api_key"], "pro-key");
  EXPECT_EQ(store().active_deepl_api_key(), std::nullopt);

  // A key of only white space trims to empty. An empty key for the chosen mode yields no active
  // key even though the mode is "free".
  saved.deepl_mode = "free";
  saved.deepl_free_api_key = "   ";
  ASSERT_TRUE(store().set_app_config(saved));
  EXPECT_EQ(store().active_deepl_api_key(), std::nullopt);
}

// Faults are reported one at a time, in a fixed order, before anything is written.
TEST_F(Settings, ValidationOrderAndNothingWritten) {
  // Rows with several faults expect only the first, checked in the order limit, mode, model. For
  // example, (0, "bogus", "bogus") reports the limit alone. "Pro" passes because the mode is
  // lower-cased before it is checked, so that row fails on its model. "mi gan" fails because only
  // the ends are trimmed, not inner spaces.
  const std::vector<std::pair<db::AppConfig, std::string>> table = {
      {config(0, "bogus", "bogus"), "max_concurrent_tasks must be at least 1"},
      {config(-3, "off", "lama"), "max_concurrent_tasks must be at least 1"},
      {config(1, "bogus", "bogus"), "deepl_mode must be one of: off, free, pro"},
      {config(1, "", "lama"), "deepl_mode must be one of: off, free, pro"},
      {config(1, "Pro", "bogus"), "inpaint_model must be one of: lama, migan"},
      {config(1, "off", "mi gan"), "inpaint_model must be one of: lama, migan"},
  };
  // A snapshot of every stored setting. After each refused save the table must match it exactly,
  // so validation has to finish before any row is written.
  auto before = raw().settings();
  for (const auto& [record, text] : table) {
    auto saved = store().set_app_config(record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), text);
    EXPECT_EQ(raw().settings(), before);
  }
}

// set_config stores text verbatim, and the typed readers normalise it on every read. The mode and
// model are trimmed and lower-cased; an unknown or empty mode reads as "off" and an unknown or
// empty model as "lama". Only yes, 1, on and true count as a true switch after trimming and case
// folding, so "2" and "truthy" read false.
TEST_F(Settings, StoredValuesAsTheReadersSeeThem) {
  const std::vector<std::pair<std::string, std::string>> modes = {
      {" FREE ", "free"}, {"pro", "pro"}, {"Pro\n", "pro"}, {"premium", "off"}, {"", "off"}};
  for (const auto& [stored, read] : modes) {
    ASSERT_TRUE(store().set_config("deepl_mode", stored));
    EXPECT_EQ(store().get_deepl_mode(), read) << '"' << stored << '"';
  }
  const std::vector<std::pair<std::string, std::string>> models = {
      {"LaMa", "lama"}, {"", "lama"}, {" MIGAN ", "migan"}, {"sd", "lama"}};
  for (const auto& [stored, read] : models) {
    ASSERT_TRUE(store().set_config("inpaint_model", stored));
    EXPECT_EQ(store().get_inpaint_model(), read) << '"' << stored << '"';
  }
  const std::vector<std::pair<std::string, bool>> switches = {
      {" YES ", true}, {"1", true},   {"On", true}, {"true", true},
      {"2", false},    {"no", false}, {"", false},  {"truthy", false}};
  for (const auto& [stored, read] : switches) {
    ASSERT_TRUE(store().set_config("google_translate_enabled", stored));
    EXPECT_EQ(store().get_bool_config("google_translate_enabled"), read) << '"' << stored << '"';
  }
  // A key with no row reads as false rather than as an error.
  EXPECT_FALSE(store().get_bool_config("no_such_key"));
}

// The limit parse is strict: a leading "+" is accepted, but any white space, an empty text, a lone
// sign or a fraction is an error. A value of zero or below falls back to the default of 5, while
// values beyond the 32-bit range are errors. In "99999999999x" the overflow is reported before the
// trailing letter is reached.
TEST_F(Settings, ConcurrencyLimitParsing) {
  const std::vector<std::pair<std::string, std::variant<std::int32_t, std::string>>> table = {
      {"3", 3},
      {"+7", 7},
      {"-2", 5},
      {"0", 5},
      {"2147483647", 2147483647},
      {" 3", "invalid digit found in string"},
      {"3 ", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"2147483648", "number too large to fit in target type"},
      {"99999999999x", "number too large to fit in target type"},
      {"-2147483649", "number too small to fit in target type"},
  };
  for (const auto& [stored, expected] : table) {
    SCOPED_TRACE('"' + stored + '"');
    ASSERT_TRUE(store().set_config("max_concurrent_tasks", stored));
    auto limit = store().get_max_concurrent_tasks();
    // The whole-record reader must agree with the single reader, returning the same value or the
    // same error text. A bad stored limit therefore makes get_app_config fail as a whole.
    auto whole = store().get_app_config();
    if (std::holds_alternative<std::int32_t>(expected)) {
      ASSERT_TRUE(limit) << limit.error();
      EXPECT_EQ(*limit, std::get<std::int32_t>(expected));
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(whole->max_concurrent_tasks, *limit);
    } else {
      ASSERT_FALSE(limit);
      EXPECT_EQ(limit.error(), std::get<std::string>(expected));
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), std::get<std::string>(expected));
    }
  }
  // A deleted row is an error naming the key. It does not fall back to 5 the way "0" or "-2" do.
  raw().exec("DELETE FROM app_config WHERE key = 'max_concurrent_tasks'");
  EXPECT_EQ(store().get_max_concurrent_tasks().error(), "Config not found: max_concurrent_tasks");
}

TEST_F(Settings, SingleKeys) {
  // The plain getter reports a missing key as an error, while the _or_default variant returns the
  // caller's fallback instead.
  EXPECT_EQ(store().get_config("nope").error(), "Config not found: nope");
  EXPECT_EQ(store().get_config_or_default("nope", "fallback"), "fallback");
  ASSERT_TRUE(store().set_config("ui_language", "zh-CN"));
  ASSERT_TRUE(store().set_config("ui_language", "en"));
  EXPECT_EQ(*store().get_config("ui_language"), "en");
  // Setting the same key twice replaces the value in place: one row, holding the later text.
  EXPECT_EQ(raw().value("SELECT count(*) FROM app_config WHERE key = 'ui_language'"), "1");
}

// The older settings had only an enabled flag and one key; opening moves them to the
// mode form when the mode was never chosen.
TEST(LegacyDeeplSettings, MigrationAtOpen) {
  // The settings rows written by hand before opening, then the mode and free key expected after
  // the store has opened the file.
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    std::string mode_after;
    std::string free_key_after;
  };
  // Opening sets mode "free" only when enabled reads as true (spellings such as " YES" count) and
  // the trimmed legacy key is non-blank. The key is then copied into the free key only if no free
  // key is stored; "mine" is kept. A stored mode of exactly "off" still counts as never chosen,
  // but "Off" is a choice and is kept as written, with no free key.
  const std::vector<Case> cases = {
      {"enabled with key", {{"deepl_enabled", "true"}, {"deepl_api_key", " k1 "}}, "free", "k1"},
      {"enabled spelled yes",
       {{"deepl_enabled", " YES"}, {"deepl_api_key", "k1"}, {"deepl_mode", "off"}},
       "free",
       "k1"},
      {"free key present",
       {{"deepl_enabled", "true"}, {"deepl_api_key", "k1"}, {"deepl_free_api_key", "mine"}},
       "free",
       "mine"},
      {"disabled", {{"deepl_enabled", "false"}, {"deepl_api_key", "k1"}}, "off", ""},
      {"blank key", {{"deepl_enabled", "true"}, {"deepl_api_key", " \t"}}, "off", ""},
      {"mode chosen before",
       {{"deepl_enabled", "true"}, {"deepl_api_key", "k1"}, {"deepl_mode", "Off"}},
       "Off",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and database file, so no case sees rows left by another.
    TempDir dir;
    auto file = dir.path() / "app.db";
    {
      RawDb raw(file);
      raw.exec("CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      for (const auto& [key, value] : c.before) {
        raw.exec("INSERT INTO app_config VALUES (" + sql_text(key) + ", " + sql_text(value) + ")");
      }
    }
    auto opened = db::TaskDatabase::open(file);
    ASSERT_TRUE(opened) << opened.error();
    RawDb raw(file);
    auto settings = raw.settings();
    EXPECT_EQ(settings["deepl_mode"], c.mode_after);
    EXPECT_EQ(settings["deepl_free_api_key"], c.free_key_after);
    // Opening also adds the missing settings rows: nine keys in all, the same set that
    // set_app_config writes.
    EXPECT_EQ(settings.size(), 9u);
  }
}

// ---------------------------------------------------------------------------------
// The settings record from a command argument

nlohmann::json valid_object() {
  // A complete record with every field away from its default. The error cases below start from it
  // and remove or replace a single member.
  return nlohmann::json::parse(R"({"maxConcurrentTasks":4,"deeplMode":"pro",
      "deeplFreeApiKey":"f","deeplProApiKey":"p","googleTranslateEnabled":true,
      "googleTranslateApiKey":"g","inpaintModel":"migan"})");
}

// An object may carry extra keys such as "theme", which are ignored. An array must give the seven
// values in field order: limit, mode, free key, pro key, Google switch, Google key, model.
TEST(ReadAppConfig, ObjectAndArrayForms) {
  db::AppConfig expected{4, "pro", "f", "p", true, "g", "migan"};
  auto object = valid_object();
  object["theme"] = "dark";
  auto read = db::read_app_config(object);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, expected);

  auto array = nlohmann::json::parse(R"([4,"pro","f","p",true,"g","migan"])");
  read = db::read_app_config(array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, expected);
}

TEST(ReadAppConfig, ErrorTexts) {
  // without() drops the named keys and with() replaces one member's value; both start from a fresh
  // copy of the valid record.
  auto without = [](std::initializer_list<const char*> keys) {
    auto o = valid_object();
    for (const char* key : keys) o.erase(key);
    return o;
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto o = valid_object();
    o[key] = std::move(value);
    return o;
  };
  // Each row pins an exact error text. Types are never coerced: the string "5" and the float 2.0
  // are refused as the wrong type, while 3000000000 has the right type but lies outside the i32
  // range, so it is reported as an invalid value. Arrays need exactly seven elements, but element
  // types are checked first: ["4","pro"] fails on its first element before its length. Inputs that
  // are neither an object nor an array fail at the level of the whole struct.
  const std::vector<std::pair<nlohmann::json, std::string>> table = {
      {without({"inpaintModel"}), "missing field `inpaintModel`"},
      {nlohmann::json::object(), "missing field `maxConcurrentTasks`"},
      // The first missing key in the record's order, not in byte order.
      {without({"deeplProApiKey", "deeplMode"}), "missing field `deeplMode`"},
      {with("maxConcurrentTasks", "5"), R"(invalid type: string "5", expected i32)"},
      {with("maxConcurrentTasks", 2.0), "invalid type: floating point 2.0, expected i32"},
      {with("maxConcurrentTasks", 3000000000LL), "invalid value: integer 3000000000, expected i32"},
      {with("googleTranslateEnabled", 1), "invalid type: integer 1, expected a boolean"},
      {with("deeplFreeApiKey", nullptr), "invalid type: null, expected a string"},
      {with("inpaintModel", nlohmann::json::array()), "invalid type: sequence, expected a string"},
      // Members are read in byte order of their keys: deeplMode before maxConcurrentTasks.
      {nlohmann::json{{"maxConcurrentTasks", "x"}, {"deeplMode", false}},
       "invalid type: boolean false, expected a string"},
      // A value of the wrong kind is reported before a missing key.
      {nlohmann::json{{"inpaintModel", 1}}, "invalid type: integer 1, expected a string"},
      {nlohmann::json::parse(R"([4,"pro","f","p",true,"g"])"),
       "invalid length 6, expected struct AppConfig with 7 elements"},
      {nlohmann::json::array(), "invalid length 0, expected struct AppConfig with 7 elements"},
      {nlohmann::json::parse(R"([4,"pro","f","p",true,"g","lama",null])"),
       "invalid length 8, expected fewer elements in array"},
      {nlohmann::json::parse(R"(["4","pro"])"), R"(invalid type: string "4", expected i32)"},
      {"x", R"(invalid type: string "x", expected struct AppConfig)"},
      {nullptr, "invalid type: null, expected struct AppConfig"},
      {7, "invalid type: integer 7, expected struct AppConfig"},
  };
  // Every input must fail, and the message must match character for character. The dump in the
  // failure output names the case.
  for (const auto& [input, text] : table) {
    auto read = db::read_app_config(input);
    ASSERT_FALSE(read) << input.dump();
    EXPECT_EQ(read.error(), text) << input.dump();
  }
}

}  // namespace
