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
//   {"id":null,"err":"<reason>"}             for a line that is no such object
#include <istream>
#include <ostream>

namespace shell {

class App;

// Runs `app` over the transport until a close request; answers the exit status: 0 after
// the close, 1 when the setup hook failed ("Failed to setup app: <message>" on standard
// error). Replies that arrive after the loop has ended are dropped.
int run_headless(App& app, std::istream& input, std::ostream& output);

// The same over the descriptor `input_fd`; `close_request_fd` (or -1 for none) turning
// readable is a close request, as the end of input is.
int run_headless(App& app, int input_fd, int close_request_fd, std::ostream& output);

}  // namespace shell
