#pragma once
// A command call from the UI and the handle through which it is answered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"

namespace shell {

// Results keep the key order in which they were built (records go out in field order;
// free-form objects arrive already sorted).
using Value = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// The reply handle of one call. Copies share one answer: the first ok() or err() is
// delivered, every later one is ignored and answers false. Safe to use from any thread,
// because an asynchronous command answers from its own thread after the call has
// returned.
class Reply {
 public:
  // Receives the one answer: ok says whether the call succeeded.
  using Sink = std::function<void(bool ok, const Value& value)>;

  explicit Reply(Sink sink);

  bool ok(const Value& value) const { return answer(true, value); }
  bool err(const Value& value) const { return answer(false, value); }
  bool answered() const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::atomic<bool> answered{false};
    Sink sink;
  };

  bool answer(bool ok, const Value& value) const;
  std::shared_ptr<State> state_;
};

// The payload of a call: JSON arguments (the UI sends an object keyed by argument name)
// or a raw byte payload.
using Payload = std::variant<nlohmann::json, Bytes>;

struct CommandCall {
  std::string name;
  Payload payload;
  std::string window_label;  // the window the call came from
  Reply reply;
  // True only for calls from the application's own UI in that window (the headless
  // transport speaks for it). Other content may call nothing that the grant does not
  // give it, and the grant gives other content nothing.
  bool local = false;
  // The command scopes of the grant entry that allowed the call, for operations whose
  // reach the grant limits.
  std::vector<int> scopes = {};
  // Keys the arguments gave twice, each with the JSON pointer of its object relative to
  // the arguments ("" is the argument object itself). JSON keeps the last value; readers
  // of records that refuse a repeated key look here.
  std::vector<json_read::DuplicateKey> repeated_keys = {};
};

}  // namespace shell
