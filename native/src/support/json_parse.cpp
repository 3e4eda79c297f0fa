// The one parser of JSON from outside. It builds the value through nlohmann's SAX
// interface, so it can stop at a depth bound before building anything deeper, see every
// key as it arrives (a repeated key is recorded, not silently folded) and report every
// error as text instead of an exception.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_read.hpp"

namespace json_read {

namespace {

using nlohmann::json;

// One JSON pointer segment, escaped as RFC 6901 asks.
void append_segment(std::string& pointer, std::string_view segment) {
  pointer += '/';
  for (char c : segment) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

// The library's message quotes the token it stopped at, which may be a whole line of
// untrusted text (a string of 100 MB never closed): only its start is kept, cut at a
// character boundary.
constexpr std::size_t kMaxErrorBytes = 240;

std::string bounded_error(std::string text) {
  if (text.size() <= kMaxErrorBytes) return text;
  std::size_t cut = kMaxErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// The library's reason for a syntax error in plain words. Its texts name the parser's
// states and tokens ("syntax error while parsing object separator - unexpected number
// literal; expected ':'"), which tell a caller writing JSON by hand little.
std::string plain_reason(std::size_t position, std::size_t text_size, const json::exception& error) {
  if (error.id == 406) return "number out of range";  // out_of_range.406: 1e400
  // The parser stopped past the last byte: the text ended inside a value (an open
  // string, object or literal).
  if (position > text_size) return "unexpected end of input";
  std::string_view what = error.what();
  if (auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  if (what.starts_with("invalid string: control character")) return "control character in a string";
  if (what.starts_with("invalid string: ill-formed UTF-8")) return "invalid UTF-8 in a string";
  if (what.starts_with("invalid string")) return "invalid escape in a string";
  if (what.starts_with("invalid number")) return "invalid number";
  return "unexpected character";
}

class Builder {
 public:
  Builder(std::size_t max_depth, std::size_t text_size) : max_depth_(max_depth), text_size_(text_size) {}

  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const std::string& text) {
    if (stack_.size() == 1 && stack_.back().node->is_object()) {
      result_.top_level_float_texts.emplace_back(key_, text);
    }
    return place(json(value));
  }
  bool string(std::string& value) { return place(json(std::move(value))); }
  bool binary(json::binary_t& value) { return place(json(std::move(value))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Level& level = stack_.back();
    if (level.node->contains(key)) result_.duplicates.push_back({pointer(), key});
    key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& error) {
    error_ = bounded_error(error.what());
    syntax_error_ = SyntaxError{position, plain_reason(position, text_size_, error)};
    return false;
  }

  std::expected<OutsideJson, ParseFailure> finish(bool parsed) && {
    if (!parsed) {
      return std::unexpected(ParseFailure{error_.empty() ? std::string("invalid JSON") : std::move(error_),
                                          std::move(syntax_error_)});
    }
    return std::move(result_);
  }

 private:
  struct Level {
    json* node;
    std::string segment;  // where this container sits in its parent
  };

  // Where the next value goes: the root, the end of the open array, or the open
  // object under the last key (a repeated key's later value replaces the earlier one).
  json* slot() {
    if (stack_.empty()) return &result_.value;
    json& parent = *stack_.back().node;
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    return &parent[key_];
  }

  bool place(json&& value) {
    *slot() = std::move(value);
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= max_depth_) {
      error_ = "JSON nested deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    std::string segment;
    if (!stack_.empty()) {
      const json& parent = *stack_.back().node;
      segment = parent.is_array() ? std::to_string(parent.size()) : key_;
    }
    json* node = slot();
    *node = std::move(container);
    stack_.push_back({node, std::move(segment)});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string pointer() const {
    std::string text;
    for (std::size_t i = 1; i < stack_.size(); ++i) append_segment(text, stack_[i].segment);
    return text;
  }

  std::size_t max_depth_;
  std::size_t text_size_;
  OutsideJson result_;
  std::vector<Level> stack_;
  std::string key_;
  std::string error_;
  std::optional<SyntaxError> syntax_error_;
};

}  // namespace

const DuplicateKey* OutsideJson::duplicate_in(std::string_view pointer) const {
  for (const auto& duplicate : duplicates) {
    if (duplicate.pointer == pointer) return &duplicate;
  }
  return nullptr;
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::expected<OutsideJson, ParseFailure> parse_outside_in_detail(std::string_view text,
                                                                std::size_t max_depth) {
  Builder builder(max_depth, text.size());
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                             json::input_format_t::json, /*strict=*/true);
  } catch (const std::bad_alloc&) {
    throw;  // exhausted memory is the process's end, not a parse error
  } catch (const std::exception& error) {
    // The SAX path reports through parse_error; this only guards a library surprise.
    return std::unexpected(ParseFailure{bounded_error(std::string("invalid JSON: ") + error.what()), {}});
  }
  return std::move(builder).finish(parsed);
}

Result<OutsideJson> parse_outside(std::string_view text, std::size_t max_depth) {
  auto parsed = parse_outside_in_detail(text, max_depth);
  if (!parsed) return fail(std::move(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace json_read
