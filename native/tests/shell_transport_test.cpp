// The headless backend's JSON-lines transport, driven through in-memory streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "shell/builder.hpp"
#include "shell/headless.hpp"
#include "shell/signals.hpp"

using nlohmann::json;
using shell::Value;

namespace {

// getline drops each "\n", and text that ends in a newline adds no empty last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Records whether the call carried raw bytes or JSON arguments.
std::string payload_kind(const shell::Payload& payload) {
  return std::holds_alternative<shell::Bytes>(payload) ? "bytes" : "json";
}

// An application with a few commands, recording what its hooks saw.
class ShellTransport : public ::testing::Test {
 protected:
  // By default setup succeeds with an empty Status; FailedSetupReportsAndEndsWithStatusOne passes
  // a failing one.
  shell::App make_app(shell::SetupHook setup = [](const shell::AppHandle&) -> Status { return {}; }) {
    shell::Builder builder;
    builder.setup(std::move(setup))
        .on_window_event([this](const shell::AppHandle&, const shell::Window& window,
                                const shell::WindowEvent& event) {
          // Each window event becomes "label:kind" in events. The close tests expect
          // close-requested followed by destroyed.
          events.push_back(window.label + ":" +
                           (event.kind == shell::WindowEventKind::CloseRequested ? "close-requested"
                            : event.kind == shell::WindowEventKind::Destroyed    ? "destroyed"
                                                                                 : "other"));
        })
        .invoke_handler([this](const shell::AppHandle&, shell::CommandCall& call) {
          return handle(call);
        });
    return std::move(builder).build(run::inner({}));
  }

  // Records every call that reaches it, then answers the known names. For any other name it
  // returns false, and the transport then replies "Command X not found" (see UnknownCommands…).
  bool handle(shell::CommandCall& call) {
    calls.push_back(call.name + "@" + call.window_label + ":" + payload_kind(call.payload));
    ++handled;  // after the record: a test on another thread may read it then
    if (call.name == "echo") {
      // echo returns its arguments as given. A call with no args gets an empty object, as the
      // replies to ids 2.5 and "next" show.
      call.reply.ok(std::get<json>(call.payload));
    } else if (call.name == "fail") {
      call.reply.err("nope");
    } else if (call.name == "bytes") {
      const auto* bytes = std::get_if<shell::Bytes>(&call.payload);
      call.reply.ok(bytes ? Value(*bytes) : Value("no bytes"));
    } else if (call.name == "bad_text") {
      // "\xff" is invalid UTF-8; the transport must replace it before writing the reply line.
      call.reply.err(std::string("bad \xff byte"));
    } else if (call.name == "twice") {
      // Only the first answer reaches the output; the later ok and err are dropped.
      call.reply.ok("first");
      call.reply.ok("second");
      call.reply.err("third");
    } else if (call.name == "later") {
      // Answers from its own thread, after the call has returned.
      background.emplace_back([reply = call.reply, this] {
        reply.ok("from another thread");
        later_answered.set_value();
      });
    } else if (call.name == "after_later") {
      // Blocks this handler until the "later" reply was sent, which fixes the order of the two
      // reply lines. The promise can be fulfilled only once, so a test may send "later" at most
      // once.
      later_answered.get_future().wait();
      call.reply.ok("after");
    } else {
      return false;
    }
    return true;
  }

  // Runs the loop over `input`; answers the output lines.
  std::vector<std::string> run(shell::App& app, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    // status stays -1 until a run finishes, so tests can tell that run_headless has not returned.
    status = shell::run_headless(app, in, out);
    return split_lines(out.str());
  }

  void TearDown() override {
    // Every background thread must be joined before the vector is destroyed; destroying a joinable
    // std::thread calls std::terminate.
    for (auto& thread : background) thread.join();
  }

  std::vector<std::string> events;
  std::vector<std::string> calls;
  // Atomic because DescriptorTransport tests poll it from the test thread while the loop thread
  // increments it.
  std::atomic<std::size_t> handled{0};
  std::vector<std::thread> background;
  std::promise<void> later_answered;
  int status = -1;
};

}  // namespace

TEST_F(ShellTransport, ReadyLineThenOneReplyPerCallInOrder) {
  auto app = make_app();
  auto lines = run(app,
                   "{\"id\":1,\"cmd\":\"echo\",\"args\":{\"b\":1,\"a\":[true,null]}}\n"
                   "{\"id\":\"k-1\",\"cmd\":\"fail\"}\n"
                   "{\"id\":2.5,\"cmd\":\"echo\"}\n"
                   "{\"id\":-3,\"cmd\":\"echo\",\"args\":\"text\"}\n");
  // Reply objects come out with sorted keys, so {"b":1,"a":…} is echoed as {"a":…,"b":1}. Each id
  // keeps its JSON type and spelling.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"ready"})",
                       R"({"id":1,"ok":{"a":[true,null],"b":1}})",
                       R"({"id":"k-1","err":"nope"})",
                       R"({"id":2.5,"ok":{}})",
                       R"({"id":-3,"ok":"text"})",
                   }));
  // The transport reports each call as made from window "main".
  EXPECT_EQ(calls, (std::vector<std::string>{"echo@main:json", "fail@main:json", "echo@main:json",
                                             "echo@main:json"}));
  EXPECT_EQ(status, 0);
}

TEST_F(ShellTransport, RawBytesPayloadReachesTheHandler) {
  auto app = make_app();
  auto lines = run(app,
                   "{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"AAEC/w==\"}\n"
                   "{\"id\":2,\"cmd\":\"bytes\",\"bytes\":\"AAEC/w\"}\n"
                   "{\"id\":3,\"cmd\":\"bytes\",\"bytes\":\"\"}\n"
                   "{\"id\":4,\"cmd\":\"bytes\",\"args\":{}}\n");
  // Padded and unpadded base64 give the same bytes, as calls 1 and 2 show. Call 3, an empty
  // string, gives an empty byte array, and call 4, with args only, reaches the handler as JSON.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"ready"})",
                       R"({"id":1,"ok":[0,1,2,255]})",
                       R"({"id":2,"ok":[0,1,2,255]})",
                       R"({"id":3,"ok":[]})",
                       R"({"id":4,"ok":"no bytes"})",
                   }));
}

// A refused line is answered with its own id when it is an object whose id is a number
// or a string of at most 256 bytes of JSON text, so the caller learns which line failed.
TEST_F(ShellTransport, MalformedLinesAreAnsweredAndTheLoopGoesOn) {
  struct Case {
    std::string line;
    std::string reason;
    std::string id = "null";  // the answer's id as JSON text
  };
  // A quote, 254 letters and a quote make 256 bytes of JSON text, exactly the echo limit. The
  // 257-byte id is answered with null.
  const std::string id_of_256_bytes = "\"" + std::string(254, 'a') + "\"";
  const std::string id_of_257_bytes = "\"" + std::string(255, 'a') + "\"";
  // Byte positions count from 1. For "not json", 'n' may start null, so 'o' at byte 2 is the bad
  // character; the 20-byte unclosed object ends at byte 21. With repeated ids the last wins: a
  // container followed by a number is accepted, a number followed by a container is not.
  const std::vector<Case> cases = {
      {"not json", "invalid JSON at byte 2: unexpected character"},
      {"", "invalid JSON at byte 1: unexpected end of input"},
      {"{\"id\":1,\"cmd\":\"echo\"", "invalid JSON at byte 21: unexpected end of input"},
      {"{\"id\":1,\"cmd\":\"echo\"} trailing", "invalid JSON at byte 25: unexpected character"},
      {"{\"id\":1,\"cmd\":\"\xff\"}", "invalid JSON at byte 16: invalid UTF-8 in a string"},
      {"{\"id\":1,\"cmd\":\"e\tcho\"}", "invalid JSON at byte 17: control character in a string"},
      {"{\"id\":\"\\q\",\"cmd\":\"echo\"}", "invalid JSON at byte 9: invalid escape in a string"},
      {"{\"id\":-x,\"cmd\":\"echo\"}", "invalid JSON at byte 8: invalid number"},
      {"{\"id\" 1}", "invalid JSON at byte 7: unexpected character"},
      {"[1,2]", "expected a JSON object"},
      {"\"close\"", "expected a JSON object"},
      {"{\"cmd\":\"echo\"}", "missing id"},
      {"{\"id\":null,\"cmd\":\"echo\"}", "id must be a number or a string"},
      {"{\"id\":true,\"cmd\":\"echo\"}", "id must be a number or a string"},
      {"{\"id\":[1],\"cmd\":\"echo\"}", "id must be a number or a string"},
      {"{\"id\":1}", "missing cmd", "1"},
      {"{\"id\":5,\"command\":\"x\"}", "missing cmd", "5"},
      {"{\"id\":\"k-1\",\"command\":\"x\"}", "missing cmd", "\"k-1\""},
      {"{\"id\":1.50,\"command\":\"x\"}", "missing cmd", "1.50"},
      {"{\"id\":1.5,\"id\":2.5,\"command\":\"x\"}", "missing cmd", "2.5"},
      {"{\"id\":{\"a\":1},\"id\":3}", "missing cmd", "3"},
      {"{\"id\":" + id_of_256_bytes + "}", "missing cmd", id_of_256_bytes},
      {"{\"id\":" + id_of_257_bytes + "}", "missing cmd"},
      {"{\"id\":{\"a\":1},\"command\":\"x\"}", "id must be a number or a string"},
      {"{\"id\":1,\"cmd\":7}", "cmd must be a string", "1"},
      {"{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"AA==\",\"args\":{}}",
       "a call carries args or bytes, not both", "1"},
      {"{\"id\":1,\"cmd\":\"bytes\",\"bytes\":[0,1]}", "bytes must be a base64 string", "1"},
      {"{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"A\"}", "bytes is not valid base64", "1"},
      {"{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"AA=A\"}", "bytes is not valid base64", "1"},
      {"{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"AAA==\"}", "bytes is not valid base64", "1"},
      {"{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"AA AA\"}", "bytes is not valid base64", "1"},
      {"{\"event\":\"open\"}", "unknown event \"open\""},
      {"{\"id\":\"k\",\"event\":\"open\"}", "unknown event \"open\"", "\"k\""},
      {"{\"event\":1}", "unknown event 1"},
      {"{\"event\":[\"close\"]}", "unknown event: a sequence"},
      {"{\"event\":{\"close\":true}}", "unknown event: a map"},
      {"{\"id\":1,\"id\":{\"a\":1},\"cmd\":\"echo\"}", "id must be a number or a string"},
  };
  std::string input;
  // Each bad line is followed by a valid "next" call, which proves the loop keeps reading after a
  // refusal.
  for (const auto& c : cases) input += c.line + "\n{\"id\":\"next\",\"cmd\":\"echo\"}\n";
  auto app = make_app();
  auto lines = run(app, input);

  // The ready line, then a refusal and a "next" reply for each case.
  ASSERT_EQ(lines.size(), 1 + 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    // reply_line builds the expected error line from the id's JSON text and the reason.
    EXPECT_EQ(lines[1 + 2 * i], shell::reply_line(cases[i].id, false, cases[i].reason));
    EXPECT_EQ(lines[2 + 2 * i], R"({"id":"next","ok":{}})");
  }
  // One handled call per case, all of them the "next" echoes.
  EXPECT_EQ(calls.size(), cases.size());  // only the valid calls reached the handler
  EXPECT_EQ(status, 0);
}

namespace {

std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
  std::string text;
  // The reserve covers the full length: depth openers, depth closers and the inner text.
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

// Lines built to break a reader: nesting far past any stack, values that no reply should
// echo, strings of 100 MB. Each is refused without echoing the line (only a short id of
// its own), and the call after it is answered as usual.
TEST_F(ShellTransport, HostileLinesAreRefusedAndTheNextCallWorks) {
  // 100,000 levels of brackets: a reader that recursed once per level could overflow its stack.
  const std::string deep_arrays = nested(100'000, "[", "]");
  const std::string deep_objects = nested(100'000, "{\"a\":", "}");
  const std::string just_too_deep = nested(512, "[", "]");  // 513 levels with the line's object
  // The 100 MB lines are built one at a time, when their case runs.
  const auto huge = [] { return std::string(100u << 20, 'x'); };
  // Wraps a line built once into a function, to match the huge cases that build theirs lazily.
  const auto text = [](std::string line) { return [line] { return line; }; };
  struct Case {
    std::string what;
    std::function<std::string()> line;
    std::string reason;
    std::string id = "null";  // the answer's id as JSON text
  };
  // Byte counts: the unclosed line has 29 bytes before the 104,857,600 x's, so input ends at byte
  // 104,857,630. A number is reported at its last digit: "{"id":1" plus 104,857,600 zeros ends at
  // byte 104,857,607, and "1e400" ends at byte 11.
  const std::vector<Case> cases = {
      {"event nested 100,000 deep", text("{\"event\":" + deep_arrays + "}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"event of deep objects", text("{\"event\":" + deep_objects + "}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"args nested 100,000 deep", text("{\"id\":1,\"cmd\":\"echo\",\"args\":" + deep_arrays + "}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"args of deep objects", text("{\"id\":1,\"cmd\":\"echo\",\"args\":" + deep_objects + "}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"id nested 100,000 deep", text("{\"id\":" + deep_arrays + ",\"cmd\":\"echo\"}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"id of deep objects", text("{\"id\":" + deep_objects + ",\"cmd\":\"echo\"}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"a line that is only nesting", text(deep_arrays), "invalid JSON: JSON nested deeper than 512 levels"},
      {"one level past the bound", text("{\"id\":1,\"cmd\":\"echo\",\"args\":" + just_too_deep + "}"),
       "invalid JSON: JSON nested deeper than 512 levels"},
      {"a shallow id that is a container", text("{\"id\":" + nested(500, "[", "]") + ",\"cmd\":\"echo\"}"),
       "id must be a number or a string"},
      {"a deep event within the bound", text("{\"event\":" + nested(500, "{\"k\":", "}") + "}"),
       "unknown event: a map"},
      {"a 100 MB event", [&] { return "{\"event\":\"" + huge() + "\"}"; },
       "unknown event: a string of 104857600 bytes"},
      {"a 100 MB string never closed", [&] { return "{\"id\":1,\"cmd\":\"echo\",\"args\":\"" + huge(); },
       "invalid JSON at byte 104857630: unexpected end of input"},
      {"a 100 MB id without a command", [&] { return "{\"id\":\"" + huge() + "\"}"; }, "missing cmd"},
      {"a 100 MB bytes payload that is no base64", [&] { return "{\"id\":1,\"cmd\":\"bytes\",\"bytes\":\"" + huge() + "!\"}"; },
       "bytes is not valid base64", "1"},
      {"a 100 MB number", [] { return "{\"id\":1" + std::string(100u << 20, '0') + ",\"cmd\":\"echo\"}"; },
       "invalid JSON at byte 104857607: number out of range"},
      {"a number beyond a double", text("{\"id\":1e400,\"cmd\":\"echo\"}"),
       "invalid JSON at byte 11: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    // A fresh app for each case, since every run ends the loop at end of input.
    auto app = make_app();
    auto lines = run(app, c.line() + "\n{\"id\":\"next\",\"cmd\":\"echo\"}\n");
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_LT(lines[1].size(), 1000u) << "the refusal echoes none of the line";
    EXPECT_EQ(lines[1], shell::reply_line(c.id, false, c.reason));
    EXPECT_EQ(lines[2], R"({"id":"next","ok":{}})");
    EXPECT_EQ(calls, std::vector<std::string>{"echo@main:json"});
  }
}

// Nesting up to the bound is a call like any other.
TEST_F(ShellTransport, NestingWithinTheBoundReachesTheHandler) {
  // 511 arrays plus the line's own object make 512 levels, the highest depth accepted.
  const std::string args = nested(511, "[", "]", "\"deep\"");
  auto app = make_app();
  auto lines = run(app, "{\"id\":1,\"cmd\":\"echo\",\"args\":" + args + "}\n");
  ASSERT_EQ(lines.size(), 2u);
  // The deep value comes back unchanged in the reply.
  EXPECT_EQ(lines[1], "{\"id\":1,\"ok\":" + args + "}");
}

// An id comes back exactly as it was sent: integers beyond 64 bits, and floats in the
// spelling the caller used.
TEST_F(ShellTransport, IdsAreEchoedExactlyAsSent) {
  // The ids include the 64-bit signed and unsigned limits and one past each, a 30-digit integer,
  // and floats whose spelling a conversion to double would change ("1.50", "1e2", "-0.0", "1E-7").
  const std::vector<std::string> ids = {
      "0",
      "-9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "2.5",
      "1.50",
      "1e2",
      "-0.0",
      "1E-7",
      "\"k-\\u00e9\"",
  };
  std::string input;
  for (const auto& id : ids) input += "{\"cmd\":\"echo\",\"id\":" + id + "}\n";
  auto app = make_app();
  auto lines = run(app, input);
  ASSERT_EQ(lines.size(), 1 + ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string expected_id = ids[i] == "\"k-\\u00e9\"" ? "\"k-\xc3\xa9\"" : ids[i];
    EXPECT_EQ(lines[1 + i], "{\"id\":" + expected_id + ",\"ok\":{}}");
  }
}

// JSON keeps the last of a repeated key, and so does the echo, whatever kind of number.
TEST_F(ShellTransport, ARepeatedIdEchoesTheLastOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("id":1,"id":2)", "2"},
      {R"("id":1.5,"id":2.5)", "2.5"},
      {R"("id":1.5,"id":2.50,"id":3.25)", "3.25"},
      {R"("id":1.5,"id":2)", "2"},
      {R"("id":1,"id":2.50)", "2.50"},
      {R"("id":1.5,"id":"k")", "\"k\""},
      {R"("id":1.5,"args":{"id":9.5},"id":2.5)", "2.5"},
  };
  std::string input;
  for (const auto& [ids, echoed] : cases) input += "{" + ids + ",\"cmd\":\"echo\"}\n";
  auto app = make_app();
  auto lines = run(app, input);
  ASSERT_EQ(lines.size(), 1 + cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // Only the prefix is checked, since the echoed args differ per case.
    EXPECT_TRUE(lines[1 + i].starts_with("{\"id\":" + cases[i].second + ",\"ok\":")) << lines[1 + i];
  }
}

TEST_F(ShellTransport, CloseEventRunsTheWindowHookAndStopsReading) {
  auto app = make_app();
  auto lines = run(app,
                   "{\"id\":1,\"cmd\":\"echo\"}\n"
                   "{\"event\":\"close\"}\n"
                   "{\"id\":2,\"cmd\":\"echo\"}\n");
  // The call after the close event is never read, so id 2 gets no reply.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"ready"})", R"({"id":1,"ok":{}})"}));
  // The close event runs the window hook with close-requested first, then destroyed.
  EXPECT_EQ(events, (std::vector<std::string>{"main:close-requested", "main:destroyed"}));
  EXPECT_EQ(status, 0);
}

TEST_F(ShellTransport, EndOfInputIsACloseRequest) {
  auto app = make_app();
  // The last line has no line end and is still a call.
  auto lines = run(app, "{\"id\":1,\"cmd\":\"echo\"}");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"ready"})", R"({"id":1,"ok":{}})"}));
  // End of input leads to the same two window events as the close event.
  EXPECT_EQ(events, (std::vector<std::string>{"main:close-requested", "main:destroyed"}));
  EXPECT_EQ(status, 0);
}

TEST_F(ShellTransport, UnknownCommandsFailWithTheNameAsSent) {
  auto app = make_app();
  // The names come back exactly as sent: a trailing space, a different case, a plug-in command
  // this app does not register, and an escaped character decoded into UTF-8. A bytes payload does
  // not change the error.
  auto lines = run(app,
                   "{\"id\":1,\"cmd\":\"foo\"}\n"
                   "{\"id\":2,\"cmd\":\"Echo \",\"bytes\":\"AA==\"}\n"
                   "{\"id\":3,\"cmd\":\"plugin:dialog|message\"}\n"
                   "{\"id\":4,\"cmd\":\"\\u65e0\"}\n");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"ready"})",
                       R"({"id":1,"err":"Command foo not found"})",
                       R"({"id":2,"err":"Command Echo  not found"})",
                       R"({"id":3,"err":"Command plugin:dialog|message not found"})",
                       "{\"id\":4,\"err\":\"Command \xe6\x97\xa0 not found\"}",
                   }));
}

TEST_F(ShellTransport, InvalidUtf8InARepliedValueIsReplaced) {
  auto app = make_app();
  auto lines = run(app, "{\"id\":1,\"cmd\":\"bad_text\"}\n");
  // The invalid byte is replaced by U+FFFD, whose UTF-8 bytes are ef bf bd, so the reply line
  // stays valid JSON text.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"ready"})",
                                             "{\"id\":1,\"err\":\"bad \xef\xbf\xbd byte\"}"}));
}

TEST_F(ShellTransport, ACallIsAnsweredOnce) {
  auto app = make_app();
  auto lines = run(app, "{\"id\":1,\"cmd\":\"twice\"}\n");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"ready"})", R"({"id":1,"ok":"first"})"}));
}

TEST_F(ShellTransport, AsynchronousReplyComesFromItsOwnThread) {
  auto app = make_app();
  auto lines = run(app,
                   "{\"id\":1,\"cmd\":\"later\"}\n"
                   "{\"id\":2,\"cmd\":\"after_later\"}\n");
  // Id 1 is answered from the background thread while id 2 waits for it, so the order of the lines
  // is fixed.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"ready"})",
                                             R"({"id":1,"ok":"from another thread"})",
                                             R"({"id":2,"ok":"after"})"}));
}

// A call still without a reply when the loop ends is answered before the close hook runs,
// so the caller is never left waiting; the command's own reply, coming later, is dropped.
TEST_F(ShellTransport, ReplyAfterTheCloseIsDropped) {
  // Runs twice, once ending at end of input and once with an explicit close event, to show both
  // paths answer pending calls the same way.
  for (const std::string end : {"", "{\"event\":\"close\"}\n"}) {
    SCOPED_TRACE(end.empty() ? "end of input" : "close event");
    std::vector<shell::Reply> kept;
    std::ostringstream out;
    std::string written_before_the_hook;
    shell::Builder builder;
    builder.invoke_handler([&kept](const shell::AppHandle&, shell::CommandCall& call) {
      if (call.name == "echo") {
        call.reply.ok("now");
      } else {
        // The "slow" calls keep their Reply handles here without answering, so they are still
        // pending when the loop ends.
        kept.push_back(call.reply);
      }
      return true;
    });
    builder.on_window_event(
        [&](const shell::AppHandle&, const shell::Window&, const shell::WindowEvent& event) {
          // Snapshots the output at the moment the close hook runs, to show the pending calls were
          // answered before it.
          if (event.kind == shell::WindowEventKind::CloseRequested) written_before_the_hook = out.str();
        });
    auto app = std::move(builder).build(run::inner({}));
    std::istringstream in("{\"id\":1,\"cmd\":\"slow\"}\n{\"id\":2,\"cmd\":\"echo\"}\n"
                          "{\"id\":\"three\",\"cmd\":\"slow\"}\n" + end);
    ASSERT_EQ(shell::run_headless(app, in, out), 0);
    // The echo is answered at once. The two slow calls then get the closing error in the order
    // they came in, ids 1 and "three".
    const std::string expected =
        "{\"event\":\"ready\"}\n"
        "{\"id\":2,\"ok\":\"now\"}\n"
        "{\"id\":1,\"err\":\"the application is closing\"}\n"
        "{\"id\":\"three\",\"err\":\"the application is closing\"}\n";
    EXPECT_EQ(written_before_the_hook, expected);
    ASSERT_EQ(kept.size(), 2u);
    // A late answer from another thread finds each reply already answered, and ok returns false.
    std::thread([&kept] {
      for (const auto& reply : kept) {
        EXPECT_TRUE(reply.answered());
        EXPECT_FALSE(reply.ok("too late"));
      }
    }).join();
    // The late answers wrote nothing after the snapshot.
    EXPECT_EQ(out.str(), expected);
  }
}

TEST_F(ShellTransport, FailedSetupReportsAndEndsWithStatusOne) {
  // A failing setup: the loop must not read input, handle calls or run window hooks.
  auto app = make_app([](const shell::AppHandle&) -> Status { return fail("数据目录不可用"); });
  testing::internal::CaptureStderr();
  auto lines = run(app, "{\"id\":1,\"cmd\":\"echo\"}\n");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // Not even the ready line is written.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(errors, "Failed to setup app: 数据目录不可用\n");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(events.empty());
}

// The executable's own form of the loop: lines from a descriptor, read together with a
// descriptor that carries the close request of SIGTERM and SIGINT.
class DescriptorTransport : public ShellTransport {
 protected:
  void SetUp() override {
    // input_ carries the calls: [1] is written by the test and [0] is read by the loop.
    ASSERT_EQ(::pipe(input_), 0);
    ASSERT_EQ(::pipe(output_), 0);
  }
  void TearDown() override {
    // Only descriptors still open are closed; a test that closes one itself sets it to -1 first.
    for (int fd : {input_[0], input_[1], output_[0], output_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ShellTransport::TearDown();
  }

  void write_input(const std::string& bytes) {
    // A short write would leave part of a line unsent, so it fails the test.
    ASSERT_EQ(::write(input_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // -1 marks a descriptor that is not open.
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
};

TEST_F(DescriptorTransport, LinesSplitAcrossWritesAndAClosingDescriptor) {
  auto app = make_app();
  int close_request[2];
  ASSERT_EQ(::pipe(close_request), 0);
  std::ostringstream out;
  // The loop runs on its own thread because the input pipe never reaches end of input in this
  // test.
  std::thread loop([&] { status = shell::run_headless(app, input_[0], close_request[0], out); });

  // The first line is split inside "echo" across two writes; the loop must join the pieces before
  // parsing.
  write_input("{\"id\":1,\"cmd\":\"ec");
  write_input("ho\"}\n{\"id\":2,\"cmd\":\"echo\",\"args\":7}\n");
  // The input stays open: only the close request can end the loop.
  while (handled < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One byte on the close descriptor is enough to end the loop.
  ASSERT_EQ(::write(close_request[1], "x", 1), 1);
  loop.join();
  ::close(close_request[0]);
  ::close(close_request[1]);

  EXPECT_EQ(split_lines(out.str()), (std::vector<std::string>{R"({"event":"ready"})", R"({"id":1,"ok":{}})",
                                                              R"({"id":2,"ok":7})"}));
  EXPECT_EQ(events, (std::vector<std::string>{"main:close-requested", "main:destroyed"}));
  EXPECT_EQ(status, 0);
}

TEST_F(DescriptorTransport, EndOfInputEndsTheLoopAfterTheLastLine) {
  auto app = make_app();
  // The second line has no newline; closing the write end makes it the last line.
  write_input("{\"id\":1,\"cmd\":\"echo\"}\n{\"id\":2,\"cmd\":\"echo\"}");
  ::close(std::exchange(input_[1], -1));
  std::ostringstream out;
  // -1 gives no close descriptor, so only end of input can end this loop.
  EXPECT_EQ(shell::run_headless(app, input_[0], -1, out), 0);
  EXPECT_EQ(split_lines(out.str()), (std::vector<std::string>{R"({"event":"ready"})", R"({"id":1,"ok":{}})",
                                                              R"({"id":2,"ok":{}})"}));
  EXPECT_EQ(events, (std::vector<std::string>{"main:close-requested", "main:destroyed"}));
}

TEST_F(DescriptorTransport, SigtermIsACloseRequest) {
  auto app = make_app();
  // Whichever thread the kernel hands the signal to, the loop hears of it.
  int signals = shell::open_close_signal_fd();
  ASSERT_GE(signals, 0);
  std::ostringstream out;
  std::thread loop([&] { status = shell::run_headless(app, input_[0], signals, out); });
  write_input("{\"id\":1,\"cmd\":\"echo\"}\n");
  while (handled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The signal goes to the whole process. It is sent only after the first call is handled, so its
  // reply is in the output before the close.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  loop.join();
  ::close(signals);
  EXPECT_EQ(split_lines(out.str()), (std::vector<std::string>{R"({"event":"ready"})", R"({"id":1,"ok":{}})"}));
  EXPECT_EQ(events, (std::vector<std::string>{"main:close-requested", "main:destroyed"}));
  EXPECT_EQ(status, 0);
}
