// The cloud task flow against the fake service: the road to a completed task, what is
// refunded when, polling, the project document, and runs that meet pauses and retries.
#include "cloud_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "helpers/engine_fixture.hpp"
#include "helpers/fake_cloud.hpp"
#include "helpers/scratch.hpp"
#include "lib.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using fake_cloud::Endpoint;
using fake_cloud::FakeCloud;
using nlohmann::json;
using std::chrono::milliseconds;
using test_helpers::read_bytes;
using test_helpers::write_bytes;
using ::testing::StartsWith;

namespace {

// A clock that only moves when the flow sleeps; every wait is recorded.
struct FakeClock {
  // Shared pointers let the lambdas from settings() and the test see the same time and waits, even
  // when the FakeClock itself was a temporary, as in run(id).
  std::shared_ptr<milliseconds> elapsed = std::make_shared<milliseconds>(0);
  std::shared_ptr<std::vector<milliseconds>> waits = std::make_shared<std::vector<milliseconds>>();

  cloud_task::PollSettings settings() const {
    cloud_task::PollSettings settings;
    // Reports a default steady_clock time point plus the sum of all sleeps, so the flow's deadline
    // checks see time advance only through its own waits.
    settings.now = [elapsed = elapsed] { return std::chrono::steady_clock::time_point() + *elapsed; };
    settings.sleep = [elapsed = elapsed, waits = waits](milliseconds wait) {
      *elapsed += wait;
      waits->push_back(wait);
    };
    return settings;
  }
};

// The expected project document, byte for byte. It uses a two-space indent, keys in sorted order,
// and strings escaped through json dump. The image width and height are repeated on the base
// image, the canvas and the document.
std::string project_document(const std::string& file_name, const std::string& url, int width, int height) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  return "{\n"
         "  \"canvas\": {\n"
         "    \"children\": [\n"
         "      {\n"
         "        \"draggable\": false,\n"
         "        \"editable\": true,\n"
         "        \"height\": " + h + ",\n"
         "        \"hittable\": true,\n"
         "        \"id\": \"base-image\",\n"
         "        \"locked\": true,\n"
         "        \"name\": " + json(file_name).dump() + ",\n"
         "        \"tag\": \"Image\",\n"
         "        \"url\": " + json(url).dump() + ",\n"
         "        \"width\": " + w + ",\n"
         "        \"x\": 0,\n"
         "        \"y\": 0\n"
         "      }\n"
         "    ],\n"
         "    \"editable\": false,\n"
         "    \"fill\": \"transparent\",\n"
         "    \"height\": " + h + ",\n"
         "    \"hitChildren\": true,\n"
         "    \"id\": \"editor-page\",\n"
         "    \"tag\": \"Frame\",\n"
         "    \"width\": " + w + ",\n"
         "    \"x\": 0,\n"
         "    \"y\": 0\n"
         "  },\n"
         "  \"document\": {\n"
         "    \"backgroundColor\": \"transparent\",\n"
         "    \"backgroundImageUrl\": \"\",\n"
         "    \"backgroundType\": \"color\",\n"
         "    \"clipContent\": true,\n"
         "    \"height\": " + h + ",\n"
         "    \"showRulers\": false,\n"
         "    \"width\": " + w + "\n"
         "  },\n"
         "  \"fileName\": " + json(file_name).dump() + ",\n"
         "  \"sourceImageUrl\": " + json(url).dump() + ",\n"
         "  \"version\": 1\n"
         "}";
}

class CloudFlow : public ::testing::Test {
 protected:
  void SetUp() override { serve(fake); }

  void serve(FakeCloud& service) {
    // Points the flow at this fake and stores a 3 by 2 PNG that scripted successes can refer to.
    fake_cloud::use_base(service.base());
    service.put_file("result.png", fake_cloud::png_bytes(3, 2));
  }

  // A cloud task as the queue's claim leaves it: "running", its image in its work directory.
  void add_task(const std::string& id, const std::string& file_name = "photo.JPG",
                std::optional<std::string> original = std::nullopt, bool claimed = true) {
    fs::path dir = engine.work_dir(id);
    // The contents are unique to the id, so an uploaded part can be matched to its task.
    write_bytes(dir / "source.jpg", "jpeg bytes of " + id);
    auto store = engine.db->lock();
    ASSERT_TRUE(store);
    // With an original path, the task is a batch item saved same_dir beside that file; without
    // one, it is a single cloud task.
    auto created = original ? (*store)->create_cloud_batch_task(id, file_name, (dir / "source.jpg").string(),
                                                                dir.string(), "ja", "en", "model-x", "tok", true,
                                                                *original, "same_dir", std::nullopt)
                            : (*store)->create_cloud_task(id, file_name, (dir / "source.jpg").string(),
                                                          dir.string(), "ja", "en", "model-x", "tok", true);
    ASSERT_TRUE(created) << created.error();
    // Unclaimed tasks stay queued for the CloudRuns tests, where the queue claims and dispatches
    // them itself.
    if (claimed) {
      ASSERT_TRUE((*store)->update_task_progress(id, db::TaskStatus::Running, 0, "Queued"));
    }
  }

  Status run(const std::string& id, const cloud_task::PollSettings& settings) {
    // The token, model, languages and ignore-product flag match what add_task stored.
    cloud_task::CloudTaskParams params{"tok", "model-x", "ja", "en", true};
    fs::path dir = engine.work_dir(id);
    return cloud_task::run_cloud_translation_task(engine.db, id, dir, dir / "source.jpg", engine.task(id).file_name,
                                                  params, settings);
  }
  // Uses a fresh fake clock, so no run ever waits in real time.
  Status run(const std::string& id) { return run(id, FakeClock().settings()); }

  engine_test::Engine engine;
  FakeCloud fake;
};

}  // namespace

TEST_F(CloudFlow, RoadFromRunningToCompleted) {
  add_task("t1");
  // One "queued" answer, then success: two polls and one download of the result.
  fake.script_polls("ct-1", {{{"status", "queued"}},
                             {{"status", "success"}, {"output", FakeCloud::image_output(fake.file_url("result.png"))}}});
  ASSERT_TRUE(run("t1"));

  const fs::path dir = engine.work_dir("t1");
  std::vector<std::string> calls;
  for (const auto& seen : fake.requests()) {
    calls.push_back(seen.method + " " + seen.path);
    bool artifact = seen.path.starts_with("/files/");
    // The artifact download carries no Authorization header, while every service call carries the
    // bearer token.
    EXPECT_EQ(seen.authorization, artifact ? "<absent>" : "Bearer tok") << seen.path;
  }
  // The debit comes before creation, so points are taken before the cloud task exists.
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/points/cloud-task/debit", "POST /api/tasks/multipart",
                                             "GET /api/tasks/ct-1", "GET /api/tasks/ct-1", "GET /files/result.png"}));
  auto create = fake.seen("POST", "/api/tasks/multipart").at(0);
  ASSERT_EQ(create.parts.size(), 4u);
  // Part 1 holds the settings JSON, with keys sorted and the work directory as output_dir. Part 2
  // holds the local task id.
  EXPECT_EQ(create.parts[1].content, R"({"ignore_product":true,"model_key":"model-x","output_dir":)" +
                                         json(dir.string()).dump() + R"(,"source_lang":"ja","target_lang":"en"})");
  EXPECT_EQ(create.parts[2].content, "t1");
  EXPECT_EQ(create.parts[3].file_name, "source.jpg");
  EXPECT_EQ(create.parts[3].content_type, "image/jpeg");
  EXPECT_EQ(create.parts[3].content, "jpeg bytes of t1");

  auto task = engine.task("t1");
  EXPECT_EQ(task.status, db::TaskStatus::Completed);
  EXPECT_EQ(task.progress, 100);
  EXPECT_EQ(task.cloud_task_id, "ct-1");
  EXPECT_EQ(task.inpainted_path, (dir / "inpainted.png").string());
  EXPECT_EQ(task.project_json_path, (dir / "project.json").string());
  EXPECT_EQ(read_bytes(dir / "inpainted.png"), fake_cloud::png_bytes(3, 2));
  // The project is built from the downloaded image, so its 3 by 2 size appears in the document.
  EXPECT_EQ(read_bytes(dir / "project.json"), project_document("photo.JPG", (dir / "inpainted.png").string(), 3, 2));
  auto project = engine.project_of("t1");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->project_json_path, (dir / "project.json").string());
}

TEST_F(CloudFlow, BatchItemExportsItsCopy) {
  const fs::path original = engine.sandbox.root() / "pick" / "page.png";
  write_bytes(original, "the user's page");
  add_task("b1", "page.png", original.string());
  ASSERT_TRUE(run("b1"));
  auto task = engine.task("b1");
  EXPECT_EQ(task.status, db::TaskStatus::Completed);
  const fs::path exported = original.parent_path() / "page_translated.png";
  EXPECT_EQ(task.output_path, exported.string());
  EXPECT_TRUE(fs::is_regular_file(exported));
  // The user's original is left untouched, and the export is a separate copy.
  EXPECT_EQ(read_bytes(original), "the user's page");
}

TEST_F(CloudFlow, WhatIsRefundedWhen) {
  const json image = FakeCloud::image_output("FILE");
  // These cases show the refund rule. When the debit fails (refused, or its reply cannot be read),
  // nothing is created and nothing is refunded. When creation fails, or the cloud reports failed
  // or canceled, the points are refunded. Once the cloud reports success, any later problem keeps
  // the points. An empty error message stays empty, while a missing or null one gets a fixed text.
  // A 6000-character error body is cut to 800 characters.
  struct Case {
    std::string name;
    std::function<void(FakeCloud&)> setup;
    std::string error;  // a text ending in ": " is a prefix
    bool refunded;
    bool created = true;
  } cases[] = {
      {"debit 409 with message", [](FakeCloud& f) { f.debit_refused("积分不够了"); }, "积分不够了", false, false},
      {"debit 409 without", [](FakeCloud& f) { f.debit_refused(std::nullopt); }, "积分余额不足。", false, false},
      {"debit 402", [](FakeCloud& f) { f.answer(Endpoint::Debit, {402, "{}"}); },
       "cloud points debit failed: 402 Payment Required {}", false, false},
      {"debit bad json", [](FakeCloud& f) { f.answer(Endpoint::Debit, {200, "{"}); },
       "failed to parse cloud points debit response: ", false, false},
      {"creation 500", [](FakeCloud& f) { f.answer(Endpoint::Create, {500, std::string(6000, 'x')}); },
       "failed to create cloud task: 500 Internal Server Error " + std::string(800, 'x'), true},
      {"failed, empty message",
       [](FakeCloud& f) { f.script_polls("ct-1", {{{"status", "failed"}, {"errorMessage", ""}}}); }, "", true},
      {"failed, no message", [](FakeCloud& f) { f.script_polls("ct-1", {{{"status", "failed"}}}); }, "云端翻译失败",
       true},
      {"canceled, null message",
       [](FakeCloud& f) { f.script_polls("ct-1", {{{"status", "canceled"}, {"errorMessage", nullptr}}}); },
       "云端翻译失败", true},
      {"success without output",
       [](FakeCloud& f) { f.script_polls("ct-1", {{{"status", "success"}, {"output", nullptr}}}); },
       "云端任务成功但缺少输出", false},
      {"success without image",
       [](FakeCloud& f) {
         f.script_polls("ct-1", {{{"status", "success"}, {"output", {{"artifacts", json::array()}}}}});
       },
       "云端任务成功但未返回图片", false},
      {"download 404", [](FakeCloud& f) { f.script_polls("ct-1", {{{"status", "success"}, {"output", FakeCloud::image_output(f.file_url("none.png"))}}}); },
       "failed to download cloud artifact: ", false},
      {"download truncated",
       [](FakeCloud& f) { f.truncate_file("result.png", fake_cloud::png_bytes(3, 2)); },
       "failed to read cloud artifact bytes: ", false},
      {"jpeg result", [](FakeCloud& f) { f.put_file("result.png", "\xFF\xD8\xFF\xE0" + std::string(200, 'j')); }, "invalid signature",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own fake and task id, so request counts and scripts do not carry over
    // between cases.
    FakeCloud service;
    serve(service);
    c.setup(service);
    const std::string id = "m" + std::to_string(n++);
    add_task(id);
    auto result = run(id);
    ASSERT_FALSE(result) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(result.error(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(service.count("POST", "/api/points/cloud-task/refund"), c.refunded ? 1u : 0u) << c.name;
    EXPECT_EQ(service.count("POST", "/api/tasks/multipart"), c.created ? 1u : 0u) << c.name;
    if (c.refunded) {
      // The refund names the local task id, not the cloud one.
      EXPECT_EQ(service.seen("POST", "/api/points/cloud-task/refund").at(0).body, R"({"clientTaskId":")" + id + "\"}");
    }
  }
}

TEST_F(CloudFlow, SkippedDebitLeavesRefundsOut) {
  struct Case {
    int cost;
    bool skipped;
    bool refunded;
  } cases[] = {{0, true, false}, {-1, true, false}, {0, false, true}, {5, true, true}};
  int n = 0;
  for (const auto& c : cases) {
    for (bool at_creation : {true, false}) {
      FakeCloud service;
      serve(service);
      service.debit(c.cost, c.skipped);
      if (at_creation) {
        service.answer(Endpoint::Create, {503, "busy"});
      } else {
        service.script_polls("ct-1", {{{"status", "failed"}}});
      }
      const std::string id = "s" + std::to_string(n++);
      add_task(id);
      ASSERT_FALSE(run(id));
      EXPECT_EQ(service.count("POST", "/api/points/cloud-task/refund"), c.refunded ? 1u : 0u)
          << c.cost << " " << c.skipped << " " << at_creation;
    }
  }
}

TEST_F(CloudFlow, FailedRefundKeepsTheCause) {
  // The refund itself fails, yet the error returned is still the cloud's own message.
  fake.refund_status(500);
  fake.script_polls("ct-1", {{{"status", "failed"}, {"errorMessage", "bad page"}}});
  add_task("t1");
  auto result = run("t1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "bad page");
}

TEST(CloudPollWait, RaisedCappedAndDefaulted) {
  cloud_task::PollSettings settings;
  struct Case {
    std::optional<std::uint64_t> after;
    milliseconds wait;
  } cases[] = {{0, milliseconds(1000)},    {200, milliseconds(1000)},        {1000, milliseconds(1000)},
               {1001, milliseconds(1001)}, {std::nullopt, milliseconds(2500)}, {UINT64_MAX, milliseconds(60000)},
               {60001, milliseconds(60000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_task::poll_wait(c.after, settings), c.wait) << (c.after ? std::to_string(*c.after) : "absent");
  }
}

TEST_F(CloudFlow, PollingEndsAtTheLimitWithoutRefund) {
  fake.script_polls("ct-1", {{{"status", "running"}, {"pollAfterMs", UINT64_MAX}}});
  add_task("t1");
  FakeClock clock;
  auto result = run("t1", clock.settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "云端任务轮询超时");
  // Every minute from 0 to 1800 s, the last exactly at the limit; then just past it.
  EXPECT_EQ(fake.count("GET", "/api/tasks/"), 31u);
  // Thirty capped waits of 60 s reach exactly 1800 s. The last sleep is only 1 ms, enough to pass
  // the limit, and no poll follows it.
  EXPECT_EQ(clock.waits->back(), milliseconds(1));
  // A timeout refunds nothing and keeps the recorded cloud id.
  EXPECT_EQ(fake.count("POST", "/api/points/cloud-task/refund"), 0u);
  EXPECT_EQ(engine.task("t1").cloud_task_id, "ct-1");
}

TEST_F(CloudFlow, OnlyExactFinalStatusesEndPolling) {
  // "Success" differs only in case and "completed" is not a final status, so polling goes on. The
  // first wait has no hint and lasts 2500 ms; the second uses the hint of 1001 ms.
  fake.script_polls("ct-1", {{{"status", "Success"}},
                             {{"status", "completed"}, {"pollAfterMs", 1001}},
                             {{"status", "success"}, {"output", FakeCloud::image_output(fake.file_url("result.png"))}}});
  add_task("t1");
  FakeClock clock;
  ASSERT_TRUE(run("t1", clock.settings()));
  EXPECT_EQ(fake.count("GET", "/api/tasks/"), 3u);
  EXPECT_EQ(*clock.waits, (std::vector<milliseconds>{milliseconds(2500), milliseconds(1001)}));
}

TEST_F(CloudFlow, OneFailedPollEndsTheRun) {
  // A poll error ends the run at once, with no second poll and no refund.
  fake.answer(Endpoint::Poll, {502, "gateway"});
  add_task("t1");
  auto result = run("t1");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("failed to poll cloud task: "));
  EXPECT_EQ(fake.count("GET", "/api/tasks/"), 1u);
  EXPECT_EQ(fake.count("POST", "/api/points/cloud-task/refund"), 0u);
}

TEST_F(CloudFlow, EmptyCloudIdIsRefundedAndNeverPolled) {
  // An empty cloud id counts as an unreadable create reply. The debit is refunded and no poll is
  // ever sent.
  fake.hand_out_id("");
  add_task("t1");
  auto result = run("t1");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("failed to parse cloud task create response: "));
  EXPECT_EQ(fake.count("GET", "/api/tasks"), 0u);
  EXPECT_EQ(fake.count("POST", "/api/points/cloud-task/refund"), 1u);
}

TEST_F(CloudFlow, TokenInAFailureIsMaskedBeforeItIsStored) {
  fake.answer(Endpoint::Create, {400, "credential tok is not valid"});
  add_task("t1");
  auto result = run("t1");
  ASSERT_FALSE(result);
  // The token "tok" from the service's reply appears as *** in the returned error.
  EXPECT_EQ(result.error(), "failed to create cloud task: 400 Bad Request credential *** is not valid");
}

TEST_F(CloudFlow, PausedRunGoesOnAndLeavesTheTaskPaused) {
  fake.script_polls("ct-1", {{{"status", "failed"}}});
  add_task("t1");
  // The pause is applied while the task is running. The run still goes on and refunds on failure,
  // but the task stays Paused rather than Failed, and its cloud id is kept.
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  ASSERT_FALSE(run("t1"));
  EXPECT_EQ(fake.count("POST", "/api/points/cloud-task/refund"), 1u);
  auto task = engine.task("t1");
  EXPECT_EQ(task.status, db::TaskStatus::Paused);
  EXPECT_EQ(task.cloud_task_id, "ct-1");
}

// ---- the project document ----------------------------------------------------------------

TEST(CloudProjectDocument, SizeEscapingAndReplacement) {
  test_helpers::ScratchDir dir;
  // The size is read from the PNG itself: 1024 by 768.
  write_bytes(dir / "inpainted.png", fake_cloud::png_bytes(1024, 768));
  const std::string name = "\"quoted\" 頁.png";
  // The existing, longer file must be replaced entirely, leaving none of its 10000 bytes behind
  // the new document.
  write_bytes(dir / "project.json", std::string(10000, 'o'));
  ASSERT_TRUE(cloud_task::build_cloud_project_json(name, dir / "inpainted.png", dir / "project.json"));
  EXPECT_EQ(read_bytes(dir / "project.json"),
            project_document(name, (dir / "inpainted.png").string(), 1024, 768));
  // Quotes in the name are escaped, while non-ASCII characters are written as they are.
  EXPECT_NE(read_bytes(dir / "project.json").find(R"("name": "\"quoted\" 頁.png")"), std::string::npos);
}

TEST(CloudProjectDocument, UndecodableImagesWriteNothing) {
  test_helpers::ScratchDir dir;
  std::string png = fake_cloud::png_bytes(40, 40);
  std::string damaged = png;
  damaged[damaged.size() - 20] ^= 0x55;  // inside the image data, behind a good header
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
  } cases[] = {{"missing", std::nullopt}, {"jpeg", "\xFF\xD8\xFF\xE0rest"}, {"damaged", damaged}};
  // A missing file, a non-PNG and corrupted image data each fail with a non-empty message and
  // leave no output file.
  for (const auto& c : cases) {
    if (c.bytes) write_bytes(dir / c.name, *c.bytes);
    auto built = cloud_task::build_cloud_project_json("x.png", dir / c.name, dir / (c.name + ".json"));
    ASSERT_FALSE(built) << c.name;
    EXPECT_FALSE(built.error().empty());
    EXPECT_FALSE(fs::exists(dir / (c.name + ".json"))) << c.name;
  }
}

// ---- one run per task ---------------------------------------------------------------------

class CloudRuns : public CloudFlow {
 protected:
  // Left unclaimed, so engine.dispatch hands the task to the queue as the application would.
  void add_queued(const std::string& id) { add_task(id, "photo.JPG", std::nullopt, false); }
  // True while the queue still holds a cloud run for this id.
  bool live(const std::string& id) { return engine.queue->cloud_runs->is_live(id); }
};

TEST_F(CloudRuns, ResumeWhileTheRunLivesStartsNoSecondRun) {
  // Polls are held, so the first run stays alive inside its polling while the task is paused,
  // resumed and dispatched again.
  fake.hold_polls();
  add_queued("t1");
  engine.dispatch();
  ASSERT_TRUE(fake.wait_for("GET", "/api/tasks/", 1));
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  ASSERT_TRUE(vendrel::resume_task_internal(*engine.db, "t1"));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", db::TaskStatus::Running));
  fake.release_polls();
  ASSERT_TRUE(engine.wait_for_status("t1", db::TaskStatus::Completed));
  ASSERT_TRUE(engine.wait_idle());
  // The live run carries the task to Completed. A single debit and a single creation show that the
  // second dispatch started no new run.
  EXPECT_EQ(fake.count("POST", "/api/points/cloud-task/debit"), 1u);
  EXPECT_EQ(fake.count("POST", "/api/tasks/multipart"), 1u);
  EXPECT_EQ(engine.task("t1").status, db::TaskStatus::Completed);
}

TEST_F(CloudRuns, ResultOfAPausedRunIsKeptForTheResume) {
  fake.hold_polls();
  add_queued("t1");
  engine.dispatch();
  ASSERT_TRUE(fake.wait_for("GET", "/api/tasks/", 1));
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  fake.release_polls();
  // Once the held poll is released, the run finishes while the task is paused. The test waits for
  // it to leave the live set.
  ASSERT_TRUE(python_test::wait_until([&] { return !live("t1"); }));
  ASSERT_TRUE(engine.wait_idle());
  EXPECT_EQ(engine.task("t1").status, db::TaskStatus::Paused);
  const std::size_t before = fake.requests().size();

  ASSERT_TRUE(vendrel::resume_task_internal(*engine.db, "t1"));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", db::TaskStatus::Completed));
  ASSERT_TRUE(engine.wait_idle());
  // Resuming completes the task from the kept result without sending a single new request.
  EXPECT_EQ(fake.requests().size(), before);
  EXPECT_EQ(fake.count("POST", "/api/points/cloud-task/debit"), 1u);
}

TEST_F(CloudRuns, RetryAfterAFailureDebitsAgainUnderTheSameTaskId) {
  fake.script_polls("ct-1", {{{"status", "failed"}, {"errorMessage", "first"}}});
  fake.script_polls("ct-2", {{{"status", "failed"}, {"errorMessage", "second"}}});
  add_queued("t1");
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for(
      "t1", [](const db::TranslationTask& t) { return t.status == db::TaskStatus::Failed && t.error_message == "first"; }));
  ASSERT_TRUE(engine.wait_idle());
  ASSERT_TRUE(vendrel::retry_task_internal(*engine.db, "t1"));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for("t1", [](const db::TranslationTask& t) { return t.error_message == "second"; }));
  ASSERT_TRUE(engine.wait_idle());
  auto debits = fake.seen("POST", "/api/points/cloud-task/debit");
  ASSERT_EQ(debits.size(), 2u);
  // Both debits carry the same clientTaskId, and the task records the newer cloud id.
  for (const auto& debit : debits) EXPECT_EQ(json::parse(debit.body)["clientTaskId"], "t1");
  EXPECT_EQ(engine.task("t1").cloud_task_id, "ct-2");
}

TEST_F(CloudRuns, NothingIsPaidWhenTheCoverCannotBeRendered) {
  // An empty TOLVANE_PYTHON names no interpreter, as if it were unset; the managed
  // runtime is the one the cases take away.
  env::set("TOLVANE_PYTHON", "");
  const fs::path script = engine.sandbox.python_dir() / "scripts" / "export_translated.py";
  const std::string script_bytes = read_bytes(script);
  struct Case {
    std::string name;
    std::function<void()> remove, restore;
    std::string error;
  } cases[] = {
      {"no interpreter", [&] { fs::remove(engine.sandbox.managed_python()); },
       [&] { engine.sandbox.install_managed_runtime(); }, "未安装 Python 运行环境，请先完成环境下载"},
      {"no export script", [&] { fs::remove(script); }, [&] { write_bytes(script, script_bytes); },
       "Export script not found: " + script.string()},
  };
  int n = 0;
  // Both missing pieces are found before any request is made, so no debit, creation or refund
  // happens and the fake sees no traffic at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud service;
    serve(service);
    const std::string id = "r" + std::to_string(n++);
    add_queued(id);
    c.remove();
    engine.dispatch();
    ASSERT_TRUE(engine.wait_for_status(id, db::TaskStatus::Failed));
    ASSERT_TRUE(engine.wait_idle());
    EXPECT_EQ(engine.task(id).error_message, c.error);
    EXPECT_EQ(service.count("POST", "/api/points/cloud-task/debit"), 0u);
    EXPECT_EQ(service.count("POST", "/api/tasks/multipart"), 0u);
    EXPECT_EQ(service.count("POST", "/api/points/cloud-task/refund"), 0u);
    EXPECT_TRUE(service.requests().empty());
    // Restored so that the next case starts with a complete runtime and script.
    c.restore();
  }
}
