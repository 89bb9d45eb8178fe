// Transport segments: assembly per master with sequence checks and a size
// cap, and cutting fragments into segments of at most 233 bytes.
#include "zlb/dnp3/transport.h"

#include <algorithm>

namespace zlb::dnp3::transport {

// Joins received segments into a fragment and cuts outgoing fragments into segments, with a
// one-byte header in front of each. Receiving keeps its state between calls and has room for one
// assembly, so a segment from another source discards what was there. Sending keeps nothing but
// the bound datalink, and numbers each fragment from 0.
header::header(bool fin, bool fir, std::uint8_t sequence)
    : byte_(static_cast<std::uint8_t>((fin ? FIN : 0) | (fir ? FIR : 0) | (sequence & 0x3F))) {}

void header::encode(Bytes& out) const { out.push_back(byte_); }

void header::decode(Bytes& in) { byte_ = removeUINT8(in); }

std::uint8_t inc_seq_num(std::uint8_t sequence) { return (sequence + 1) & 0x3F; }

bool function::clear_datalink(datalink& other) {
  if (link != &other) return false;
  link = nullptr;
  return true;
}

void function::abandon() {
  assembling = false;
  fragment.clear();
}

bool function::receive(std::uint16_t& from, Lpdu::UserData& user_data) {
  from = user_data.source;
  // Comes before the source check, so a frame without data cannot disturb an assembly.
  if (user_data.data.empty()) return false;
  if (user_data.source != source) {
    abandon();
    source = user_data.source;
  }
  header segment;
  segment.decode(user_data.data);
  if (segment.get_first()) {
    fragment.clear();
    appendBytes(fragment, user_data.data);
    if (segment.get_final()) {
      assembling = false;
      return true;
    }
    assembling = true;
    next_sequence = inc_seq_num(segment.get_seq_num());
    return false;
  }
  // An orphan leaves a fragment completed earlier where it is.
  if (!assembling) return false;
  // Tested before appending, so the fragment never passes the cap here; exactly 2048 is allowed.
  // After abandon, the remaining segments count as orphans.
  if (segment.get_seq_num() != next_sequence || fragment.size() + user_data.data.size() > MAX_FRAGMENT) {
    abandon();
    return false;
  }
  appendBytes(fragment, user_data.data);
  if (segment.get_final()) {
    assembling = false;
    return true;
  }
  next_sequence = inc_seq_num(next_sequence);
  return false;
}

void function::transmit(std::uint16_t destination, Bytes& data) {
  if (!link) return;
  std::size_t at = 0;
  std::uint8_t sequence = 0;
  Bytes segment;
  // The body runs before the test so that empty data still sends one segment, flagged first and
  // last.
  do {
    std::size_t left = data.size() - at;
    std::size_t size = std::min<std::size_t>(left, MAX_SEGMENT_DATA);
    segment.clear();
    header(left <= static_cast<std::size_t>(MAX_SEGMENT_DATA), at == 0, sequence).encode(segment);
    segment.insert(segment.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
    link->transmit(destination, segment);
    at += size;
    sequence = inc_seq_num(sequence);
  } while (at < data.size());
}

}  // namespace zlb::dnp3::transport
