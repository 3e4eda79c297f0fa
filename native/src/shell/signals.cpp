/*
 * Turns SIGTERM and SIGINT into bytes on a non-blocking pipe: the handler writes one byte to the
 * write end held in an atomic, and the caller watches the read end.
 */
#include "shell/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "support/os_error.hpp"

namespace shell {

namespace {

// The write end of the pipe as the handler reads it; while it is -1 the handler writes nothing.
std::atomic<int> close_request_fd{-1};

extern "C" void on_close_signal(int) {
  // errno is restored, so the code the signal interrupted sees its own value.
  const int saved = errno;
  if (int fd = close_request_fd.load(std::memory_order_relaxed); fd >= 0) {
    // On a full pipe the non-blocking write fails instead of blocking in the handler; the byte is
    // dropped, but the reader still has bytes waiting.
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

int open_close_signal_fd() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "SIGTERM and SIGINT keep their default action: %s\n",
                 support::last_os_error_text().c_str());
    return -1;
  }
  // A second call swaps in the new write end and closes only the old write end.
  if (int previous = close_request_fd.exchange(ends[1]); previous >= 0) ::close(previous);
  struct sigaction action {};
  action.sa_handler = on_close_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return ends[0];
}

}  // namespace shell
