// Listing, remembering, deleting and sending SMS on the status port.
#include "monitor/cellular/wls-3g-sms-driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "monitor/file-writer.h"
#include "monitor/process.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

using zt::qnv::SMS::RxSMS;
using zt::qnv::SMS::SmsMemory;

namespace {

// Both stores share one number range: SM 7 is 7 and ME 7 is 1007. Each store is thus limited to
// indexes 0 to 999.
constexpr unsigned me_offset = 1000;

// A decimal number of the whole field, nothing else.
bool whole_number(std::string const& field, long& out) {
  // Nine digits at most, so the value fits a long even where that has 32 bits, and later casts to
  // int or unsigned keep it intact.
  if (field.empty() || field.size() > 9) return false;
  for (char c : field)
    if (c < '0' || c > '9') return false;
  out = std::strtol(field.c_str(), nullptr, 10);
  return true;
}

std::string trim(std::string const& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Returns -1 for an index of 1000 or more and for any other store. Callers must test for this
// before they cast the result to unsigned, where it would become a huge key.
long SmsReceive::ModuleToModemIndex(SmsMemory memory, unsigned index) {
  if (memory == zt::qnv::SMS::SMS_MEMORY_SM && index < me_offset) return index;
  if (memory == zt::qnv::SMS::SMS_MEMORY_ME && index < me_offset) return index + me_offset;
  ZT_ASSERT(memory == zt::qnv::SMS::SMS_MEMORY_SM || memory == zt::qnv::SMS::SMS_MEMORY_ME);
  return -1;
}

// Reverses ModuleToModemIndex: 1007 gives ME and index 7. From 2000 up it returns no store and
// leaves index untouched.
SmsMemory SmsReceive::ModemToModuleIndex(unsigned modem, unsigned& index) {
  if (modem < me_offset) {
    index = modem;
    return zt::qnv::SMS::SMS_MEMORY_SM;
  }
  if (modem < 2 * me_offset) {
    index = modem - me_offset;
    return zt::qnv::SMS::SMS_MEMORY_ME;
  }
  ZT_ASSERT(false);
  return zt::qnv::SMS::SMS_MEMORY_NONE;
}

// Each line holds the store number, the index and the read flag. Other lines, such as the file
// version, are passed over, and a damaged or repeated entry is skipped without losing the rest.
// The new objects in out belong to the caller.
void SmsReceive::ParseKnownList(std::string const& text, std::map<unsigned, RxSMS*>& out) {
  std::string buffer = text, line;
  while (zt::qnv::read_line(buffer, line)) {
    if (line.compare(0, 4, "SMS,") != 0) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line.substr(4));
    std::string f;
    while (std::getline(ss, f, ',')) fields.push_back(f);
    long store = 0, index = 0, read = 0;
    SmsMemory memory = zt::qnv::SMS::SMS_MEMORY_NONE;
    if (fields.size() != 3 || !whole_number(fields[0], store) || !whole_number(fields[1], index) ||
        !whole_number(fields[2], read) || !zt::qnv::SMS::ConvertSmsMemory(static_cast<int>(store), memory)) {
      ZT_ASSERT(false);
      continue;
    }
    long modem = ModuleToModemIndex(memory, static_cast<unsigned>(index));
    if (modem < 0 || out.count(static_cast<unsigned>(modem))) {
      ZT_ASSERT(false);
      continue;
    }
    out[static_cast<unsigned>(modem)] = new RxSMS(memory, static_cast<unsigned>(index), read != 0);
  }
}

SmsReceive::SmsReceive() {
  std::ifstream in(zt::platform::unit_path(LIST_PATH));
  if (!in) {
    std::cout << "AT SMS Receive: No cached receive SMS exist" << std::endl;
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The file holds just places and read flags. The messages' contents come with the first
  // listings, and PollingCycleEnded removes entries that no listing confirmed.
  ParseKnownList(text.str(), known_);
  changed_ = false;
}

SmsReceive::~SmsReceive() {
  for (auto& [modem, m] : known_) m->DecrementReferenceCount();
}

// Starts a listing and tells the caller which store to list, taking SM and ME in turn. While one
// is under way it returns no store and changes nothing.
SmsMemory SmsReceive::PollingCycleStarted() {
  if (listing_state_ != 0) return zt::qnv::SMS::SMS_MEMORY_NONE;
  store_ = store_ == zt::qnv::SMS::SMS_MEMORY_SM ? zt::qnv::SMS::SMS_MEMORY_ME : zt::qnv::SMS::SMS_MEMORY_SM;
  listing_state_ = 1;
  if (passes_ < 2) ++passes_;
  return store_;
}

// Follows a listing line by line: state 1 expects a header or the final OK, state 2 the PDU that
// belongs to the header, and state 0 ignores everything. A message is returned only for a PDU
// line, and known is set only then. The caller must release the reference it gets.
RxSMS* SmsReceive::PollingCycleTextFromModule(std::string const& line, bool& known) {
  if (listing_state_ == 1) {
    if (line.find("+CMGL:") != std::string::npos) {
      size_t at = line.find("+CMGL:") + 6;
      // In +CMGL: 3,1,,24 the field is 3. Without a comma the length runs past the end and substr
      // stops at the end of the line.
      std::string field = trim(line.substr(at, line.find(',', at) - at));
      long index = 0;
      if (!whole_number(field, index) || ModuleToModemIndex(store_, static_cast<unsigned>(index)) < 0) {
        // The state stays at 1, so the PDU line after a bad header is passed over.
        std::cout << "AT SMS Receive: unreadable +CMGL: header" << std::endl;
        return nullptr;
      }
      index_ = static_cast<unsigned>(index);
      listing_state_ = 2;
      return nullptr;
    }
    if (line.find("OK") != std::string::npos) listing_over();
    return nullptr;
  }
  if (listing_state_ != 2) return nullptr;
  // A PDU is written in hexadecimal digits and cannot contain OK, so this is the end of a listing
  // whose last PDU did not arrive.
  if (line.find("OK") != std::string::npos) {
    std::cout << "AT SMS Receive: unexpected OK" << std::endl;
    listing_over();
    return nullptr;
  }
  listing_state_ = 1;
  std::string pdu = trim(line);
  unsigned modem = static_cast<unsigned>(ModuleToModemIndex(store_, index_));
  // The message has now been listed, so the notification that asked for it is settled.
  indications_.erase(modem);
  std::lock_guard<std::mutex> g(lock_);
  auto it = known_.find(modem);
  RxSMS* m = nullptr;
  if (it == known_.end()) {
    m = new RxSMS(store_, index_, false);
    known_[modem] = m;
    changed_ = true;
    known = false;
  } else {
    m = it->second;
    known = true;
  }
  // An entry that already has its contents is not parsed again at each listing.
  if (!m->IsInformationValid()) m->ParsePdu(pdu);
  // Taken under the lock, so the message survives for the caller even if another thread removes it
  // from known_.
  m->IncrementReferenceCount();
  return m;
}

void SmsReceive::PollingCycleEnded() {
  // Two listings cover both stores once. Call this when the second is over, not while it runs, or
  // messages not yet reached would be removed. Setting 3 makes the clean-up happen once, until
  // ReReadMessages starts the count again.
  if (passes_ != 2) return;
  passes_ = 3;
  std::cout << "AT SMS Receive: initial poll complete" << std::endl;
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second->IsInformationValid()) {
      ++it;
      continue;
    }
    std::cout << "AT SMS Receive: garbage collecting cached SMS " << zt::qnv::SMS::SmsMemoryStr(it->second->GetMemory())
              << " " << it->second->GetIndex() << std::endl;
    it->second->DecrementReferenceCount();
    it = known_.erase(it);
    changed_ = true;
  }
}

void SmsReceive::ListingAbandoned() {
  if (listing_state_ != 0) listing_over();
}

// Every end of a listing comes through here, including a broken or abandoned one, so state and
// count stay in step. A notification noted when the count was 4 is dropped when it reaches 6.
void SmsReceive::listing_over() {
  listing_state_ = 0;
  ++listings_done_;
  join_parts();
  // An indication that two listings (one of each store) did not take away
  // names a message that left the store: drop it, or the listings would
  // follow one another for ever.
  for (auto it = indications_.begin(); it != indications_.end();)
    it = listings_done_ - it->second >= 2 ? indications_.erase(it) : std::next(it);
}

void SmsReceive::NotificationPush(SmsMemory memory, long index) {
  long modem = -1;
  // The range is tested while index is still signed; a negative value cast to unsigned would look
  // like a large index.
  if (memory != zt::qnv::SMS::SMS_MEMORY_NONE && index >= 0 && index < static_cast<long>(me_offset))
    modem = ModuleToModemIndex(memory, static_cast<unsigned>(index));
  if (modem < 0) {
    std::cout << "AT SMS Receive: invalid notificaiton push, " << zt::qnv::SMS::SmsMemoryStr(memory) << ", index "
              << index << std::endl;
    return;
  }
  // emplace keeps an existing entry, so a repeated notification does not extend the time until it
  // is dropped.
  indications_.emplace(static_cast<unsigned>(modem), listings_done_);
}

// Only queues the deletion. The message stays known until GetNextDelete takes it from the queue.
void SmsReceive::DeleteSms(SmsMemory memory, unsigned index) {
  long modem = ModuleToModemIndex(memory, index);
  std::lock_guard<std::mutex> g(lock_);
  if (modem >= 0) deletions_.push_back(static_cast<unsigned>(modem));
}

bool SmsReceive::DeletePending() const {
  std::lock_guard<std::mutex> g(lock_);
  return !deletions_.empty();
}

// Hands the caller the next message to delete from the module and forgets it here at once.
bool SmsReceive::GetNextDelete(SmsMemory& memory, unsigned& index) {
  unsigned modem = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (deletions_.empty()) return false;
    modem = deletions_.front();
    deletions_.pop_front();
  }
  // Called outside the block above because forget locks the same mutex, which is not recursive.
  forget(modem);
  memory = ModemToModuleIndex(modem, index);
  return true;
}

bool SmsReceive::is_known(RxSMS const* m) const {
  long modem = ModuleToModemIndex(m->GetMemory(), m->GetIndex());
  std::lock_guard<std::mutex> g(lock_);
  auto it = known_.find(static_cast<unsigned>(modem));
  // The pointers are compared because a place can be reused: a newer message with the same store
  // and index is another object.
  return modem >= 0 && it != known_.end() && it->second == m;
}

// Replaces a long message's parts by one joined message as soon as all are there. Groups that are
// not complete are left alone and looked at again after the next listing.
void SmsReceive::join_parts() {
  std::lock_guard<std::mutex> g(lock_);
  // The handled parts of each message, by sender, reference and count.
  std::map<std::string, std::vector<std::pair<unsigned, RxSMS*>>> messages;
  for (auto const& [modem, m] : known_) {
    // Leaves out parts without contents, parts still held, and those that belong to a message
    // joined earlier.
    if (!m->IsInformationValid() || !m->IsPart() || m->IsHeld() || m->IsContinuation() || !m->OtherParts().empty())
      continue;
    // The reference alone is not enough, since two senders can use the same one at the same time.
    const std::string key = std::to_string(m->GetAddressType()) + ":" + m->GetAddress() + ":" +
                            std::to_string(m->PartReference()) + ":" + std::to_string(m->PartCount());
    messages[key].emplace_back(modem, m);
  }
  for (auto& [key, parts] : messages) {
    const int count = parts.front().second->PartCount();
    if (static_cast<int>(parts.size()) != count) continue;
    std::sort(parts.begin(), parts.end(),
              [](auto const& a, auto const& b) { return a.second->PartSequence() < b.second->PartSequence(); });
    bool whole = true;
    // The right number of parts can still include a repeat. With a count of 3, the sorted sequence
    // 1, 2, 2 fails at the third place.
    for (int i = 0; i < count; ++i) whole = whole && parts[static_cast<size_t>(i)].second->PartSequence() == i + 1;
    if (!whole) continue;
    // The first part's entry shows the whole text; the others stay known
    // (so they are deleted with it) but are not listed.
    std::vector<RxSMS const*> list;
    for (auto const& p : parts) list.push_back(p.second);
    // Built before the first part is released, because that part is among its sources. The joined
    // message then takes over the first part's place in known_.
    RxSMS* joined = RxSMS::Joined(list);
    for (size_t i = 1; i < parts.size(); ++i) parts[i].second->SetContinuation(true);
    parts.front().second->DecrementReferenceCount();
    known_[parts.front().first] = joined;
  }
}

void SmsReceive::forget(unsigned modem) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = known_.find(modem);
  if (it == known_.end()) return;
  it->second->DecrementReferenceCount();
  known_.erase(it);
  changed_ = true;
}

void SmsReceive::SaveRxSMSList() {
  std::string text = "fileVersion,1\n";
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!changed_) return;
    // A part still held was not handled yet: after a restart it is new.
    for (auto const& [modem, m] : known_)
      if (!m->IsHeld())
        text += "SMS," + std::to_string(static_cast<int>(m->GetMemory())) + "," + std::to_string(m->GetIndex()) +
                "," + (m->HasBeenRead() ? "1" : "0") + "\n";
  }
  // After a failed write changed_ is still set, so the next call tries again.
  if (!ZT_ASSERT(zt::qnv::write_private_file(LIST_PATH, text))) return;
  zt::qnv::process runner;
  runner.start("/bin/flatfsd -s &", 0, false);
  std::lock_guard<std::mutex> g(lock_);
  changed_ = false;
}

// Keeps the entries with their read flags but has their contents parsed anew. With the count back
// at 0, usable is false until a second listing has begun.
void SmsReceive::ReReadMessages() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [modem, m] : known_) m->SetInformationIsNotValid();
  passes_ = 0;
}

bool SmsReceive::usable() const { return passes_ >= 2; }

void SmsReceive::mark_changed() {
  std::lock_guard<std::mutex> g(lock_);
  changed_ = true;
}

// Null means not usable yet, while an empty map means no messages. The caller owns the map, and
// each message in it carries a reference of its own.
zt::qnv::SMS::RxSMSMap* SmsReceive::GetRxSmsMap(SmsMemory memory) {
  if (!usable()) return nullptr;
  auto* map = new zt::qnv::SMS::RxSMSMap::map_type;
  if (!ZT_ASSERT(memory == zt::qnv::SMS::SMS_MEMORY_SM || memory == zt::qnv::SMS::SMS_MEMORY_ME))
    return new zt::qnv::SMS::RxSMSMap(map);
  std::lock_guard<std::mutex> g(lock_);
  for (auto const& [modem, m] : known_) {
    if (m->GetMemory() != memory || !m->IsInformationValid() || m->IsContinuation()) continue;
    m->IncrementReferenceCount();
    (*map)[m->GetIndex()] = m;
  }
  return new zt::qnv::SMS::RxSMSMap(map);
}

// The caller must release a returned message with DecrementReferenceCount. Continuation parts are
// not found, as their text is in the joined message at the first part's place.
RxSMS* SmsReceive::GetRxSmsMessage(SmsMemory memory, unsigned index) const {
  if (index >= me_offset) return nullptr;
  long modem = ModuleToModemIndex(memory, index);
  if (modem < 0) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  auto it = known_.find(static_cast<unsigned>(modem));
  if (it == known_.end() || !it->second->IsInformationValid() || it->second->IsContinuation()) return nullptr;
  it->second->IncrementReferenceCount();
  return it->second;
}

// The named message is only forgotten, not queued, because the +CMGD handler calls this after the
// module has deleted it. The module still holds the other parts, so those are queued.
void SmsReceive::ClearRxSms(SmsMemory memory, unsigned index) {
  if (index >= me_offset) return;
  long modem = ModuleToModemIndex(memory, index);
  if (modem < 0) return;
  // A joined message takes its other parts with it, from the module too.
  std::vector<unsigned> others;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = known_.find(static_cast<unsigned>(modem));
    if (it != known_.end()) {
      for (auto const& [store, at] : it->second->OtherParts()) {
        long other = ModuleToModemIndex(store, at);
        auto o = other < 0 ? known_.end() : known_.find(static_cast<unsigned>(other));
        // The place may hold a different message by now; only one still marked as a continuation
        // is deleted along with this one.
        if (o != known_.end() && o->second->IsContinuation()) others.push_back(static_cast<unsigned>(other));
      }
    }
    for (unsigned other : others) deletions_.push_back(other);
  }
  forget(static_cast<unsigned>(modem));
}

void SmsReceive::ClearAllRxSms(SmsMemory memory) {
  if (memory == zt::qnv::SMS::SMS_MEMORY_NONE) return;
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second->GetMemory() == memory) {
      it->second->DecrementReferenceCount();
      // erase returns the next entry, so the loop must not step forward itself here.
      it = known_.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
}

// --- sending

void SmsTransmitHandler::NewSms(WlsCommon::SMS::TxMessage const& m) {
  // Only the first destination is used; one handler sends to one number.
  destination_ = m.destinations.empty() ? std::string() : m.destinations.front();
  WlsCommon::SMS::BuildSMSPdu(destination_, m.text, m.status_report_request, m.validity_period, content_, length_);
  // Ctrl-Z tells the module that the PDU is complete. It is added after length_ was worked out and
  // so is not counted in it.
  content_ += '\x1A';
  remaining_ = content_;
  retries_ = 0;
  has_message_ = true;
  serial_port_ = m.serial_port;
  // A reference of -1 means that nobody asked for a status report.
  requester_reference_ = m.status_report_request ? m.reference : -1;
  transmit_start_ = 0;
  module_reference = -1;
}

// A last attempt of 0 means none was made, so sending may start at once. Otherwise the interval
// must be exceeded: with 30 seconds, the 31st is the first that allows it.
bool SmsTransmitHandler::ReadyToSend() const {
  return last_attempt_ == 0 || zlb::os::uptime() - last_attempt_ > static_cast<unsigned long>(resend_interval_);
}

void SmsTransmitHandler::StartTransmitTimer() {
  transmit_start_ = zlb::os::uptime();
  // Zero stands for a timer that is not running, so a start at uptime 0 is stored as 1. Resend
  // treats last_attempt_ the same way.
  if (transmit_start_ == 0) transmit_start_ = 1;
}

long SmsTransmitHandler::TimeSinceTransmit() const {
  if (transmit_start_ == 0) return -1;
  return static_cast<long>(zlb::os::uptime() - transmit_start_);
}

// Prepares the whole content for another attempt and returns its number, 1 for the first since
// NewSms. It returns 0 if there is no message. The transmit timer is stopped and must be started
// again by the caller.
int SmsTransmitHandler::Resend() {
  if (!has_message_) {
    ZT_WARNING(false, "Cannot resend a non-message");
    return 0;
  }
  remaining_ = content_;
  last_attempt_ = zlb::os::uptime();
  if (last_attempt_ == 0) last_attempt_ = 1;
  transmit_start_ = 0;
  return ++retries_;
}

void SmsTransmitHandler::Clear() {
  has_message_ = false;
  retries_ = 0;
  content_.clear();
  remaining_.clear();
  destination_.clear();
  length_ = 0;
  // Lets ReadyToSend accept the next message without waiting for this one's interval.
  last_attempt_ = 0;
  transmit_start_ = 0;
  serial_port_ = 0;
  requester_reference_ = -1;
  module_reference = -1;
}

}  // namespace zt::qnv::wls_3g
