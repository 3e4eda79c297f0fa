// The remote service's task and point API, its records, the result downloads and the
// release check, against the fake service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app_release.hpp"
#include "cloud_api.hpp"
#include "helpers/fake_cloud.hpp"
#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using fake_cloud::Endpoint;
using fake_cloud::FakeCloud;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Fixture for the client tests: each test gets its own fake service on loopback and its own
// scratch folder. SetUp points the client at that fake's base before any call, so every request a
// test makes reaches the fake and is recorded there.
class CloudClient : public ::testing::Test {
 protected:
  void SetUp() override { fake_cloud::use_base(fake.base()); }

  // Records each request it receives, which tests read back with seen() and requests(). answer()
  // sets the reply one endpoint gives, and the case loops below change it before each call.
  FakeCloud fake;
  ScratchDir dir;
};

// Concatenates `unit` `times` times; zero or a negative count gives an empty string. The tests use
// it to build long bodies out of multibyte characters.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------

TEST(CloudRecords, TaskResponseReadsOptionalsAndRefusesBadShapes) {
  // The body has a trailing space, null optionals, an unknown field "extra" and pollAfterMs at the
  // largest u64 value. All of these are accepted: null reads as no value, the unknown field is
  // ignored and the full 64-bit range is kept.
  auto full = cloud_api::read_cloud_task_response(
      R"({"id":"c1","status":"running","output":null,"errorMessage":null,"pollAfterMs":18446744073709551615,"extra":[1]} )");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, "c1");
  EXPECT_FALSE(full->output.has_value());
  EXPECT_FALSE(full->error_message.has_value());
  EXPECT_EQ(full->poll_after_ms, 18446744073709551615ull);

  // Every body here must be refused: a repeated key, a negative or fractional poll interval, a
  // missing id, and a second JSON value after the object. A null error means only the refusal is
  // checked, not its text.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"id":"a","id":"b","status":"x"})", "duplicate field `id`"},
      {R"({"id":"a","status":"x","pollAfterMs":-1})", "invalid value: integer -1, expected u64"},
      {R"({"id":"a","status":"x","pollAfterMs":1.5})", "invalid type: floating point 1.5, expected u64"},
      {R"({"status":"x"})", "missing field `id`"},
      {R"({"id":"a","status":"x"} {})", nullptr},
  };
  for (const auto& c : cases) {
    auto read = cloud_api::read_cloud_task_response(c.body);
    ASSERT_FALSE(read) << c.body;
    if (c.error) {
      EXPECT_EQ(read.error(), c.error) << c.body;
    }
  }
}

TEST(CloudRecords, DebitResponseDefaultsFlagsButNeedsBalance) {
  // Absent skipped and alreadyDebited flags read as false. balanceAfter has no default, and an
  // explicit null flag is refused rather than read as absent.
  auto debit = cloud_api::read_cloud_task_debit_response(R"({"cost":5,"balanceAfter":95})");
  ASSERT_TRUE(debit) << debit.error();
  EXPECT_FALSE(debit->skipped);
  EXPECT_FALSE(debit->already_debited);
  EXPECT_EQ(cloud_api::read_cloud_task_debit_response(R"({"cost":5})").error(), "missing field `balanceAfter`");
  EXPECT_FALSE(cloud_api::read_cloud_task_debit_response(R"({"cost":5,"balanceAfter":1,"skipped":null})"));
  EXPECT_EQ(cloud_api::read_cloud_task_debit_response(R"({"cost":1,"cost":2,"balanceAfter":1})").error(),
            "duplicate field `cost`");
}

TEST(CloudRecords, PrimaryImageUrlIsTheFirstUsableImageTrimmed) {
  // The reader walks the artifacts in order. It skips the mask kind, the blank url, the non-object
  // entry and the numeric url, then takes the fifth entry's url with its surrounding whitespace
  // trimmed. The later image is never reached.
  json output = {{"artifacts", json::array({{{"kind", "mask"}, {"url", "m"}},
                                            {{"kind", "image"}, {"url", "  "}},
                                            "not an object",
                                            {{"kind", "image"}, {"url", 5}},
                                            {{"kind", "image"}, {"url", "  https://x/r.png \n"}},
                                            {{"kind", "image"}, {"url", "https://x/second.png"}}})}};
  EXPECT_EQ(cloud_api::extract_primary_image_url(output), "https://x/r.png");
  // Anything without an artifacts array gives no url: null, a bare string, an empty object, or
  // artifacts that is a string.
  for (const json& none : {json(nullptr), json("text"), json::object(), json{{"artifacts", "x"}}}) {
    EXPECT_EQ(cloud_api::extract_primary_image_url(none), std::nullopt) << none.dump();
  }
}

// ---- debit --------------------------------------------------------------------------------

TEST_F(CloudClient, DebitSendsItsBodyWithTheBearerToken) {
  // The fake's own debit answer reports a cost of 5 unless a test sets another answer.
  auto debit = cloud_api::debit_cloud_task_points("tok", "task-1", "cloud.image_translate", "m1");
  ASSERT_TRUE(debit) << debit.error();
  EXPECT_EQ(debit->cost, 5);
  auto seen = fake.seen("POST", "/api/points/cloud-task/debit");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  // The body is compared byte for byte, so its keys must come out in exactly this order, which is
  // not the order of the arguments.
  EXPECT_EQ(seen[0].body, R"({"clientTaskId":"task-1","modelKey":"m1","productType":"cloud.image_translate"})");
}

TEST_F(CloudClient, DebitFailureTexts) {
  // A 409 with a non-blank message returns that message untouched, spaces included. A blank
  // message, a missing message or a non-JSON 409 falls back to one fixed text. Other error
  // statuses give the status line and the raw body. A 299 counts as success, so its body reaches
  // the parser and fails there.
  struct Case {
    fake_cloud::Answer answer;
    std::string expected;
  } cases[] = {
      {{409, R"({"message":"  余额不足，请充值 "})"}, "  余额不足，请充值 "},
      {{409, R"({"message":"   "})"}, "积分余额不足。"},
      {{409, R"({})"}, "积分余额不足。"},
      {{409, "not json", "text/plain"}, "积分余额不足。"},
      {{402, R"({"error":"pay"})"}, R"(cloud points debit failed: 402 Payment Required {"error":"pay"})"},
      {{299, "nonsense"}, "failed to parse cloud points debit response: "},
      {{200, R"({"cost":1})"}, "failed to parse cloud points debit response: missing field `balanceAfter`"},
  };
  for (const auto& c : cases) {
    fake.answer(Endpoint::Debit, c.answer);
    auto debit = cloud_api::debit_cloud_task_points("tok", "t", "p", "m");
    ASSERT_FALSE(debit) << c.answer.body;
    // Texts ending in ": " are only prefixes, because the parser's own message after them is not
    // pinned.
    if (c.expected.ends_with(": ")) {
      EXPECT_THAT(debit.error(), StartsWith(c.expected));
    } else {
      EXPECT_EQ(debit.error(), c.expected);
    }
  }
}

TEST_F(CloudClient, TokenEchoedInAnErrorIsMasked) {
  // The token appears twice in the detail, and both copies come back as *** in the error text.
  fake.answer(Endpoint::Debit, {500, R"({"detail":"bad token secret-tok-123, secret-tok-123"})"});
  auto debit = cloud_api::debit_cloud_task_points("secret-tok-123", "t", "p", "m");
  ASSERT_FALSE(debit);
  EXPECT_EQ(debit.error(), R"(cloud points debit failed: 500 Internal Server Error {"detail":"bad token ***, ***"})");
}

// ---- creation -----------------------------------------------------------------------------

TEST_F(CloudClient, CreationSendsTheFormInOrder) {
  // The bytes include a NUL, so the length 15 is passed explicitly and the string is not cut
  // short. The exact comparison of the image part's content below shows binary data goes through
  // intact.
  const std::string image("\x89PNG\r\n\x1a\n\0binary", 15);
  write_bytes(dir / "photo.JPG", image);
  json input = {{"ignore_product", true}, {"model_key", "m"}};
  auto created = cloud_api::create_task_multipart("tok", "cloud.image_translate", "task-1", input, dir / "photo.JPG");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id, "ct-1");

  auto seen = fake.seen("POST", "/api/tasks/multipart");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  const auto& parts = seen[0].parts;
  // The form is exactly four parts in a fixed order. Only the image part carries a file name, and
  // the upper-case .JPG extension still maps to image/jpeg.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "productType");
  EXPECT_EQ(parts[0].content, "cloud.image_translate");
  EXPECT_EQ(parts[1].name, "input");
  EXPECT_EQ(parts[1].content, R"({"ignore_product":true,"model_key":"m"})");
  EXPECT_EQ(parts[2].name, "clientTaskId");
  EXPECT_EQ(parts[2].content, "task-1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parts[i].file_name, "") << i;
  EXPECT_EQ(parts[3].name, "image");
  EXPECT_EQ(parts[3].file_name, "photo.JPG");
  EXPECT_EQ(parts[3].content_type, "image/jpeg");
  EXPECT_EQ(parts[3].content, image);
}

TEST_F(CloudClient, CreationContentTypesAndFileNames) {
  struct Case {
    std::string name;
    std::string file_name;
    std::string type;
  } cases[] = {
      {"a.jpeg", "a.jpeg", "image/jpeg"}, {"b.WEBP", "b.WEBP", "image/webp"}, {"scan.heic", "scan.heic", "image/png"},
      {"noext", "noext", "image/png"},    {"bad\xff.jpg", "image.png", "image/png"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / c.name, "x");
    ASSERT_TRUE(cloud_api::create_task_multipart("tok", "p", "t", json::object(), dir / c.name)) << c.name;
    // Each case makes exactly one request, so the last recorded request is that case's.
    auto parts = fake.requests().back().parts;
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3].file_name, c.file_name) << c.name;
    EXPECT_EQ(parts[3].content_type, c.type) << c.name;
  }
}

TEST_F(CloudClient, CreationFailures) {
  // The file is read before anything is sent, so a missing image fails with no request at all.
  auto unreadable = cloud_api::create_task_multipart("tok", "p", "t", json::object(), dir / "missing.png");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), StartsWith("failed to read image file: No such file or directory (os error 2)"));
  EXPECT_EQ(fake.requests().size(), 0u);

  write_bytes(dir / "a.png", "x");
  // 2000 characters of three bytes each make 6000 bytes. The error keeps the first 800 whole
  // characters, 2400 bytes, after the status line.
  const std::string body = repeat("错", 2000);
  fake.answer(Endpoint::Create, {500, body, "text/plain"});
  auto refused = cloud_api::create_task_multipart("tok", "p", "t", json::object(), dir / "a.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to create cloud task: 500 Internal Server Error " + repeat("错", 800));

  // A 200 reply whose id is empty is refused as a parse failure rather than returned as a task.
  fake.answer(Endpoint::Create, {200, R"({"id":"","status":"queued"})"});
  auto empty_id = cloud_api::create_task_multipart("tok", "p", "t", json::object(), dir / "a.png");
  ASSERT_FALSE(empty_id);
  EXPECT_THAT(empty_id.error(), StartsWith("failed to parse cloud task create response: "));
}

// ---- polls and refunds ------------------------------------------------------------------

TEST_F(CloudClient, PollSendsTheIdAsOneSegment) {
  // The id holds "/" and "?". Both are percent-encoded, so the id stays one path segment and the
  // request carries no query.
  fake.script_polls("a/b?c", {{{"status", "running"}, {"pollAfterMs", 10}}});
  auto polled = cloud_api::get_cloud_task("tok", "a/b?c");
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, "running");
  auto seen = fake.seen("GET", "/api/tasks/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/tasks/a%2Fb%3Fc");
  EXPECT_EQ(seen[0].query, "");
}

TEST_F(CloudClient, PollFailures) {
  // A 404 with a non-JSON body is reported as a poll failure that carries the status line. A
  // negative interval in a 200 reply gives the record reader's own text after the parse prefix.
  fake.answer(Endpoint::Poll, {404, "not json at all"});
  auto missing = cloud_api::get_cloud_task("tok", "c1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("failed to poll cloud task: "));
  EXPECT_THAT(missing.error(), HasSubstr("404 Not Found"));

  fake.answer(Endpoint::Poll, {200, R"({"id":"c1","status":"x","pollAfterMs":-5})"});
  auto negative = cloud_api::get_cloud_task("tok", "c1");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "failed to parse cloud task poll response: invalid value: integer -5, expected u64");
}

TEST_F(CloudClient, RedirectedPollCarriesNoAuthorizationToAnotherPort) {
  // A second fake on another port. The first redirects polls to it, and the client follows the
  // redirect but sends Authorization only to the original server. "<absent>" is the fake's marker
  // for a missing header.
  FakeCloud other;
  fake.redirect_polls_to(other.base());
  other.script_polls("c1", {{{"status", "running"}}});
  auto polled = cloud_api::get_cloud_task("tok", "c1");
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(fake.seen("GET", "/api/tasks/c1").at(0).authorization, "Bearer tok");
  EXPECT_EQ(other.seen("GET", "/api/tasks/c1").at(0).authorization, "<absent>");
}

TEST_F(CloudClient, PlainHttpOffLoopbackConnectsNowhere) {
  // A name that would resolve nowhere anyway; the refusal comes before any lookup.
  fake_cloud::use_base("http://cloud.invalid/api");
  // The three kinds of call are each refused with their own prefix and the host name. None of them
  // reaches the network.
  auto polled = cloud_api::get_cloud_task("tok", "c1");
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "failed to poll cloud task: refusing plain http to cloud.invalid");
  auto debit = cloud_api::debit_cloud_task_points("tok", "t", "p", "m");
  ASSERT_FALSE(debit);
  EXPECT_EQ(debit.error(), "cloud points debit request failed: refusing plain http to cloud.invalid");
  auto release = app_release::check_app_release();
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), "failed to check app release: refusing plain http to cloud.invalid");
}

TEST_F(CloudClient, RefundReadsNoBodyButRefusesErrorStatuses) {
  // A 200 refund succeeds without its body being parsed, even when that body is not JSON. The
  // request body holds only the client task id, and a 500 is refused.
  fake.answer(Endpoint::Refund, {200, "not json", "text/plain"});
  EXPECT_TRUE(cloud_api::refund_cloud_task_points("tok", "task-1"));
  EXPECT_EQ(fake.seen("POST", "/api/points/cloud-task/refund").at(0).body, R"({"clientTaskId":"task-1"})");
  fake.answer(Endpoint::Refund, {500, "{}"});
  auto refused = cloud_api::refund_cloud_task_points("tok", "task-1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("cloud points refund failed: "));
}

// ---- downloads ----------------------------------------------------------------------------

TEST_F(CloudClient, DownloadsCarryNoAuthorizationAndCreateFolders) {
  // The bytes download and the file download fetch the same artifact. The file's folders a and b
  // do not exist beforehand and are created. No request under /files/ carries Authorization.
  fake.put_file("r.png", "result bytes");
  auto bytes = cloud_api::download_url_to_bytes(fake.file_url("r.png"));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, "result bytes");

  const fs::path target = dir / "a" / "b" / "out.png";
  ASSERT_TRUE(cloud_api::download_url_to_file(fake.file_url("r.png"), target));
  EXPECT_EQ(read_bytes(target), "result bytes");
  for (const auto& seen : fake.seen("GET", "/files/")) EXPECT_EQ(seen.authorization, "<absent>");
}

TEST_F(CloudClient, FailedDownloadsLeaveTheEarlierFileAndNoTemporary) {
  const fs::path target = dir / "work" / "inpainted.png";
  write_bytes(target, "earlier");
  // cut.png is served cut short, which fails while reading the bytes rather than at the request.
  fake.truncate_file("cut.png", std::string(5000, 'x'));
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {fake.file_url("missing.png"), "failed to download cloud artifact: "},
      {fake.file_url("cut.png"), "failed to read cloud artifact bytes: "},
      {"file:///etc/passwd", "failed to download cloud artifact: "},
  };
  for (const auto& c : cases) {
    auto bytes = cloud_api::download_url_to_bytes(c.url);
    ASSERT_FALSE(bytes) << c.url;
    EXPECT_THAT(bytes.error(), StartsWith(c.prefix));
    auto file = cloud_api::download_url_to_file(c.url, target);
    ASSERT_FALSE(file) << c.url;
    EXPECT_THAT(file.error(), StartsWith(c.prefix));
    EXPECT_EQ(read_bytes(target), "earlier");
    // Only inpainted.png may remain, so no temporary file is left beside it.
    std::vector<fs::path> entries(fs::directory_iterator(dir / "work"), fs::directory_iterator{});
    EXPECT_EQ(entries.size(), 1u) << c.url;
  }
  // A failed download into folders that did not exist leaves none of them behind.
  ASSERT_FALSE(cloud_api::download_url_to_file(fake.file_url("missing.png"), dir / "new" / "deeper" / "x.png"));
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST_F(CloudClient, ArtifactRedirectIsFollowed) {
  // Unlike polls, whose redirect drops the token, an artifact redirect to another server is simply
  // followed and its bytes returned.
  FakeCloud second;
  second.put_file("r.png", "elsewhere");
  fake.redirect_file("r.png", second.file_url("r.png"));
  auto bytes = cloud_api::download_url_to_bytes(fake.file_url("r.png"));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, "elsewhere");
}

// ---- release check ------------------------------------------------------------------------

namespace {

// A complete release record. `overrides` is merged at the top level, replacing or adding keys, so
// each test can change one field.
json release(json overrides = json::object()) {
  json info = {{"id", "r1"},          {"version", "1.5.0"},  {"platform", "LINUX_X64"},
               {"publishedAt", 1700000000000}, {"releaseNotesHtml", "<p>x</p>"}, {"enabled", true},
               {"forceUpdate", false}, {"downloadUrl", "https://d/x"}, {"createdAt", 1},
               {"updatedAt", 2}};
  info.update(overrides);
  return info;
}

}  // namespace

TEST_F(CloudClient, ReleaseCheckSendsPlatformAndVersionAndKeepsFieldOrder) {
  // The extra minVersion and the top-level "other" are dropped from to_json. Its fields come out
  // in the record's own order, not sorted, which the exact string comparison pins.
  json answer = {{"hasUpdate", true}, {"release", release({{"minVersion", "1.0"}})}, {"other", 1}};
  fake.answer(Endpoint::Release, {200, answer.dump()});
  auto check = app_release::check_app_release();
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->to_json().dump(),
            R"({"hasUpdate":true,"release":{"id":"r1","version":"1.5.0","platform":"LINUX_X64",)"
            R"("publishedAt":1700000000000,"releaseNotesHtml":"<p>x</p>","enabled":true,"forceUpdate":false,)"
            R"("downloadUrl":"https://d/x","createdAt":1,"updatedAt":2}})");
  auto seen = fake.seen("GET", "/api/translate-releases/check");
  ASSERT_EQ(seen.size(), 1u);
  // The check sends the platform and the current version as its query, and no Authorization.
  EXPECT_EQ(seen[0].query, "platform=LINUX_X64&currentVersion=1.4.4");
  EXPECT_EQ(seen[0].authorization, "<absent>");

  fake.answer(Endpoint::Release, {200, R"({"hasUpdate":false})"});
  // Without a release in the answer, to_json still writes release, as null.
  EXPECT_EQ(app_release::check_app_release()->to_json().dump(), R"({"hasUpdate":false,"release":null})");
}

TEST_F(CloudClient, ReleaseCheckFailures) {
  // Gives the full record with one key removed, to test a missing required field.
  auto without = [](const char* key) {
    json info = release();
    info.erase(key);
    return info;
  };
  std::string exponent_form = json{{"hasUpdate", true}, {"release", release()}}.dump();
  // The 13 digits of publishedAt become "1e3", an integral value in exponent form. It is still
  // read as floating point and refused.
  exponent_form.replace(exponent_form.find("1700000000000"), 13, "1e3");
  struct Case {
    fake_cloud::Answer answer;
    std::string prefix;
  } cases[] = {
      {{404, "{}"}, "failed to check app release: "},
      {{500, "{}"}, "failed to check app release: "},
      {{200, "<html>", "text/html"}, "failed to parse app release check: "},
      {{200, R"({"release":null})"}, "failed to parse app release check: missing field `hasUpdate`"},
      {{200, json{{"hasUpdate", true}, {"release", without("downloadUrl")}}.dump()},
       "failed to parse app release check: missing field `downloadUrl`"},
      {{200, json{{"hasUpdate", true}, {"release", release({{"publishedAt", "x"}})}}.dump()},
       "failed to parse app release check: invalid type: string \"x\""},
      {{200, json{{"hasUpdate", true}, {"release", release({{"publishedAt", 1.5}})}}.dump()},
       "failed to parse app release check: invalid type: floating point"},
      {{200, exponent_form}, "failed to parse app release check: invalid type: floating point"},
      {{200, R"({"hasUpdate":true,"hasUpdate":false})"}, "failed to parse app release check: duplicate field `hasUpdate`"},
  };
  for (const auto& c : cases) {
    fake.answer(Endpoint::Release, c.answer);
    auto check = app_release::check_app_release();
    ASSERT_FALSE(check) << c.answer.body;
    EXPECT_THAT(check.error(), StartsWith(c.prefix)) << c.answer.body;
  }
}
