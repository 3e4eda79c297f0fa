#pragma once
// SIGTERM and SIGINT end the application the way a close request does: the event loop
// reads them from a descriptor instead of letting them kill the process mid-write.
namespace shell {

// Blocks SIGTERM and SIGINT in the calling thread. Threads started afterwards inherit
// the block, so this runs before any thread starts; otherwise a thread that does not
// block them would take the default action for the whole process. Children get a clean
// signal mask from process_command.
void block_close_signals();

// Blocks them (as above) and answers a descriptor that becomes readable when one of them
// is pending. -1 when none can be made: the signals are unblocked again and keep their
// default action, which ends the process at once.
int open_close_signal_fd();

}  // namespace shell
