// Holding the parts of concatenated SMS until their message is whole.
#include "monitor/cellular/wls-3g-sms-parts.h"

#include <iterator>

namespace zt::qnv::wls_3g {

using zt::qnv::SMS::RxSMS;

namespace {

// Takes an extra reference, so the caller can drop every message in an outcome the same way,
// whether it was ever held or not.
std::vector<RxSMS*> one(RxSMS* m) {
  m->IncrementReferenceCount();
  return {m};
}

}  // namespace

// The iterator is advanced before release erases its element. Nobody receives these parts, so the
// references they were held with are dropped here.
SmsParts::~SmsParts() {
  for (auto it = messages_.begin(); it != messages_.end();)
    for (RxSMS* m : release(it++)) m->DecrementReferenceCount();
}

// Every way out of the store runs through here, which keeps held_ equal to the number of non-null
// places. Parts come out in place order, and the iterator is invalid afterwards.
std::vector<RxSMS*> SmsParts::release(std::list<message>::iterator it) {
  std::vector<RxSMS*> out;
  for (RxSMS* m : it->parts) {
    if (m == nullptr) continue;
    m->SetHeld(false);
    out.push_back(m);  // the parts' reference goes to the caller
    --held_;
  }
  messages_.erase(it);
  return out;
}

// A place still null or a part awaiting a new decode keeps the message back.
bool SmsParts::ready(message const& m) {
  for (RxSMS const* p : m.parts)
    if (p == nullptr || !p->IsInformationValid()) return false;
  return true;
}

SmsParts::outcome SmsParts::add(RxSMS* part, unsigned long now) {
  outcome out;
  // Places count from 1, so place 3 of 3 is stored at parts[2]. A count of 0 fails too, since no
  // place fits it.
  const int count = part->PartCount(), place = part->PartSequence();
  if (!part->IsPart() || count > longest_message || place < 1 || place > count) {
    out.loose = one(part);
    return out;
  }
  // Sender, reference and count must all match, because different senders can use the same
  // reference.
  const std::string sender = std::to_string(part->GetAddressType()) + ":" + part->GetAddress();
  auto it = messages_.begin();
  for (; it != messages_.end(); ++it)
    if (it->sender == sender && it->reference == part->PartReference() && it->count == count) break;
  if (it != messages_.end() && it->parts[static_cast<std::size_t>(place - 1)] != nullptr) {
    // The same part again: it is a message of its own.
    out.loose = one(part);
    return out;
  }
  // Room for one more: the oldest messages go first.
  while (held_ >= most_held && !messages_.empty()) {
    auto oldest = messages_.begin();
    // If the part's own message is the one pushed out, its iterator dies with it, and the part
    // then starts a new message below.
    if (oldest == it) it = messages_.end();
    for (RxSMS* m : release(oldest)) out.loose.push_back(m);
  }
  if (it == messages_.end()) {
    message m;
    m.sender = sender;
    m.reference = part->PartReference();
    m.count = count;
    m.since = now;
    m.parts.assign(static_cast<std::size_t>(count), nullptr);
    messages_.push_back(std::move(m));
    it = std::prev(messages_.end());
  }
  part->IncrementReferenceCount();
  part->SetHeld(true);
  it->parts[static_cast<std::size_t>(place - 1)] = part;
  ++held_;
  if (ready(*it)) out.whole = release(it);
  return out;
}

std::vector<RxSMS*> SmsParts::expired(unsigned long now) {
  std::vector<RxSMS*> out;
  for (auto it = messages_.begin(); it != messages_.end();) {
    auto here = it++;
    // The age must exceed hold_s: a message begun at 101 stays at 701 and goes at 702. The
    // subtraction is unsigned, so now must not be earlier than since.
    if (now - here->since > hold_s)
      for (RxSMS* m : release(here)) out.push_back(m);
  }
  return out;
}

// The pointer is only compared, never followed, so a message that is not held gives an empty list.
// A message still incomplete stays held.
std::vector<RxSMS*> SmsParts::whole_if_ready(RxSMS const* part) {
  for (auto it = messages_.begin(); it != messages_.end(); ++it)
    for (RxSMS const* p : it->parts)
      if (p == part) return ready(*it) ? release(it) : std::vector<RxSMS*>{};
  return {};
}

}  // namespace zt::qnv::wls_3g
