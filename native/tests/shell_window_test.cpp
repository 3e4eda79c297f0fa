// The window backend in this process, under a virtual display: window "main", the
// command bridge against the headless transport, confinement, assets, dialogs, events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/panels.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/window_run.hpp"
#include "lib.hpp"
#include "security_scope.hpp"
#include "shell/headless.hpp"
#include "shell/plugin.hpp"
#include "support/json_read.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::WindowRun;

namespace {

// A page whose script body runs with `I` (the bridge), `settle` and `record` at hand.
std::string page(const std::string& body) {
  // The body is pasted inside an async function wrapped in try/catch, so it may use await and a
  // bare `return` to stop early, and anything it throws is recorded as { thrown } instead of being
  // lost. `settle` turns a promise into { ok } or { err }, so a rejection becomes a plain value a
  // test can compare.
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const I = window.__vendrel_internals;
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
const record = (v) => I.invoke("record", v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  try {
)" + body + R"(
  } catch (e) { record({ thrown: String(e) }); }
})();
</script></body></html>)";
}

// JSON as a literal inside an inline script: "</script>" in a value would end the script.
std::string script_literal(const json& value) {
  // JSON output holds '<' only inside strings, where "\/" decodes back to "/", so the parsed value
  // is unchanged: "</script>" is written as "<\/script>".
  std::string text = value.dump();
  // The search resumes at at + 3, just past the inserted "<\/", so replaced text is never matched
  // again; "</</" becomes "<\/<\/".
  for (std::size_t at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) {
    text.replace(at, 2, "<\\/");
  }
  return text;
}

// Output that counts its lines, for input that waits for them.
class LineCounter : public std::streambuf {
 public:
  // Returns a copy taken under the lock, since writes may come from another thread, such as the
  // late reply's.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Blocks until at least `lines` newlines have been written in total, and returns at once if that
  // many are already there.
  void wait_for(std::size_t lines) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_ >= lines; });
  }

 protected:
  // No put area is ever set, so every single character written arrives here; EOF is passed through
  // without being stored.
  int overflow(int c) override {
    if (c != EOF) append(std::string(1, static_cast<char>(c)));
    return c;
  }
  // Bulk writes land here; returning the full size tells the stream that everything was taken.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    append(std::string(data, static_cast<std::size_t>(size)));
    return size;
  }

 private:
  // Counting and notifying under the same lock that wait_for checks under means a waiter cannot
  // miss a wakeup between its check and its sleep.
  void append(const std::string& piece) {
    std::lock_guard lock(mutex_);
    text_ += piece;
    lines_ += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::size_t lines_ = 0;
};

// Input that, once read to its end, holds the end back until `lines` replies are out.
class HeldInput : public std::streambuf {
 public:
  // The whole text is the get area from the start, so reads take it without calling underflow; the
  // pointers point into text_'s buffer, which must therefore stay in place.
  HeldInput(std::string text, LineCounter& output, std::size_t lines)
      : text_(std::move(text)), output_(output), lines_(lines) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Reached only once every byte has been read: instead of ending the input now, it waits until
  // the output holds lines_ lines, then reports the end.
  int underflow() override {
    output_.wait_for(lines_);
    return EOF;
  }

 private:
  std::string text_;
  LineCounter& output_;
  std::size_t lines_;
};

// Commands both transports answer alike.
bool parity_commands(const shell::AppHandle&, shell::CommandCall& call) {
  // Returning true marks a call as handled here; false leaves it to whatever else answers, such as
  // plugin commands and the reply for an unknown command.
  if (call.name == "echo") {
    // For "AAECAwQ=" the payload is the bytes 0 1 2 3 4, so the reply is {"bytes":5,"first":0}; an
    // empty payload reports first as 0.
    if (auto* bytes = std::get_if<shell::Bytes>(&call.payload)) {
      call.reply.ok(json{{"bytes", bytes->size()}, {"first", bytes->empty() ? 0 : (*bytes)[0]}});
    } else {
      call.reply.ok(std::get<json>(call.payload));
    }
    return true;
  }
  if (call.name == "fail") {
    call.reply.err(json{{"why", "asked to fail"}, {"code", 7}});
    return true;
  }
  if (call.name == "number") {
    const json& args = std::get<json>(call.payload);
    // A missing "n" reads as null; "two" fails and its message gets the prefix below, while 21
    // succeeds and answers 42.
    auto n = json_read::read_i64(args.value("n", json()));
    if (!n) call.reply.err("invalid args `n` for command `number`: " + n.error());
    else call.reply.ok(*n * 2);
    return true;
  }
  if (call.name == "late") {
    // The reply is copied into the thread and answered 20 ms after the handler has already
    // returned true, so each transport must accept an answer from another thread after the call
    // returns.
    std::thread([reply = call.reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply.ok("from another thread");
    }).detach();
    return true;
  }
  return false;
}

// The parity table: one call a line, as both transports carry it.
std::vector<json> parity_calls() {
  // The second echo mixes non-ASCII text, U+2028, a quote and "</script>", which must survive each
  // transport's escaping; the plugin calls carry no args. Index 7 is the late call, checked on its
  // own at the end of the test.
  std::vector<json> calls = {
      {{"cmd", "echo"}, {"args", {{"text", "plain"}}}},
      {{"cmd", "echo"}, {"args", {{"text", "Übersetzung — 翻译 \u2028 \"q\" </script>"}}}},
      {{"cmd", "fail"}},
      {{"cmd", "no_such_command"}},
      {{"cmd", "number"}, {"args", {{"n", "two"}}}},
      {{"cmd", "number"}, {"args", {{"n", 21}}}},
      {{"cmd", "echo"}, {"bytes", "AAECAwQ="}},
      {{"cmd", "late"}},
      {{"cmd", "plugin:app|version"}},
      {{"cmd", "plugin:window|set_size"}},
  };
  // 200 more echoes bring the table to 210 calls, so replies overlap when the page sends them all
  // at once.
  for (int i = 0; i < 200; ++i) calls.push_back({{"cmd", "echo"}, {"args", {{"n", i}}}});
  return calls;
}

}  // namespace

TEST(WindowShell, MainWindowShowsThePageAndClosesThroughTheHook) {
  WindowRun run;
  run.add_page("/index.html", page(R"(
    const version = await I.invoke("plugin:app|version");
    await sleep(50);
    record({ version, title: document.title, href: location.href });)"));
  std::string title;
  int width = 0, height = 0;
  // Reads the real GTK window once shown: the test expects the app's title and a size of 1300 by
  // 800.
  run.on_shown = [&] {
    auto* window = GTK_WINDOW(WindowRun::main_window());
    ASSERT_NE(window, nullptr);
    title = gtk_window_get_title(window);
    gtk_window_get_size(window, &width, &height);
  };
  EXPECT_EQ(run.run(), 0);
  EXPECT_FALSE(run.timed_out());
  EXPECT_EQ(title, "Vendrel");
  EXPECT_EQ(width, 1300);
  EXPECT_EQ(height, 800);
  EXPECT_EQ(run.recorded()["version"], "1.4.4");
  EXPECT_EQ(run.recorded()["href"], "vendrel://app/index.html");
  // Closing goes through the hook: after setup comes a close request for "main", then its
  // destruction.
  EXPECT_EQ(run.window_events(),
            (std::vector<std::string>{"setup", "main:close-requested", "main:destroyed"}));
}

TEST(WindowShell, FailedSetupEndsWithItsMessage) {
  WindowRun run;
  run.add_page("/index.html", page("record({});"));
  // A failing setup must make run return 1 and print the message on stderr; seen staying empty
  // shows no command reached the handlers.
  run.setup = [](const shell::AppHandle&) -> Status { return fail("no data directory"); };
  testing::internal::CaptureStderr();
  int status = run.run();
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("Failed to setup app: no data directory\n"), std::string::npos) << errors;
  EXPECT_TRUE(run.seen().empty());
}

TEST(WindowShell, BridgeAnswersExactlyAsTheHeadlessTransport) {
  auto calls = parity_calls();
  // Headless: the same lines over streams.
  std::vector<json> headless(calls.size());
  {
    shell::Builder builder;
    // The same handler as the window run below, so any difference in answers comes from the
    // transport.
    builder.invoke_handler(parity_commands);
    auto app = std::move(builder).build(run::inner({}));
    std::string lines;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      json line = calls[i];
      // Each line's id is its index in the table, so replies can be put back in place whatever
      // order they arrive in.
      line["id"] = i;
      lines += line.dump() + "\n";
    }
    // The input ends only once every reply is out, the late one from its thread too.
    LineCounter replies;
    // One line more than there are calls: the first output line is read and dropped below, and the
    // lines after it are the replies, the late one included.
    HeldInput held(lines, replies, calls.size() + 1);
    std::istream input(&held);
    std::ostream out(&replies);
    ASSERT_EQ(shell::run_headless(app, input, out), 0);
    std::stringstream output(replies.text());
    std::string line;
    // The first output line is skipped; only the lines after it are parsed as replies.
    std::getline(output, line);
    while (std::getline(output, line)) {
      auto reply = json::parse(line);
      // Only ok or err is kept, the same shape the page's settle produces, so both sides compare
      // directly.
      headless.at(reply["id"].get<std::size_t>()) =
          reply.contains("ok") ? json{{"ok", reply["ok"]}} : json{{"err", reply["err"]}};
    }
  }
  // The page: every call at once, bytes as a typed array.
  WindowRun run;
  run.commands = parity_commands;
  // The page sends every call at once through Promise.all, with base64 bytes turned into a
  // Uint8Array, and records the settled answers in table order.
  run.add_page("/index.html", page(R"(
    const calls = )" + script_literal(json(calls)) + R"(;
    const toBytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const answers = await Promise.all(calls.map((c) =>
      settle(I.invoke(c.cmd, c.bytes !== undefined ? toBytes(c.bytes) : c.args))));
    // An error is the bare value, never wrapped in an Error.
    const failed = await settle(I.invoke("fail"));
    record({ answers, bare: !(failed.err instanceof Error) && typeof failed.err === "object" });)"));
  ASSERT_EQ(run.run(), 0);
  ASSERT_FALSE(run.timed_out());
  EXPECT_EQ(run.recorded()["bare"], true);
  const json& answers = run.recorded()["answers"];
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Answers are compared index by index, so a reply delivered to the wrong call shows up here
    // with the call that failed.
    EXPECT_EQ(answers[i], headless[i]) << "call " << i << ": " << calls[i].dump();
  }
  // The late call must carry its real answer, not only match on both sides.
  EXPECT_EQ(headless[7], json({{"ok", "from another thread"}}));
}

TEST(WindowShell, ContentOtherThanOurPageReachesNothing) {
  // A loopback server that counts every request: nothing may ever reach it.
  httplib::Server server;
  std::atomic<int> requests{0};
  // Counts every GET, whatever the path, so any request that escapes the page is seen.
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    requests++;
    response.set_content("<html><body>remote</body></html>", "text/html");
  });
  // bind_to_any_port picks a free loopback port; the listening thread runs until stop below.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/";

  WindowRun run;
  run.commands = [](const shell::AppHandle&, shell::CommandCall& call) {
    if (call.name != "touch") return false;
    call.reply.ok("touched");
    return true;
  };
  // The page reloads itself once, telling the second load apart through sessionStorage, so every
  // check below runs after a reload; afterReload shows the bridge still answers then.
  run.add_page("/index.html", page(R"(
    if (!sessionStorage.getItem("reloaded")) {
      sessionStorage.setItem("reloaded", "1");
      location.reload();
      return;
    }
    const remote = ")" + remote + R"(";
    const handler = window.webkit.messageHandlers.vendrel;
    // Forged: our line without the secret, and with a wrong one.
    const forged = await settle(handler.postMessage({ line: JSON.stringify({ id: 1, cmd: "touch" }) }));
    const wrong = await settle(handler.postMessage({ secret: "0".repeat(32), line: JSON.stringify({ id: 2, cmd: "touch" }) }));
    // A sandboxed frame posting directly.
    const framed = await new Promise((resolve) => {
      window.addEventListener("message", (e) => resolve(e.data), { once: true });
      const frame = document.createElement("iframe");
      frame.sandbox = "allow-scripts";
      frame.srcdoc = `<script>
        window.webkit.messageHandlers.vendrel.postMessage({ line: '{"id":3,"cmd":"touch"}' })
          .then((a) => parent.postMessage(a, "*"), (e) => parent.postMessage("rejected " + e, "*"));
      </scr` + `ipt>`;
      document.body.appendChild(frame);
    });
    // Remote documents: a frame, a new window, a navigation.
    const remoteFrame = document.createElement("iframe");
    remoteFrame.src = remote + "frame";
    document.body.appendChild(remoteFrame);
    const opened = window.open(remote + "popup");
    const link = document.createElement("a");
    link.href = remote + "navigate";
    document.body.appendChild(link);
    link.click();
    await sleep(500);
    const afterReload = await I.invoke("plugin:app|version");
    record({ forged, wrong, framed, opened: opened === null, afterReload, href: location.href });)"));
  EXPECT_EQ(run.run(), 0);
  // The server is stopped and its thread joined after the run, before any assertion can leave the
  // test early.
  server.stop();
  serving.join();
  ASSERT_FALSE(run.timed_out());
  const json& seen = run.recorded();
  const std::string refused = "Command touch not allowed by ACL";
  // Each is refused with the transport's reply line, and the command never runs.
  auto refusal = [&](int id) { return shell::reply_line(std::to_string(id), false, refused); };
  EXPECT_EQ(seen["forged"]["ok"], refusal(1)) << seen.dump();
  EXPECT_EQ(seen["wrong"]["ok"], refusal(2));
  EXPECT_EQ(seen["framed"], refusal(3));
  // window.open returning null shows no popup was made.
  EXPECT_EQ(seen["opened"], true);
  EXPECT_EQ(seen["afterReload"], "1.4.4");
  EXPECT_EQ(seen["href"], "vendrel://app/index.html");
  // No request at the server and no "touch" among the seen commands show that neither remote
  // content nor a forged line got through.
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(std::count(run.seen().begin(), run.seen().end(), "touch"), 0);
}

TEST(WindowShell, NativeEventsReachListenersUntilTheyUnlisten) {
  WindowRun run;
  const std::string tricky = "quote \" and </script> and \u2028 line";
  run.commands = [tricky](const shell::AppHandle& app, shell::CommandCall& call) {
    if (call.name != "emit_now") return false;
    // The payload's quote, "</script>" and U+2028 must reach the page's listener unchanged.
    shell::emit(app, "greet", json{{"text", tricky}});
    call.reply.ok(nullptr);
    return true;
  };
  run.add_page("/index.html", page(R"(
    const got = [];
    const stop = await I.listen("greet", (e) => got.push(e.payload.text));
    await I.invoke("emit_now");
    for (let i = 0; i < 100 && got.length === 0; i++) await sleep(10);
    await stop();
    await I.invoke("emit_now");
    await sleep(200);
    record({ got });)"));
  ASSERT_EQ(run.run(), 0);
  ASSERT_FALSE(run.timed_out());
  // Exactly one entry: the emit after stop must not reach the listener.
  EXPECT_EQ(run.recorded()["got"], json::array({tricky}));
}

TEST(WindowShell, UiTableFallsBackToTheStartPageAndAssetsStayInScope) {
  WindowRun run;
  // The data directory sits under the run's home, so assets inside it are in scope while
  // secret.txt beside it is not.
  const fs::path data = run.home().path() / ".local/share/com.tolvane.translate";
  fs::create_directories(data / "tasks/t1");
  std::string image(300000, '\0');
  // Byte i is i * 7 cut to a char, which the page checks as (i * 7) & 255 across all 300000 bytes.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  std::ofstream(data / "tasks/t1/source.png", std::ios::binary) << image;
  std::ofstream(run.home().path() / "secret.txt") << "secret";
  // The symlink inside the data directory points at the file outside it, and the FIFO is in scope
  // but is not a regular file.
  fs::create_symlink(run.home().path() / "secret.txt", data / "tasks/t1/link.png");
  ASSERT_EQ(::mkfifo((data / "tasks/t1/fifo.png").c_str(), 0600), 0);
  const std::string d = data.string();
  // The page first navigates to an unknown deep route; that route must be served the start page,
  // so the script runs again there and the recorded pathname proves it.
  run.add_page("/index.html", page(R"(
    if (location.pathname !== "/deep/route") { location.href = "vendrel://app/deep/route"; return; }
    const status = async (path) => (await fetch(I.assetUrl(path))).status;
    const whole = await (await fetch(I.assetUrl(")" + d + R"(/tasks/t1/source.png"))).arrayBuffer();
    const bytes = new Uint8Array(whole);
    let same = bytes.length === 300000;
    for (let i = 0; same && i < bytes.length; i++) same = bytes[i] === ((i * 7) & 255);
    const refused = {
      dotdot: await status(")" + d + R"(/../../../secret.txt"),
      link: await status(")" + d + R"(/tasks/t1/link.png"),
      nul: (await fetch("vendrel-asset://localhost/" + encodeURIComponent(")" + d + R"(/tasks/t1/source.png") + "%00")).status,
      relative: await status("tasks/t1/source.png"),
      folder: await status(")" + d + R"(/tasks"),
      fifo: await status(")" + d + R"(/tasks/t1/fifo.png"),
      windows: await status("./C:/ProgramData/com.tolvane.translate/x.png"),
      missing: await status(")" + d + R"(/tasks/none.png"),
    };
    record({ same, refused, path: location.pathname });)"));
  ASSERT_EQ(run.run(), 0);
  ASSERT_FALSE(run.timed_out());
  const json& seen = run.recorded();
  EXPECT_EQ(seen["path"], "/deep/route");
  EXPECT_EQ(seen["same"], true);
  for (const auto& [name, status] : seen["refused"].items()) {
    // Every refused case must get 403; only the missing file, being in scope, gets 404.
    EXPECT_EQ(status, name == "missing" ? 404 : 403) << name;
  }
}

TEST(WindowShell, CallsWaitWhileADialogIsOpenAndRunInOrder) {
  WindowRun run;
  std::vector<std::string> order;
  run.commands = [&order](const shell::AppHandle&, shell::CommandCall& call) {
    if (call.name != "step") return false;
    order.push_back(std::get<json>(call.payload).value("n", ""));
    call.reply.ok(nullptr);
    return true;
  };
  std::string dialog_text;
  bool transient_for_main = false;
  // The message dialog is invoked first and the two steps right after it without awaiting it, so
  // they arrive while the dialog is still open.
  run.add_page("/index.html", page(R"(
    const shown = I.invoke("plugin:dialog|message", { message: "Hello from the page", title: "Note" });
    const after = [I.invoke("step", { n: "a" }), I.invoke("step", { n: "b" })];
    const dismissed = await shown;
    await Promise.all(after);
    record({ dismissed });)"));
  // Answers the dialog once it shows, after the calls behind it had time to arrive.
  struct Finder {
    std::string* text;
    bool* transient;
    std::vector<std::string>* order;
    int ticks = 0;
  };
  // Heap-allocated, since the timeout callback outlives this statement; the callback deletes it on
  // its final run.
  auto* finder = new Finder{&dialog_text, &transient_for_main, &order};
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* f = static_cast<Finder*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        dialog = GTK_WIDGET(item->data);
      }
    }
    g_list_free(toplevels);
    // Ticks count only once a visible message dialog is found, so it is answered on the tenth 50
    // ms run after that, about half a second later.
    if (!dialog || ++f->ticks < 10) return G_SOURCE_CONTINUE;
    // Nothing behind the dialog has run while it was open.
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    // The dialog text is kept only if no step has run yet; otherwise a text is stored that fails
    // the expectation below.
    f->text->assign(f->order->empty() ? (text ? text : "") : "calls ran while the dialog was open");
    g_free(text);
    *f->transient = gtk_window_get_transient_for(GTK_WINDOW(dialog)) ==
                    GTK_WINDOW(WindowRun::main_window());
    // Answering OK resolves the page's dialog call, which the page records as dismissed.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    delete f;
    return G_SOURCE_REMOVE;
  }, finder);
  ASSERT_EQ(run.run(), 0);
  ASSERT_FALSE(run.timed_out());
  EXPECT_EQ(dialog_text, "Hello from the page");
  EXPECT_TRUE(transient_for_main);
  EXPECT_EQ(run.recorded()["dismissed"], true);
  // Both steps ran after the dialog closed, in the order the page sent them.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

// A file panel is a synchronous command: it runs the loop itself until answered. Calls
// and a close request that arrive meanwhile wait, and run in order once it has returned.
TEST(WindowShell, CallsAndTheCloseWaitWhileAFilePanelIsOpen) {
  WindowRun run;
  std::vector<std::string> order;
  run.commands = [&](const shell::AppHandle& app, shell::CommandCall& call) {
    // What ran, and whether the window had been asked to close by then.
    auto note = [&](const std::string& what) {
      const auto& events = run.window_events();
      // Tags the entry " after the close" when a close request for "main" was already recorded by
      // then.
      bool closing = std::find(events.begin(), events.end(), "main:close-requested") != events.end();
      order.push_back(closing ? what + " after the close" : what);
    };
    if (call.name == "pick_security_scoped_image_files") {
      // The panel allows several files; cancelling it yields an empty list, noted as "picked []".
      auto picked = commands::pick_security_scoped_image_files(security_scope::panel_provider(app).get(), true);
      note(picked ? "picked " + json(*picked).dump() : picked.error());
      call.reply.ok(nullptr);
      return true;
    }
    if (call.name == "step") {
      note(std::get<json>(call.payload).value("n", ""));
      call.reply.ok(nullptr);
      return true;
    }
    return false;
  };
  run.add_page("/index.html", page(R"(
    I.invoke("pick_security_scoped_image_files", { multiple: true });
    I.invoke("step", { n: "a" });
    I.invoke("step", { n: "b" });)"));
  // The user: once the panel shows and the calls behind it had time to arrive, a logout
  // asks to close; a little later the panel is cancelled.
  struct User {
    std::vector<std::string>* order;
    std::vector<std::string> ran_while_open;
    bool transient_for_main = false;
    bool answered = false;
    int ticks = 0;
  } user{&order, {}};
  // The source id is kept so the callback can be removed if it never finishes.
  guint playing = g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* u = static_cast<User*>(data);
    GtkWidget* chooser = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        chooser = GTK_WIDGET(item->data);
      }
    }
    g_list_free(toplevels);
    if (!chooser) return G_SOURCE_CONTINUE;
    // On the tenth tick with the panel showing, the process sends itself SIGTERM, which the
    // expected window events show arriving as a close request.
    if (++u->ticks == 10) ::kill(::getpid(), SIGTERM);
    // The panel stays open ten more ticks, so the close request and both steps wait behind it.
    if (u->ticks < 20) return G_SOURCE_CONTINUE;
    // Whatever ran while the panel was open; it must be empty.
    u->ran_while_open = *u->order;
    u->transient_for_main = gtk_window_get_transient_for(GTK_WINDOW(chooser)) ==
                            GTK_WINDOW(WindowRun::main_window());
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    u->answered = true;
    return G_SOURCE_REMOVE;
  }, &user);
  ASSERT_EQ(run.run(), 0);
  // user lives on the stack, so if the callback never answered, its source is removed before the
  // test returns.
  if (!user.answered) g_source_remove(playing);
  ASSERT_FALSE(run.timed_out());
  ASSERT_TRUE(user.answered);
  EXPECT_TRUE(user.transient_for_main);
  EXPECT_EQ(user.ran_while_open, std::vector<std::string>{});
  // No entry carries " after the close", so the waiting steps ran before the waiting close request
  // was handled.
  EXPECT_EQ(order, (std::vector<std::string>{"picked []", "a", "b"}));
  EXPECT_EQ(run.window_events(),
            (std::vector<std::string>{"setup", "main:close-requested", "main:destroyed"}));
}

TEST(WindowShell, GrantedWindowOperationsChangeTheRealWindow) {
  WindowRun run;
  // A stand-in browser: the desktop's default handler of https records what it is given.
  const fs::path opened = run.home().path() / "opened.txt";
  const fs::path applications = run.home().path() / ".local/share/applications";
  fs::create_directories(applications);
  const fs::path browser = run.home().path() / "stand-in-browser";
  // The script appends its first argument as one line to opened.txt.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  // The entry's %u passes the URL as that argument, and mimeapps.list makes it the https handler,
  // both under the run's home.
  std::ofstream(applications / "stand-in-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(run.home().path() / ".config");
  std::ofstream(run.home().path() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n";
  run.add_page("/index.html", page(R"(
    const title = await settle(I.invoke("plugin:window|set_title", { value: "Übersetzer" }));
    const theme = await settle(I.invoke("plugin:window|set_theme", { theme: "dark" }));
    const size = await settle(I.invoke("plugin:window|set_size", { value: { width: 5, height: 5 } }));
    const hide = await settle(I.invoke("plugin:app|app_hide"));
    const openPath = await settle(I.invoke("plugin:opener|open_path", { path: "/tmp" }));
    const fileUrl = await settle(I.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
    const hostname = await settle(I.invoke("plugin:fs|read_text_file", { path: "/etc/hostname" }));
    const gtkTitle = await I.invoke("gtk_title");
    const https = await settle(I.invoke("plugin:opener|open_url", { url: "https://example.org/a?b=1" }));
    record({ title, theme, size, hide, openPath, fileUrl, hostname, gtkTitle, https });)"));
  // Reads the title from GTK itself, so the page sees what set_title did to the real window.
  run.commands = [](const shell::AppHandle&, shell::CommandCall& call) {
    if (call.name != "gtk_title") return false;
    call.reply.ok(gtk_window_get_title(GTK_WINDOW(WindowRun::main_window())));
    return true;
  };
  ASSERT_EQ(run.run(), 0);
  ASSERT_FALSE(run.timed_out());
  const json& seen = run.recorded();
  EXPECT_EQ(seen["title"], json({{"ok", nullptr}}));
  EXPECT_EQ(seen["gtkTitle"], "Übersetzer");
  EXPECT_EQ(seen["theme"], json({{"ok", nullptr}}));
  // Commands outside the granted set are refused by the ACL with the command named.
  EXPECT_EQ(seen["size"]["err"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(seen["hide"]["err"], "Command plugin:app|app_hide not allowed by ACL");
  EXPECT_EQ(seen["openPath"]["err"], "Command plugin:opener|open_path not allowed by ACL");
  // A granted command still refuses a file URL and a path outside the file scope.
  EXPECT_EQ(seen["fileUrl"]["err"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(seen["hostname"]["err"], "forbidden path: /etc/hostname");
  EXPECT_EQ(seen["https"], json({{"ok", nullptr}}));
  std::string handed;
  // The handler runs as its own process, so this polls until its line appears.
  python_test::wait_until([&] {
    std::ifstream in(opened);
    std::getline(in, handed);
    return !handed.empty();
  });
  EXPECT_EQ(handed, "https://example.org/a?b=1");
  gboolean dark = FALSE;
  // set_theme dark must show up as the GTK setting that prefers the dark theme.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
}
