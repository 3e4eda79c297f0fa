#pragma once
// The headless backend: the event loop on the calling (main) thread, driven by the
// JSON-lines transport.
//
// Input, one JSON object a line:
//   {"id": ID, "cmd": NAME, "args": VALUE}   a call ("args" absent means {})
//   {"id": ID, "cmd": NAME, "bytes": BASE64} a call with a raw byte payload
//   {"event": "close"}                       close request of window "main"
// End of input is a close request too. ID is a JSON number or string.
//
// Output, only these lines:
//   {"event":"ready"}                        after the setup hook succeeded
//   {"id":ID,"ok":VALUE} / {"id":ID,"err":VALUE}   one reply per call
//   {"id":ID,"err":"<reason>"}               for a line that is no such call: its own id
//                                            when it is an object with a short number or
//                                            string id, else null
// When the loop ends, every call still without a reply is answered
// {"id":ID,"err":"the application is closing"}.
#include <expected>
#include <istream>
#include <ostream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/command.hpp"
#include "support/result.hpp"

namespace shell {

class App;

// The line format above is also what the window's command bridge carries, so both
// transports read calls and write replies through these two functions.
struct CloseRequest {};

// The id of a call, kept as the JSON text it was sent in: an integer beyond 64 bits comes
// out of the parser as a double, and the caller must get back exactly what it sent.
using IdText = std::string;

struct IncomingCall {
  IdText id;
  std::string name;
  Payload payload;
  // Keys the arguments gave twice, relative to the arguments.
  std::vector<json_read::DuplicateKey> repeated_keys;
};

using Message = std::variant<CloseRequest, IncomingCall>;

// A line that is no call: the id to answer it with ("null" unless the line is an object
// whose id is a number or a string of at most 256 bytes of JSON text) and why.
struct Refusal {
  IdText id;
  std::string reason;
};

// Reads one input line.
std::expected<Message, Refusal> parse_line(const std::string& line);

// One reply line, without the newline. `id` is the id's JSON text ("null" for a line
// that was no call).
std::string reply_line(const IdText& id, bool ok, const Value& value);

// Runs `app` over the transport until a close request; answers the exit status: 0 after
// the close, 1 when the setup hook failed ("Failed to setup app: <message>" on standard
// error). Calls without a reply when the loop ends are answered with the closing text
// before the window-event hook runs; their own replies, coming later, are dropped.
int run_headless(App& app, std::istream& input, std::ostream& output);

// The same over the descriptor `input_fd`; `close_request_fd` (or -1 for none) turning
// readable is a close request, as the end of input is.
int run_headless(App& app, int input_fd, int close_request_fd, std::ostream& output);

}  // namespace shell
