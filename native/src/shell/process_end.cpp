/*
 * Ends the process after flushing output: with a status and no destructors run, or by aborting
 * after one line on standard error.
 */
#include "shell/process_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace shell {

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace shell
