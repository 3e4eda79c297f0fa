// The UI language command: saved language, active cloud address and its log entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cloud_api.hpp"
#include "helpers/command_harness.hpp"
#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace {

using nlohmann::json;
using test_helpers::CommandHarness;
using test_helpers::read_bytes;

// Each test starts with none of the five cloud address variables set, so the host's environment
// cannot choose the address. env's overlay is reset after the unsets.
class SyncUiLanguage : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "VITE_CLOUD_API_BASE_URL_ZH_CN",
                             "TOLVANE_CLOUD_API_BASE_URL_INTL", "VITE_CLOUD_API_BASE_URL_INTL",
                             "TOLVANE_CLOUD_API_BASE_URL"}) {
      unsetenv(name);
    }
    env::reset_overlay_for_tests();
  }

  // The whole app log. The assertions look only at its end or for a substring, so earlier entries
  // and each line's leading part do not matter.
  std::string log() const { return read_bytes(harness.data_dir() / "logs" / "app.log"); }

  CommandHarness harness;
};

TEST_F(SyncUiLanguage, SavesTheTrimmedLanguageAndSwitchesTheAddress) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "http://127.0.0.1:9/intl/");
  // Trimming removes the tab and the U+3000 ideographic space as well as the ASCII spaces, so the
  // saved language is exactly en.
  auto answer = harness.call("sync_ui_language", {{"language", " \ten\u3000 "}});
  ASSERT_EQ(answer.ok, true) << answer.error();
  // The answer is the INTL override without its trailing slash. The same value becomes
  // cloud_api_base_url and TOLVANE_CLOUD_API_BASE_URL.
  EXPECT_EQ(answer.value, "http://127.0.0.1:9/intl");
  EXPECT_EQ(read_bytes(harness.data_dir() / "ui_language"), "en");
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "http://127.0.0.1:9/intl");
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), "http://127.0.0.1:9/intl");

  // env_intl logs the variable as set, slash included, while next_api and env_active show the
  // trimmed address. previous_api is the default because nothing had switched the address before.
  std::string expected = std::string(" [i18n] sync_ui_language language=en previous_api=") +
                         cloud_api::kDefaultCloudApiBaseUrl +
                         " next_api=http://127.0.0.1:9/intl env_zh_cn= "
                         "env_intl=http://127.0.0.1:9/intl/ env_active=http://127.0.0.1:9/intl\n";
  EXPECT_TRUE(log().ends_with(expected)) << log();
}

TEST_F(SyncUiLanguage, OnlyExactZhCnSelectsItsOverrides) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "http://127.0.0.1:9/zh");
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "http://127.0.0.1:9/intl");
  // The match is exact and case-sensitive: zh-cn and bare zh both fall through to the INTL
  // override.
  EXPECT_EQ(harness.call("sync_ui_language", {{"language", "zh-CN"}}).value, "http://127.0.0.1:9/zh");
  EXPECT_EQ(harness.call("sync_ui_language", {{"language", "zh-cn"}}).value, "http://127.0.0.1:9/intl");
  EXPECT_EQ(harness.call("sync_ui_language", {{"language", "zh"}}).value, "http://127.0.0.1:9/intl");
  // The second call of a pair logs the same address twice.
  EXPECT_NE(log().find("language=zh previous_api=http://127.0.0.1:9/intl "
                       "next_api=http://127.0.0.1:9/intl "),
            std::string::npos)
      << log();
}

TEST_F(SyncUiLanguage, NoOverridesLeaveTheirPlacesEmpty) {
  auto answer = harness.call("sync_ui_language", {{"language", "ja"}});
  ASSERT_EQ(answer.ok, true) << answer.error();
  EXPECT_EQ(answer.value, cloud_api::kDefaultCloudApiBaseUrl);
  EXPECT_TRUE(log().ends_with(std::string(" env_zh_cn= env_intl= env_active=") +
                              cloud_api::kDefaultCloudApiBaseUrl + "\n"))
      << log();
}

TEST_F(SyncUiLanguage, BlankOrFailedSaveChangesNothing) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", "http://127.0.0.1:9/intl");
  ASSERT_EQ(harness.call("sync_ui_language", {{"language", "zh-CN"}}).ok, true);
  const std::string before = log();
  const std::string address = cloud_api::cloud_api_base_url();

  // Blank values include a newline followed by U+00A0. Each one fails with the fixed message, and
  // the saved zh-CN stays in place.
  for (const char* blank : {"", "   ", "\n\u00a0"}) {
    auto answer = harness.call("sync_ui_language", {{"language", blank}});
    EXPECT_EQ(answer.error(), "界面语言不能为空");
  }
  EXPECT_EQ(read_bytes(harness.data_dir() / "ui_language"), "zh-CN");

  // ui_language as a folder cannot be written.
  std::filesystem::remove(harness.data_dir() / "ui_language");
  // A directory under the file's name makes the write fail with OS error 21, which is EISDIR on
  // Linux.
  std::filesystem::create_directory(harness.data_dir() / "ui_language");
  auto failed = harness.call("sync_ui_language", {{"language", "en"}});
  EXPECT_EQ(failed.ok, false);
  EXPECT_TRUE(failed.error().ends_with(" (os error 21)")) << failed.error();

  // A failed save leaves the address, the active variable and the log exactly as they were before
  // the blank and failed calls.
  EXPECT_EQ(cloud_api::cloud_api_base_url(), address);
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), address);
  EXPECT_EQ(log(), before);
}

}  // namespace
