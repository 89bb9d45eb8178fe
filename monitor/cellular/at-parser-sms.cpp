// The driver's SMS states: the listing reader, the sending reader and its
// failures, and the writer of a message body.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/outside-text.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

// Carries text messages both ways between the module and the manager. A listing line may yield an
// RxSMS, which is handed to the manager at once or kept in sms_parts_ until its message is
// complete or its wait is over; whoever takes such a pointer here gives its reference back with
// DecrementReferenceCount. In the other direction a new message is popped from the manager only
// while sms_tx_ is empty, so one is in hand at a time. Its body goes out through fd_, and it
// leaves sms_tx_ on the final "OK" or when a failure drops it.
bool at_parser::sms_ready_to_send() {
  NetworkRegistration const& r = data_->registration;
  if (!r.circuit_registered && !r.packet_registered) return false;
  if (!sms_tx_.has_message()) {
    WlsCommon::SMS::TxMessage m;
    if (!manager_.sms_pop(m)) return false;
    sms_tx_.NewSms(m);
  }
  return sms_tx_.ReadyToSend();
}

void at_parser::sms_listing_line(std::string const& line) {
  // Done before the line is looked at, so that a part's wait can end on a line that yields no
  // message.
  sms_handle_loose(sms_parts_.expired(zlb::os::uptime()));
  bool known = false;
  zt::qnv::SMS::RxSMS* m = sms_rx_.PollingCycleTextFromModule(line, known);
  if (m == nullptr) return;
  if (known) {
    // A part still held waits for the rest of its message.
    if (m->IsHeld())
      sms_handle_whole(sms_parts_.whole_if_ready(m));
    else if (!manager_.sms_keep_known())
      sms_rx_.DeleteSms(m->GetMemory(), m->GetIndex());
  } else if (!m->IsInformationValid()) {
    // Deleted without the manager having seen it: kept, it would hold its slot in the store and be
    // listed again.
    say("SMS " + std::to_string(m->GetIndex()) + " could not be decoded");
    sms_rx_.DeleteSms(m->GetMemory(), m->GetIndex());
  } else if (m->IsPart()) {
    // One call can return both parts that go on singly and a complete message; the two handlers
    // release what they are given, apart from m's own release below.
    SmsParts::outcome o = sms_parts_.add(m, zlb::os::uptime());
    sms_handle_loose(std::move(o.loose));
    sms_handle_whole(std::move(o.whole));
  } else if (manager_.sms_received(*m)) {
    sms_rx_.DeleteSms(m->GetMemory(), m->GetIndex());
  }
  m->DecrementReferenceCount();
}

void at_parser::sms_handle_loose(std::vector<zt::qnv::SMS::RxSMS*> parts) {
  for (zt::qnv::SMS::RxSMS* p : parts) {
    // A part a reader deleted meanwhile, or one not read again yet, is
    // not this message any more.
    if (sms_rx_.is_known(p) && p->IsInformationValid() && manager_.sms_received(*p))
      sms_rx_.DeleteSms(p->GetMemory(), p->GetIndex());
    p->DecrementReferenceCount();
  }
  // Handled now: the known list keeps them from here on.
  if (!parts.empty()) sms_rx_.mark_changed();
}

void at_parser::sms_handle_whole(std::vector<zt::qnv::SMS::RxSMS*> parts) {
  if (parts.empty()) return;
  for (zt::qnv::SMS::RxSMS* p : parts) {
    // With one part gone the joined text would have a gap, so the rest go on singly.
    if (!sms_rx_.is_known(p)) return sms_handle_loose(std::move(parts));
  }
  std::vector<zt::qnv::SMS::RxSMS const*> list(parts.begin(), parts.end());
  zt::qnv::SMS::RxSMS* whole = zt::qnv::SMS::RxSMS::Joined(list);
  // One answer covers the message: its parts are deleted together or kept together.
  const bool remove = manager_.sms_received(*whole);
  whole->DecrementReferenceCount();
  for (zt::qnv::SMS::RxSMS* p : parts) {
    if (remove) sms_rx_.DeleteSms(p->GetMemory(), p->GetIndex());
    p->DecrementReferenceCount();
  }
  sms_rx_.mark_changed();
}

void at_parser::sms_sending_line(std::string const& line) {
  if (line.find("ERROR") != std::string::npos) {
    sms_send_failed(line, false);
    poll_step_ = -1;
    poll_state_ = 0;
    if (module_type_ == 10) manager_.WorkAroundATParserBeingUnresponsive(false);
    return;
  }
  // Before step 3 an "OK" belongs to a preparing command and must not count as the message sent.
  if (poll_step_ != 3) return;
  size_t at = line.find("+CMGS: ");
  if (at != std::string::npos) {
    sms_tx_.module_reference = static_cast<int>(std::strtol(line.c_str() + at + 7, nullptr, 10));
    return;
  }
  if (line != "OK" || !sms_tx_.has_message()) return;
  say("SMS sent to " + sms_tx_.destination() + ".");
  int reference = sms_tx_.module_reference;
  // The module's references come round again, so an older message may still be waiting under this
  // number; its report could no longer be told from the new one's.
  auto old = pending_reports_.find(reference);
  if (old != pending_reports_.end()) {
    say("purging unacknowledged SMS " + std::to_string(reference) + " from serial port " +
        std::to_string(old->second.serial_port) + " message reference " + std::to_string(old->second.reference));
    pending_reports_.erase(old);
  }
  pending_reports_[reference] = {sms_tx_.serial_port(), sms_tx_.requester_reference()};
  sms_tx_.Clear();
}

void at_parser::sms_send_failed(std::string const& line, bool timed_out) {
  if (!sms_tx_.has_message()) return;
  long t = sms_tx_.TimeSinceTransmit();
  std::string destination = sms_tx_.destination();
  int n = sms_tx_.Resend();
  // The third failure (n = 3) drops the message; a t of 211 drops it even at the first.
  bool drop = t > 210 || n > 2;
  if (manager_.debug() || drop) {
    std::string text = "SMS";
    if (manager_.debug()) text += " retry " + std::to_string(n);
    text += " sent to " + destination + " failed";
    if (drop) text += " and is being dropped";
    if (timed_out) {
      text += " (timeout).";
    } else {
      if (line.find("CMS") != std::string::npos || line.find("CME") != std::string::npos) text += " (" + line + ")";
      text += ".";
    }
    say(text);
  }
  if (drop) sms_tx_.Clear();
}

void at_parser::write_sms_content() {
  std::string const& body = sms_tx_.remaining();
  if (!body.empty()) {
    ssize_t n = ::write(fd_, body.data(), body.size());
    if (n < 0) {
      // Nothing was taken: the rest stays in sms_tx_ and a later call goes on from there.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      debug_say(std::string("SMS error ") + std::strerror(errno));
      errored();
      return;
    }
    sms_tx_.RemoveBytesFromContent(static_cast<size_t>(n));
  }
  if (!sms_tx_.remaining().empty()) return;
  port_state_ = 5;
  sms_tx_.StartTransmitTimer();
  arm(module_type_ == 10 ? 300000 : 60000);
  // No echo is waited for after a body, so the final result counts as it comes.
  echo_seen_ = true;
}

}  // namespace zt::qnv::wls_3g
