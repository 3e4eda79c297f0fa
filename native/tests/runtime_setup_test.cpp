/*
 * Tests how the runtime setup manager decides whether to prompt for a runtime download and where
 * to download it from. Each test points the manager at a fake configuration service, whose answer
 * is a JSON list of entries searched for the download address. evaluate_state combines that
 * address with the installed and skipped flags, and start_download hands it to the installer
 * through the manager's progress handle. manager() builds a new instance on every call, so a test
 * that relies on cached state keeps one instance.
 */
#include "runtime/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"
#include "runtime/env_config.hpp"
#include "support/http.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_test::config_entry;

namespace {

// The generic key and the key for this platform; the platform key is preferred when both are set.
const std::string kGeneric = "TRANSLATE_RUNTIME_BUNDLE_DOWNLOAD_URL";
const std::string kPlatform = "TRANSLATE_RUNTIME_BUNDLE_DOWNLOAD_URL_LINUX_X64";

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http::global_init());
    service->export_base();
    sandbox.init_paths();
  }
  std::shared_ptr<runtime::setup::RuntimeSetupManager> manager() {
    // Each manager gets its own progress handle, so nothing recorded by one shows up in the next.
    return std::make_shared<runtime::setup::RuntimeSetupManager>(runtime::installer::new_download_progress_handle());
  }

  python_test::Sandbox sandbox;
  // Held through a pointer so a test can destroy the service midway and show the manager no longer
  // needs it.
  std::unique_ptr<runtime_test::FakeService> service = std::make_unique<runtime_test::FakeService>();
};

}  // namespace

TEST_F(Setup, TheAddressComesFromTheConfigurationList) {
  // Builds a one-entry list missing one key, to show that the absence of any required key rejects
  // the whole list.
  auto entry_without = [](const char* key) {
    json entry = config_entry(kGeneric, "https://a.example/b.7z");
    entry.erase(key);
    return json::array({entry}).dump();
  };
  auto with = [](json entry, const char* key, json value) {
    entry[key] = std::move(value);
    return entry;
  };
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<std::string> url;
  };
  // The cases pin down these rules. The platform key beats the generic one in any order, and
  // values are trimmed. A blank value ends the search for its key at its first match, so a later
  // platform entry is not tried and the generic key decides. Disabled entries, the translate_app
  // scope and non-global scope types are skipped, and unknown keys are allowed. A missing key, a
  // wrong type, a null or a repeated key rejects the list. A 404, an object or a body that isn't
  // JSON gives no address.
  const std::vector<Case> cases = {
      {"platform key wins wherever it stands", 200,
       json::array({config_entry(kGeneric, "https://g/x.7z"), config_entry(kPlatform, "https://p/x.7z")}).dump(),
       "https://p/x.7z"},
      {"value trimmed", 200, json::array({config_entry(kGeneric, "  https://g/x.7z \n")}).dump(), "https://g/x.7z"},
      {"a blank first match ends its key, then the generic key", 200,
       json::array({config_entry(kPlatform, " \t "), config_entry(kPlatform, "https://p/x.7z"),
                    config_entry(kGeneric, "https://g/x.7z")})
           .dump(),
       "https://g/x.7z"},
      {"disabled entries passed over", 200,
       json::array({config_entry(kGeneric, "https://off/x.7z", false), config_entry(kGeneric, "https://on/x.7z")}).dump(),
       "https://on/x.7z"},
      {"the UI's own scope ignored", 200,
       json::array({config_entry(kGeneric, "https://app/x.7z", true, "translate_app")}).dump(), std::nullopt},
      {"other global scope type only", 200,
       json::array({with(config_entry(kGeneric, "https://u/x.7z"), "scopeType", "user")}).dump(), std::nullopt},
      {"unknown keys skipped", 200,
       json::array({with(config_entry(kGeneric, "https://g/x.7z"), "note", json::array({1, 2}))}).dump(),
       "https://g/x.7z"},
      {"a missing key rejects the list", 200, entry_without("valueTemplate"), std::nullopt},
      {"enabled as text rejects the list", 200,
       json::array({with(config_entry(kGeneric, "https://g/x.7z"), "enabled", "true"),
                    config_entry(kPlatform, "https://p/x.7z")})
           .dump(),
       std::nullopt},
      {"null rejects the list", 200,
       json::array({config_entry(kPlatform, "https://p/x.7z"), with(config_entry(kGeneric, "x"), "scopeRef", nullptr)})
           .dump(),
       std::nullopt},
      {"a repeated key rejects the list", 200,
       R"([{"scopeType":"global","scopeRef":"translate_runtime_bundle","envKey":")" + kGeneric +
           R"(","valueTemplate":"https://a/x.7z","valueTemplate":"https://b/x.7z","enabled":true}])",
       std::nullopt},
      {"404", 404, json::array({config_entry(kGeneric, "https://g/x.7z")}).dump(), std::nullopt},
      {"an object instead of a list", 200, json{{"items", json::array({config_entry(kGeneric, "https://g")})}}.dump(),
       std::nullopt},
      {"no JSON", 200, "<html></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->set_configs(c.status, c.body);
    auto state = manager()->evaluate_state();
    EXPECT_EQ(state.download_url, c.url);
    // A prompt is wanted exactly when an address was found, since nothing is installed or skipped
    // here.
    EXPECT_EQ(state.needs_prompt, c.url.has_value());
    EXPECT_FALSE(state.installed);
  }
}

TEST_F(Setup, StateRecordHasItsKeysInOrder) {
  service->offer("https://cdn.example/runtime.7z");
  EXPECT_EQ(manager()->evaluate_state().to_json().dump(),
            R"({"needsPrompt":true,"skipped":false,"installed":false,"bundledInstall":false,)"
            R"("downloadUrl":"https://cdn.example/runtime.7z","platform":"linux-x86_64",)"
            R"("downloadInProgress":false,"unavailableReason":null})");
}

TEST_F(Setup, AnInstalledRuntimeAsksNothing) {
  // With a managed runtime in place the manager asks the service nothing: there is no address and
  // no prompt, and start_download succeeds without starting anything, leaving the record idle.
  sandbox.install_managed_runtime();
  service->offer("https://cdn.example/runtime.7z");
  auto setup = manager();
  auto state = setup->evaluate_state();
  EXPECT_TRUE(state.installed);
  EXPECT_FALSE(state.needs_prompt);
  EXPECT_EQ(state.download_url, std::nullopt);
  EXPECT_TRUE(setup->start_download());
  EXPECT_EQ(setup->download_progress().phase, "idle");
  EXPECT_EQ(service->config_requests(), 0);
}

TEST_F(Setup, SkippedStillLooksTheAddressUp) {
  service->offer("https://cdn.example/runtime.7z");
  // Skipping only turns the prompt off; the address is still looked up and reported.
  ASSERT_TRUE(app_paths::set_runtime_setup_skipped(true));
  auto state = manager()->evaluate_state();
  EXPECT_TRUE(state.skipped);
  EXPECT_FALSE(state.needs_prompt);
  EXPECT_EQ(state.download_url, "https://cdn.example/runtime.7z");
}

TEST_F(Setup, FailuresAreNotCachedAndAFoundAddressIs) {
  auto setup = manager();
  // Each failed lookup goes back to the service: two calls make two requests.
  service->set_configs(404, "");
  EXPECT_EQ(setup->resolve_download_url(), std::nullopt);
  EXPECT_EQ(setup->resolve_download_url(), std::nullopt);
  EXPECT_EQ(service->config_requests(), 2);

  // The bundle lives elsewhere; the configuration service then goes away for good.
  runtime_test::FakeService bundles;
  bundles.serve_bytes("held", "x", runtime_test::Delivery::Gated);
  service->offer(bundles.url("/files/held"));
  // A found address costs one more request and is then kept; with the service gone, evaluate_state
  // and start_download still use it.
  EXPECT_EQ(setup->resolve_download_url(), bundles.url("/files/held"));
  EXPECT_EQ(service->config_requests(), 3);
  service.reset();

  EXPECT_EQ(setup->evaluate_state().download_url, bundles.url("/files/held"));
  auto started = setup->start_download();
  ASSERT_TRUE(started) << started.error();
  auto state = setup->evaluate_state();
  EXPECT_TRUE(state.download_in_progress);
  auto progress = setup->download_progress();
  // Right after start, the record reads downloading and the state reports a download in progress;
  // once the gate opens, the non-archive body fails the run and the flag clears.
  EXPECT_EQ(progress.phase, "downloading");
  bundles.open_gate();
  EXPECT_TRUE(python_test::wait_until([&] { return !setup->download_progress().running(); }));
  EXPECT_FALSE(setup->evaluate_state().download_in_progress);
  EXPECT_EQ(setup->download_progress().phase, "failed");
}

TEST_F(Setup, TheListIsReadUnderTheServiceBound) {
  // A valid list padded with white space to exactly `size` bytes.
  auto list_of_size = [](std::size_t size) {
    const std::string entry = config_entry(kGeneric, "https://g/x.7z").dump();
    return "[" + std::string(size - entry.size() - 2, ' ') + entry + "]";
  };
  auto setup = manager();
  // One byte over the bound gives no address.
  service->set_configs(200, list_of_size(cloud_api::kMaxAnswerBytes + 1));
  EXPECT_EQ(setup->resolve_download_url(), std::nullopt);
  // Nothing of the refused answer was kept: the next look asks again, and a list right
  // at the bound is read whole.
  service->set_configs(200, list_of_size(cloud_api::kMaxAnswerBytes));
  EXPECT_EQ(setup->resolve_download_url(), "https://g/x.7z");
  EXPECT_EQ(service->config_requests(), 2);
}

TEST_F(Setup, WithoutAnAddressNothingStarts) {
  // An empty list is valid but holds no address, so start_download refuses with the not-configured
  // text and the progress record stays idle.
  service->set_configs(200, "[]");
  auto setup = manager();
  auto started = setup->start_download();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "未配置当前平台的 Python 运行环境下载地址");
  EXPECT_EQ(setup->download_progress().to_json().dump(),
            R"({"phase":"idle","percent":null,"message":"","error":null})");
}

TEST_F(Setup, PoisonedLocksNeverFail) {
  service->offer("https://cdn.example/runtime.7z");
  auto progress = runtime::installer::new_download_progress_handle();
  runtime::setup::RuntimeSetupManager setup(progress);
  // An extracting record counts as a download in progress, not only a downloading one.
  ASSERT_TRUE(runtime::installer::update_progress(progress, "extracting", "extracting", 100, std::nullopt));
  EXPECT_TRUE(setup.evaluate_state().download_in_progress);
  // Once the lock is poisoned, evaluate_state and download_progress fall back to a
  // not-in-progress, idle view instead of failing, while start_download reports the poisoned lock.
  progress->poison();
  EXPECT_FALSE(setup.evaluate_state().download_in_progress);
  EXPECT_EQ(setup.download_progress().to_json().dump(), R"({"phase":"idle","percent":null,"message":"","error":null})");
  EXPECT_EQ(setup.start_download().error(), "progress mutex poisoned");
}
