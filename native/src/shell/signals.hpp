#pragma once
// SIGTERM and SIGINT end the application the way a close request does: the event loop
// learns of them from a descriptor instead of letting them kill the process mid-write.
namespace shell {

// Installs the handler of SIGTERM and SIGINT and answers a descriptor that becomes
// readable (one byte per signal) when one of them arrives. The handler only writes to a
// pipe, so it works whichever thread the kernel picks, including threads that libraries
// start before main. -1 when no pipe can be made: the signals then keep their default
// action, which ends the process at once. Children start with the default action, since
// exec resets handled signals.
int open_close_signal_fd();

}  // namespace shell
