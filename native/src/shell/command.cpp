/*
 * Implements the one-shot reply: copies share one State, and an atomic flag lets only the first
 * answer reach the sink.
 */
#include "shell/command.hpp"

namespace shell {

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::answered() const { return state_->answered.load(std::memory_order_acquire); }

bool Reply::answer(bool ok, const Value& value) const {
  // Exchange tests and sets in one step, so two threads answering at once deliver exactly one
  // answer.
  if (state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
  state_->sink(ok, value);
  return true;
}

}  // namespace shell
