// An expect-and-reply script: texts to send, each normally answered by an
// expected text, with retries per step and an optional one-time recovery
// reply. It does no input or output: the owner writes what NextReply gives,
// feeds every line read and reports each wait that ran out.
#pragma once

#include <string>

namespace zt::qnv {

class ChatScript {
 public:
  // Both arrays end with a null entry and belong to the owner (static
  // tables); an empty expected text means nothing is awaited in that step.
  ChatScript(char const* const* expected, char const* const* replies);
  ChatScript(char const* const* expected, char const* const* replies, char const* recovery_reply,
             char const* recovery_answer, int tries_per_step);

  void Reset();
  bool HasReply() const { return !complete && !waiting_; }
  bool IsWaitingForMessage() const { return !complete && waiting_; }
  // The text to send now, or null.
  char const* NextReply();
  // True when the line satisfied the wait.
  bool ProcessInput(std::string const& line);
  void ProcessMessageTimeout();

  int step_index() const { return step_; }
  int recovery_state() const { return recovery_state_; }

  // Read by the owner to see the end.
  bool complete = false;

 private:
  void step_forward();
  void step_back();

  char const* const* expected_;
  char const* const* replies_;
  char const* recovery_reply_ = nullptr;
  char const* recovery_answer_ = nullptr;
  int tries_ = 1;
  int timeouts_ = 0;
  // 0 unused, 1 recovery reply due, 2 its answer awaited, 3 over.
  int recovery_state_ = 0;
  int step_ = 0;
  bool waiting_ = false;
};

}  // namespace zt::qnv
