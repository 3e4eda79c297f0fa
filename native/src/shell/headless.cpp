#include "shell/headless.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "support/json_read.hpp"

namespace shell {

namespace {

using nlohmann::json;

constexpr const char* kMainWindow = "main";

template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Writes whole lines under one lock: replies come from the main thread and from
// asynchronous commands' own threads.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}

  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    out_ << line << '\n';
    out_.flush();
  }

  // Nothing is written after this; a reply that comes later has nobody to go to.
  void close() {
    std::lock_guard lock(mutex_);
    out_.flush();
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
  bool closed_ = false;
};

// The calls that have no reply yet. When the loop ends each is answered with the closing
// text, so no caller waits for a reply that the closed output could no longer carry (an
// asynchronous command may still be running); its own reply, coming later, is dropped.
class OpenCalls : public std::enable_shared_from_this<OpenCalls> {
 public:
  explicit OpenCalls(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

  // The reply handle of a call that has just arrived.
  Reply open(IdText id) {
    std::lock_guard lock(mutex_);
    const std::uint64_t key = next_key_++;
    Reply reply([calls = weak_from_this(), key](bool ok, const Value& value) {
      if (auto open_calls = calls.lock()) open_calls->answer(key, ok, value);
    });
    open_.emplace(key, Call{std::move(id), reply});
    return reply;
  }

  void close_all(const Value& reason) {
    std::map<std::uint64_t, Call> closing;
    {
      // Written under the lock that a command's own answer takes, so each call gets
      // exactly one of the two.
      std::lock_guard lock(mutex_);
      closing.swap(open_);
      for (const auto& [key, call] : closing) writer_->write(reply_line(call.id, false, reason));
    }
    // Marks them answered: the command sees that its answer goes nowhere.
    for (const auto& [key, call] : closing) call.reply.err(reason);
  }

 private:
  struct Call {
    IdText id;
    Reply reply;
  };

  void answer(std::uint64_t key, bool ok, const Value& value) {
    std::lock_guard lock(mutex_);
    auto call = open_.find(key);
    if (call == open_.end()) return;  // answered at the close
    writer_->write(reply_line(call->second.id, ok, value));
    open_.erase(call);
  }

  std::mutex mutex_;
  std::shared_ptr<LineWriter> writer_;
  std::map<std::uint64_t, Call> open_;  // in arrival order
  std::uint64_t next_key_ = 0;
};

// Headless there is no window to show, but the UI's view of window "main" stays
// consistent: its title and theme are kept. Dialogs and the system browser need a
// screen, and saying "dismissed" or "opened" without one would report a failure as
// success, so they fail with a text that says why.
class HeadlessWindows final : public WindowSystem {
 public:
  Status set_title(std::string_view label, const std::string& title) override {
    if (label != kMainWindow) return fail("window not found: " + std::string(label));
    std::lock_guard lock(mutex_);
    title_ = title;
    return {};
  }
  Result<std::string> title(std::string_view label) override {
    if (label != kMainWindow) return fail("window not found: " + std::string(label));
    std::lock_guard lock(mutex_);
    return title_;
  }
  Status set_theme(const std::optional<std::string>& theme) override {
    std::lock_guard lock(mutex_);
    theme_ = theme;
    return {};
  }
  std::optional<std::string> theme() override {
    std::lock_guard lock(mutex_);
    return theme_;
  }
  void message_dialog(const MessageDialog&, Reply reply) override {
    reply.err("dialogs need the window; the application runs headless");
  }
  Status open_address(const std::string&) override {
    return fail("opening an address needs the window; the application runs headless");
  }
  void deliver_event(std::string_view, const Value&) override {}

  explicit HeadlessWindows(std::string title) : title_(std::move(title)) {}

 private:
  std::mutex mutex_;
  std::string title_;
  std::optional<std::string> theme_;
};

}  // namespace

// `id` is the JSON text of the id as the call sent it ("null" for a line that was no call).
std::string reply_line(const std::string& id, bool ok, const Value& value) {
  return "{\"id\":" + id + (ok ? ",\"ok\":" : ",\"err\":") + dump(value) + "}";
}

namespace {

std::optional<Bytes> decode_base64(const std::string& text) {
  static const std::array<int, 256> digits = [] {
    std::array<int, 256> table;
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
  }();
  std::size_t length = text.size();
  // Padding is optional; at most two '=' and only at the end.
  std::size_t padding = 0;
  while (length > 0 && text[length - 1] == '=' && padding < 2) --length, ++padding;
  if (length % 4 == 1 || (padding > 0 && (length + padding) % 4 != 0)) return std::nullopt;
  Bytes bytes;
  bytes.reserve(length * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    int digit = digits[static_cast<unsigned char>(text[i])];
    if (digit < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}


// A longer event name or id is not worth echoing: nobody reads a megabyte of it in an
// error.
constexpr std::size_t kMaxEchoedBytes = 256;

// What an unknown event was. Only a short scalar is echoed as sent; a container is named
// by its kind, so no untrusted structure is ever written back.
std::string describe_event(const json& event) {
  if (event.is_structured()) return "unknown event: a " + json_read::describe(event);
  std::string text = dump(event);
  if (text.size() > kMaxEchoedBytes) {
    return "unknown event: a string of " + std::to_string(event.get_ref<const std::string&>().size()) +
           " bytes";
  }
  return "unknown event " + text;
}

// The id's JSON text as the line sent it; none when the id is no number or string.
std::optional<IdText> id_text(const json_read::OutsideJson& parsed, const json& id) {
  if (id.is_number_float()) {
    // A repeated key keeps its last value, so the text to echo is the last one given.
    for (auto given = parsed.top_level_float_texts.rbegin(); given != parsed.top_level_float_texts.rend();
         ++given) {
      if (given->first == "id") return given->second;
    }
  }
  if (id.is_number() || id.is_string()) return dump(id);
  return std::nullopt;
}

// A line that does not parse. The library's text names its exception and its parser's
// states; the caller gets where the line went wrong and why, in plain words.
std::string invalid_json(const json_read::ParseFailure& failure) {
  if (!failure.syntax_error) return "invalid JSON: " + failure.message;
  return "invalid JSON at byte " + std::to_string(failure.syntax_error->byte) + ": " +
         failure.syntax_error->reason;
}

}  // namespace

std::expected<Message, Refusal> parse_line(const std::string& line) {
  IdText refusal_id = "null";
  auto refuse = [&refusal_id](std::string reason) {
    return std::unexpected(Refusal{refusal_id, std::move(reason)});
  };
  auto parsed = json_read::parse_outside_in_detail(line);
  if (!parsed) return refuse(invalid_json(parsed.error()));
  json& message = parsed->value;
  if (!message.is_object()) return refuse("expected a JSON object");

  // From here a refusal names the line's own id, so the caller knows which line failed.
  auto id = message.find("id");
  std::optional<IdText> id_as_sent;
  if (id != message.end()) id_as_sent = id_text(*parsed, *id);
  if (id_as_sent && id_as_sent->size() <= kMaxEchoedBytes) refusal_id = *id_as_sent;

  if (auto event = message.find("event"); event != message.end()) {
    if (event->is_string() && *event == "close") return CloseRequest{};
    return refuse(describe_event(*event));
  }

  if (id == message.end()) return refuse("missing id");
  if (!id_as_sent) return refuse("id must be a number or a string");
  auto cmd = message.find("cmd");
  if (cmd == message.end()) return refuse("missing cmd");
  if (!cmd->is_string()) return refuse("cmd must be a string");

  auto args = message.find("args");
  auto bytes = message.find("bytes");
  Payload payload = json::object();
  if (bytes != message.end()) {
    if (args != message.end()) return refuse("a call carries args or bytes, not both");
    if (!bytes->is_string()) return refuse("bytes must be a base64 string");
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return refuse("bytes is not valid base64");
    payload = std::move(*decoded);
  } else if (args != message.end()) {
    payload = std::move(*args);
  }
  // Repeated keys inside the arguments go with the call, relative to the arguments.
  std::vector<json_read::DuplicateKey> repeated_keys;
  for (auto& repeated : parsed->duplicates) {
    if (repeated.pointer == "/args" || repeated.pointer.starts_with("/args/")) {
      repeated_keys.push_back({repeated.pointer.substr(5), std::move(repeated.key)});
    }
  }
  return IncomingCall{std::move(*id_as_sent), cmd->get<std::string>(), std::move(payload),
                      std::move(repeated_keys)};
}

namespace {

// The next transport line; none at the end of input or on a close request.
using LineSource = std::function<std::optional<std::string>()>;

// Transport lines from a descriptor, read together with a second descriptor whose
// readability is a close request (the process's SIGTERM and SIGINT): a blocking line
// read could not be woken by them.
class DescriptorLines {
 public:
  DescriptorLines(int input, int close_request) : input_(input), close_request_(close_request) {}

  std::optional<std::string> next() {
    for (;;) {
      if (auto end = pending_.find('\n', scanned_); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = pending_.size();
      if (ended_) {
        // Like a stream's last line: text after the last line end is a line too.
        if (pending_.empty()) return std::nullopt;
        scanned_ = 0;
        return std::exchange(pending_, std::string());
      }
      std::array<pollfd, 2> watched{pollfd{input_, POLLIN, 0}, pollfd{close_request_, POLLIN, 0}};
      nfds_t count = close_request_ >= 0 ? 2 : 1;
      if (::poll(watched.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      if (count == 2 && watched[1].revents != 0) return std::nullopt;
      if (watched[0].revents == 0) continue;
      std::array<char, 8192> buffer;
      ssize_t got = ::read(input_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ended_ = true;
        continue;
      }
      pending_.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  int input_;
  int close_request_;
  std::string pending_;      // read, not yet handed out
  std::size_t scanned_ = 0;  // prefix of pending_ known to hold no line end
  bool ended_ = false;
};

int run_loop(App& app, const LineSource& next_line, std::ostream& output) {
  auto writer = std::make_shared<LineWriter>(output);
  std::string title;
  for (const auto& window : app.context().config.windows) {
    if (window.label == kMainWindow) title = window.title;
  }
  app.handle().manage<WindowSystem>(std::make_shared<HeadlessWindows>(title));
  if (auto setup = app.setup(); !setup) {
    writer->close();
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  writer->write(R"({"event":"ready"})");

  auto calls = std::make_shared<OpenCalls>(writer);
  while (auto line = next_line()) {
    auto message = parse_line(*line);
    if (!message) {
      writer->write(reply_line(message.error().id, false, message.error().reason));
      continue;
    }
    if (std::holds_alternative<CloseRequest>(*message)) break;
    auto& call = std::get<IncomingCall>(*message);
    app.handle_call(CommandCall{std::move(call.name), std::move(call.payload), kMainWindow,
                                calls->open(std::move(call.id)), /*local=*/true, /*scopes=*/{},
                                std::move(call.repeated_keys)});
  }

  calls->close_all("the application is closing");
  const Window main_window{kMainWindow};
  app.window_event(main_window, WindowEvent{WindowEventKind::CloseRequested});
  // The hook does not keep the window open: it closes, and with it the application.
  app.window_event(main_window, WindowEvent{WindowEventKind::Destroyed});
  writer->close();
  return 0;
}

}  // namespace

int run_headless(App& app, std::istream& input, std::ostream& output) {
  return run_loop(
      app,
      [&input]() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(input, line)) return std::nullopt;
        return line;
      },
      output);
}

int run_headless(App& app, int input_fd, int close_request_fd, std::ostream& output) {
  DescriptorLines lines(input_fd, close_request_fd);
  return run_loop(app, [&lines] { return lines.next(); }, output);
}

}  // namespace shell
