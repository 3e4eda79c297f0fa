#include "shell/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>

#include "support/os_error.hpp"

namespace shell {

namespace {

sigset_t close_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_close_signals() {
  sigset_t set = close_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int open_close_signal_fd() {
  sigset_t set = close_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "SIGTERM and SIGINT keep their default action: signalfd failed: %s\n",
                 support::last_os_error_text().c_str());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return fd;
}

}  // namespace shell
