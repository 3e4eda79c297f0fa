#include "shell/headless.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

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

// `id` is the JSON text of the id as the call sent it ("null" for a line that was no call).
std::string reply_line(const std::string& id, bool ok, const Value& value) {
  return "{\"id\":" + id + (ok ? ",\"ok\":" : ",\"err\":") + dump(value) + "}";
}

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

struct CloseRequest {};

// The id of a call, kept as the text it was sent in: an integer beyond 64 bits comes out
// of the parser as a double, and the caller must get back exactly what it sent.
using IdText = std::string;

struct IncomingCall {
  IdText id;
  std::string name;
  Payload payload;
  std::vector<json_read::DuplicateKey> repeated_keys;
};

using Message = std::variant<CloseRequest, IncomingCall>;

// A longer event name is not worth echoing: nobody reads a megabyte of it in an error.
constexpr std::size_t kMaxEchoedEventBytes = 256;

// What an unknown event was. Only a short scalar is echoed as sent; a container is named
// by its kind, so no untrusted structure is ever written back.
std::string describe_event(const json& event) {
  if (event.is_structured()) return "unknown event: a " + json_read::describe(event);
  std::string text = dump(event);
  if (text.size() > kMaxEchoedEventBytes) {
    return "unknown event: a string of " + std::to_string(event.get_ref<const std::string&>().size()) +
           " bytes";
  }
  return "unknown event " + text;
}

Result<IdText> id_text(const json_read::OutsideJson& parsed, const json& id) {
  if (id.is_number_float()) {
    for (const auto& [key, text] : parsed.top_level_float_texts) {
      if (key == "id") return text;  // the last one given is the one kept
    }
  }
  if (id.is_number() || id.is_string()) return dump(id);
  return fail("id must be a number or a string");
}

Result<Message> parse_line(const std::string& line) {
  auto parsed = json_read::parse_outside(line);
  if (!parsed) return fail("invalid JSON: " + parsed.error());
  json& message = parsed->value;
  if (!message.is_object()) return fail("expected a JSON object");

  if (auto event = message.find("event"); event != message.end()) {
    if (event->is_string() && *event == "close") return CloseRequest{};
    return fail(describe_event(*event));
  }

  auto id = message.find("id");
  if (id == message.end()) return fail("missing id");
  auto id_as_sent = id_text(*parsed, *id);
  if (!id_as_sent) return fail(std::move(id_as_sent.error()));
  auto cmd = message.find("cmd");
  if (cmd == message.end()) return fail("missing cmd");
  if (!cmd->is_string()) return fail("cmd must be a string");

  auto args = message.find("args");
  auto bytes = message.find("bytes");
  Payload payload = json::object();
  if (bytes != message.end()) {
    if (args != message.end()) return fail("a call carries args or bytes, not both");
    if (!bytes->is_string()) return fail("bytes must be a base64 string");
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return fail("bytes is not valid base64");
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

}  // namespace

int run_headless(App& app, std::istream& input, std::ostream& output) {
  auto writer = std::make_shared<LineWriter>(output);
  if (auto setup = app.setup(); !setup) {
    writer->close();
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  writer->write(R"({"event":"ready"})");

  std::string line;
  while (std::getline(input, line)) {
    auto message = parse_line(line);
    if (!message) {
      writer->write(reply_line("null", false, message.error()));
      continue;
    }
    if (std::holds_alternative<CloseRequest>(*message)) break;
    auto& call = std::get<IncomingCall>(*message);
    Reply reply([writer, id = std::move(call.id)](bool ok, const Value& value) {
      writer->write(reply_line(id, ok, value));
    });
    app.handle_call(
        CommandCall{std::move(call.name), std::move(call.payload), kMainWindow, std::move(reply),
                    std::move(call.repeated_keys)});
  }

  const Window main_window{kMainWindow};
  app.window_event(main_window, WindowEvent{WindowEventKind::CloseRequested});
  // The hook does not keep the window open: it closes, and with it the application.
  app.window_event(main_window, WindowEvent{WindowEventKind::Destroyed});
  writer->close();
  return 0;
}

}  // namespace shell
