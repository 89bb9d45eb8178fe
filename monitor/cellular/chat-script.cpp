// The chat script's steps, retries and recovery.
#include "monitor/cellular/chat-script.h"

#include "zlb/log/report.h"

namespace zt::qnv {

// Steps through pairs of expected text and reply, deciding what to send next and when to give a
// step up. The owner alternates between NextReply, which hands out a reply and starts the wait for
// its answer, and ProcessInput or ProcessMessageTimeout, which end that wait. step_ and waiting_
// hold the place in both nullptr-ended arrays, and complete ends the run until Reset.
ChatScript::ChatScript(char const* const* expected, char const* const* replies)
    : expected_(expected), replies_(replies) {
  Reset();
}

ChatScript::ChatScript(char const* const* expected, char const* const* replies, char const* recovery_reply,
                       char const* recovery_answer, int tries_per_step)
    : expected_(expected),
      replies_(replies),
      recovery_reply_(recovery_reply),
      recovery_answer_(recovery_answer),
      tries_(tries_per_step) {
  ZT_ASSERT(recovery_reply_ == nullptr || recovery_answer_ != nullptr);
  Reset();
}

void ChatScript::Reset() {
  timeouts_ = 0;
  recovery_state_ = 0;
  complete = false;
  step_ = 0;
  waiting_ = expected_[0] != nullptr && expected_[0][0] != '\0';
}

char const* ChatScript::NextReply() {
  if (!HasReply()) return nullptr;
  // The recovery reply leaves step_ alone, so the interrupted step can be sent again.
  // recovery_state_ runs from 0 (unused) through 1 (due) and 2 (sent) to 3 (used up).
  if (recovery_state_ == 1) {
    recovery_state_ = 2;
    waiting_ = true;
    return recovery_reply_;
  }
  char const* reply = replies_[step_];
  if (reply == nullptr) {
    ZT_ASSERT(false);
    complete = true;
    return nullptr;
  }
  // Now step_ points at the answer to the reply being returned.
  ++step_;
  if (expected_[step_] == nullptr)
    complete = true;
  else
    waiting_ = expected_[step_][0] != '\0';
  return reply;
}

bool ChatScript::ProcessInput(std::string const& line) {
  if (!IsWaitingForMessage()) return false;
  if (recovery_state_ == 2) {
    if (recovery_answer_ != nullptr && line.find(recovery_answer_) != std::string::npos) {
      recovery_state_ = 3;
      step_back();
      return true;
    }
    return false;
  }
  if (line.find(expected_[step_]) != std::string::npos) {
    step_forward();
    return true;
  }
  return false;
}

void ChatScript::step_forward() {
  timeouts_ = 0;
  char const* reply = replies_[step_];
  if (reply == nullptr) {
    complete = true;
    return;
  }
  if (reply[0] != '\0') {
    waiting_ = false;
    return;
  }
  // Nothing to send for this step: wait for the next expected text.
  ++step_;
  waiting_ = true;
  if (expected_[step_] == nullptr) complete = true;
}

void ChatScript::step_back() {
  // step_ stands at the awaited text, so the reply to repeat is one lower.
  if (step_ > 0) --step_;
  waiting_ = false;
  ZT_ASSERT(replies_[step_] != nullptr);
}

void ChatScript::ProcessMessageTimeout() {
  if (!IsWaitingForMessage()) {
    ZT_ASSERT(false);
    complete = true;
    return;
  }
  if (recovery_reply_ != nullptr) {
    if (recovery_state_ == 0) {
      waiting_ = false;
      recovery_state_ = 1;
      return;
    }
    // An unanswered recovery counts as a try: with three tries a silent device gets "AT", "+++",
    // "AT", "AT", then the next step.
    if (recovery_state_ < 3) recovery_state_ = 3;
  }
  ++timeouts_;
  // Once the tries are used up the script moves on as if answered, so silence cannot hold it for
  // ever.
  if (timeouts_ < tries_)
    step_back();
  else
    step_forward();
}

}  // namespace zt::qnv
