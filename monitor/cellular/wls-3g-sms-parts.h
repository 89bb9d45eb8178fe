// The parts of concatenated SMS that the status-port driver holds until
// their message is whole, within bounds: a message of more parts than
// longest_message, a part that comes twice, and parts held longer than
// hold_s or pushed out by newer ones beyond most_held are handed back to
// be handled as they are. Runs on the cellular loop only.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "monitor/cellular/sms-parser.h"

namespace zt::qnv::wls_3g {

class SmsParts {
 public:
  static constexpr int longest_message = 16;
  static constexpr std::size_t most_held = 32;
  static constexpr unsigned long hold_s = 600;

  // What a new part brings about. Every message in these lists carries a
  // reference of the caller's, and no longer counts as held.
  struct outcome {
    // The parts of a message now whole, in their order.
    std::vector<zt::qnv::SMS::RxSMS*> whole;
    // Parts to handle as they are.
    std::vector<zt::qnv::SMS::RxSMS*> loose;
  };

  SmsParts() = default;
  ~SmsParts();
  SmsParts(SmsParts const&) = delete;
  SmsParts& operator=(SmsParts const&) = delete;

  // A new, decoded part (IsPart); the parts take a reference of their own
  // while they hold it.
  outcome add(zt::qnv::SMS::RxSMS* part, unsigned long now);
  // The parts of messages first seen more than hold_s ago.
  std::vector<zt::qnv::SMS::RxSMS*> expired(unsigned long now);
  // The message of a held part, when every part is there and decoded (a
  // part read again after the port was reopened); empty otherwise.
  std::vector<zt::qnv::SMS::RxSMS*> whole_if_ready(zt::qnv::SMS::RxSMS const* part);
  std::size_t held() const { return held_; }

 private:
  struct message {
    std::string sender;
    int reference = 0;
    int count = 0;
    unsigned long since = 0;
    // By place, null where a part has not come yet.
    std::vector<zt::qnv::SMS::RxSMS*> parts;
  };
  static bool ready(message const& m);
  // Hands the message's parts back and forgets it.
  std::vector<zt::qnv::SMS::RxSMS*> release(std::list<message>::iterator it);

  // Oldest first.
  std::list<message> messages_;
  std::size_t held_ = 0;
};

}  // namespace zt::qnv::wls_3g
