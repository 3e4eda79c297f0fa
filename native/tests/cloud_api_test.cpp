/*
 * Checks how the cloud API base address is chosen from environment variables and the saved
 * interface language. resolve_cloud_api_base_url_for_language picks the ZH_CN pair of names only
 * for "zh-CN" and the INTL pair for anything else. read_env_url normalises a group's first name
 * and falls back to its second. A built-in default covers the case where neither name is set.
 * cloud_api_base_url resolves the ZH_CN group afresh on each call until init_cloud_api_base_url or
 * set_cloud_api_base_url_for_language stores an address, and set also exports that address as
 * TOLVANE_CLOUD_API_BASE_URL.
 */
#include "cloud_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

namespace {

// Every variable name the resolver reads, including the exported one.
const char* const kVariables[] = {
    "TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "VITE_CLOUD_API_BASE_URL_ZH_CN", "TOLVANE_CLOUD_API_BASE_URL_INTL",
    "VITE_CLOUD_API_BASE_URL_INTL",     "TOLVANE_CLOUD_API_BASE_URL",
};

class CloudApi : public testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test, so values inherited from the launching shell cannot steer the
    // resolver.
    for (const char* name : kVariables) unsetenv(name);
  }
};

}  // namespace

TEST_F(CloudApi, OnlyExactZhCnSelectsTheZhCnPair) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "https://cn.example/api");
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api");
  // A different case, a bare prefix, another region, another language, an empty string and a
  // leading space all fall to INTL, which shows the match is exact and untrimmed.
  for (const char* language : {"zh-cn", "zh", "zh-TW", "en", "", " zh-CN"}) {
    EXPECT_EQ(cloud_api::resolve_cloud_api_base_url_for_language(language), "https://intl.example/api")
        << language;
  }
  EXPECT_EQ(cloud_api::resolve_cloud_api_base_url_for_language("zh-CN"), "https://cn.example/api");
}

TEST_F(CloudApi, DefaultServesBothGroups) {
  // Both groups get the same built-in address, yet read_env_url still reports nothing, so the
  // default is applied by the resolver and not by the reader.
  EXPECT_EQ(cloud_api::resolve_cloud_api_base_url_for_language("zh-CN"), "https://api.tolvane.com/api");
  EXPECT_EQ(cloud_api::resolve_cloud_api_base_url_for_language("en"), "https://api.tolvane.com/api");
  EXPECT_EQ(cloud_api::read_env_url("TOLVANE_CLOUD_API_BASE_URL_INTL", "VITE_CLOUD_API_BASE_URL_INTL"),
            std::nullopt);
}

TEST_F(CloudApi, ReadEnvUrlNormalises) {
  // Per these cases, surrounding whitespace is trimmed first, then trailing slashes are stripped,
  // and leading '=' signs are dropped along with the blanks after them. In "api/ /" only the final
  // slash goes, leaving "api/ ". A value that ends up empty, such as "/" or blanks, counts as
  // unset, so the second name is used. "/=" survives because its last character is not a slash.
  struct Case {
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::optional<std::string> expected;
  } cases[] = {
      {"  https://a.example/api///  ", std::nullopt, "https://a.example/api"},
      {"\xC2\xA0https://a.example/api\xE3\x80\x80", std::nullopt, "https://a.example/api"},
      {"https://a.example/api/ /", std::nullopt, "https://a.example/api/ "},
      {"/", "https://b.example/api", "https://b.example/api"},
      {"", "https://b.example/api", "https://b.example/api"},
      {"   ", "https://b.example/api", "https://b.example/api"},
      {"\xff", "https://b.example/api", "https://b.example/api"},
      {std::nullopt, "https://b.example/api/", "https://b.example/api"},
      {"/=", "https://b.example/api", "/="},
      {"=https://a.example/api", std::nullopt, "https://a.example/api"},
      {"= https://a.example/api", std::nullopt, "https://a.example/api"},
      {"==https://a.example/api", std::nullopt, "https://a.example/api"},
      {"= = https://a.example/api", std::nullopt, "https://a.example/api"},
      {"=", "/", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Reset between cases so that a name set by an earlier case does not linger when this case
    // leaves it unset.
    env::reset_overlay_for_tests();
    if (c.first) env::set("FIRST_URL", *c.first);
    if (c.second) env::set("SECOND_URL", *c.second);
    EXPECT_EQ(cloud_api::read_env_url("FIRST_URL", "SECOND_URL"), c.expected)
        << c.first.value_or("<unset>") << " / " << c.second.value_or("<unset>");
  }
}

TEST_F(CloudApi, ZhCnFallsBackToTheSecondVariable) {
  // A lone slash normalises to nothing, so the first name is skipped and the second name of the
  // group wins.
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "/");
  env::set("VITE_CLOUD_API_BASE_URL_ZH_CN", "https://vite-cn.example/api");
  EXPECT_EQ(cloud_api::resolve_cloud_api_base_url_for_language("zh-CN"), "https://vite-cn.example/api");
}

TEST_F(CloudApi, BeforeInitReadsTheZhCnGroup) {
  ScratchDir dir;
  // The saved "en" would select INTL, but only init reads the file, so until then the ZH_CN group
  // answers.
  write_bytes(dir / "ui_language", "en");
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "https://cn.example/api");
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api");
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://cn.example/api");
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "https://cn2.example/api");
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://cn2.example/api");  // resolved afresh
  // Reading the address exports nothing into the environment.
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), std::nullopt);

  cloud_api::init_cloud_api_base_url(dir.path());
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://intl.example/api");
}

TEST_F(CloudApi, SetStoresAndExports) {
  // This writes the real process environment. The later env::get check shows that the export
  // replaces a stale value already there.
  setenv("TOLVANE_CLOUD_API_BASE_URL", "https://stale.example/api", 1);
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api/");
  // The trailing slash from the variable is stripped before the address is stored and exported.
  EXPECT_EQ(cloud_api::set_cloud_api_base_url_for_language("en"), "https://intl.example/api");
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), "https://intl.example/api");
  // The stored address stays until the next set, whatever the variables do meanwhile.
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://other.example/api");
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://intl.example/api");
  // No ZH_CN variable is set, so zh-CN falls to the built-in default.
  EXPECT_EQ(cloud_api::set_cloud_api_base_url_for_language("zh-CN"), "https://api.tolvane.com/api");
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://api.tolvane.com/api");
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), "https://api.tolvane.com/api");
}

TEST_F(CloudApi, PoisonedLockStoresNothingButStillExports) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "https://cn.example/api");
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api");
  cloud_api::set_cloud_api_base_url_for_language("en");
  cloud_api::poison_active_base_url_for_tests();
  // With the lock poisoned, reads ignore the stored INTL address and resolve the ZH_CN group
  // fresh. Set still returns and exports the INTL address, but the following read shows that
  // nothing was stored.
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://cn.example/api");
  EXPECT_EQ(cloud_api::set_cloud_api_base_url_for_language("en"), "https://intl.example/api");
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), "https://intl.example/api");
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://cn.example/api");
}

TEST_F(CloudApi, InitUsesTheSavedLanguageOrZhCn) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "https://cn.example/api");
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api");
  // The saved language is trimmed of whitespace, so "ja\n" gives "ja". A whitespace-only file, no
  // file, or a file the loader rejects gives no language, and init then uses the ZH_CN group.
  // Because the selection is exact, "zh-cn" is loaded as it is and picks INTL.
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> language;
    std::string address;
  } cases[] = {
      {"ja\n", "ja", "https://intl.example/api"},
      {" \r\n\t", std::nullopt, "https://cn.example/api"},
      {std::nullopt, std::nullopt, "https://cn.example/api"},
      {"en\xff", std::nullopt, "https://cn.example/api"},
      {"zh-CN", "zh-CN", "https://cn.example/api"},
      {"zh-cn", "zh-cn", "https://intl.example/api"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.file) write_bytes(dir / "ui_language", *c.file);
    EXPECT_EQ(cloud_api::load_ui_language(dir.path()), c.language) << c.file.value_or("<no file>");
    cloud_api::init_cloud_api_base_url(dir.path());
    EXPECT_EQ(cloud_api::cloud_api_base_url(), c.address) << c.file.value_or("<no file>");
  }
}

TEST_F(CloudApi, SaveUiLanguage) {
  ScratchDir dir;
  fs::path data = dir / "new" / "data";
  // The missing parent directories are created, and the language is trimmed before it is written.
  ASSERT_TRUE(cloud_api::save_ui_language(data, "  en \n"));
  EXPECT_EQ(read_bytes(data / "ui_language"), "en");
  ASSERT_TRUE(cloud_api::save_ui_language(data, "zh-CN"));
  EXPECT_EQ(read_bytes(data / "ui_language"), "zh-CN");
  EXPECT_EQ(cloud_api::load_ui_language(data), "zh-CN");

  write_bytes(dir / "file", "");
  // Failures come back as the OS message with its error number: here a regular file sits in the
  // path, and below a directory occupies the ui_language name.
  EXPECT_EQ(cloud_api::save_ui_language(dir / "file" / "data", "en").error(), "Not a directory (os error 20)");
  fs::create_directories(dir / "blocked" / "ui_language");
  EXPECT_EQ(cloud_api::save_ui_language(dir / "blocked", "en").error(), "Is a directory (os error 21)");
}
