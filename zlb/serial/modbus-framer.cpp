// The Modbus framer: MBAP requests in, RTU or ASCII frames out one at a
// time, answers checked and returned as Modbus TCP responses, retries and
// exceptions.
#include "zlb/serial/modbus-framer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "zlb/configs/field-table.h"
#include "zlb/serial/modbus-checks.h"
#include "zlb/serial/mutex-guard.h"

namespace zlb::serial::filter::modbus {

namespace {

// A Modbus exception answer: address, function | 0x80, code, CRC.
constexpr int EXCEPTION_ANSWER = 5;
constexpr int RTU_CHECK = 2;
// The shortest RTU answer that the frame gap may end: address, function
// and the CRC.
constexpr int MIN_RTU_ANSWER = 4;
constexpr unsigned char EXCEPTION_BIT = 0x80;
constexpr int EXCEPTION_RESPONSE = 9;
// The MBAP length must cover the unit identifier and a function code, and
// leave the PDU within its room.
constexpr int MIN_MBAP_LENGTH = 2;
constexpr int MAX_MBAP_LENGTH = 260;
// Function, address and quantity (or value) of the common requests.
constexpr int REQUEST_FIELDS = 5;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

zlb::configs::field_table fields(data& d) {
  using namespace zlb::configs;
  return {signed_count('m', d.mode), signed_count('r', d.response_ms), signed_count('f', d.gap_ms),
          count('a', d.retries)};
}

}  // namespace

framer::framer(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool) : pool_(&pool), name_(name) {
  data_.record.insert(store, ("ss-modbus-framer-" + name_).c_str(), "");
}

framer::~framer() = default;

void framer::update() { zlb::configs::read_fields(data_.record, fields(data_)); }

void framer::finalise() {
  data_.response_ms = response_ms();
  data_.gap_ms = gap_ms();
  zlb::configs::write_fields(data_.record, fields(data_));
}

// Below their minimums the waits would be too short for any slave, or off
// altogether, which would hold a request on the line for ever.
int framer::response_ms() const { return std::max(data_.response_ms, min_response_ms); }
int framer::gap_ms() const { return std::max(data_.gap_ms, min_gap_ms); }

int framer::packets_in_queue() const { return static_cast<int>(queue_.size()) + (in_progress_ ? 1 : 0); }

modbus_packet* framer::take_packet() {
  if (!free_.empty()) {
    modbus_packet* p = free_.back();
    free_.pop_back();
    p->clear();
    return p;
  }
  owned_.push_back(std::make_unique<modbus_packet>());
  return owned_.back().get();
}

void framer::give_back(modbus_packet* p) {
  if (!p) return;
  p->clear();
  free_.push_back(p);
}

void framer::drop_all() {
  mutex_guard g(mutex_);
  give_back(in_progress_);
  in_progress_ = nullptr;
  for (modbus_packet* p : queue_) give_back(p);
  queue_.clear();
  answer_length_ = 0;
  digit_count_ = 0;
  set_timer(0);
}

void framer::set_timer(int ms) {
  message m(msg_filter_timer);
  m.value = ms;
  status_message_out(m);
}

void framer::send_to_network(unsigned char const* bytes, int size) {
  zlb::buffers::handle h(*pool_);
  h.request(size, false);
  if (!h.holds_buffer() || h.get_data_size() < size) {
    lines_.print("Modbus " + name_ + ": no buffer free, response dropped");
    return;
  }
  std::copy(bytes, bytes + size, h[0]);
  h.set_data_fill(size);
  net_data_out(h);
}

// ---- requests from the network ----

void framer::net_data_in(zlb::buffers::handle& h) {
  if (!h.holds_buffer()) return;
  int size = h.get_data_fill();
  unsigned char const* bytes = size > 0 ? h[0] : nullptr;
  for (int i = 0; i < size; ++i) {
    if (!receiving_) receiving_ = take_packet();
    modbus_packet& p = *receiving_;
    unsigned char b = bytes[i];
    if (p.state == modbus_packet::reading_header) {
      switch (p.count++) {
        case 0:
          p.transaction = static_cast<std::uint16_t>(b << 8);
          break;
        case 1:
          p.transaction = static_cast<std::uint16_t>(p.transaction | b);
          break;
        case 2:
          p.protocol = static_cast<std::uint16_t>(b << 8);
          break;
        case 3:
          p.protocol = static_cast<std::uint16_t>(p.protocol | b);
          break;
        case 4:
          p.length = static_cast<std::uint16_t>(b << 8);
          break;
        case 5:
          p.length = static_cast<std::uint16_t>(p.length | b);
          break;
        default:
          p.unit = b;
          break;
      }
      if (p.count < modbus_packet::HEADER_SIZE) continue;
      // Not Modbus, or a length that leaves no function code or overruns
      // the PDU's room: thrown away, the next byte starts a new header.
      if (p.protocol == 0 && p.length >= MIN_MBAP_LENGTH && p.length <= MAX_MBAP_LENGTH) {
        p.state = modbus_packet::reading_pdu;
        p.count = 0;
      } else {
        p.clear();
      }
      continue;
    }
    p.pdu[p.count++] = b;
    if (p.count == p.length - 1) request_complete();
  }
  h.release();
}

void framer::request_complete() {
  mutex_guard g(mutex_);
  modbus_packet* p = receiving_;
  if (packets_in_queue() < held_limit) {
    p->state = modbus_packet::queued;
    queue_.push_back(p);
    receiving_ = nullptr;
    queue_process();
    return;
  }
  generate_exception(*p, server_device_busy);
  p->clear();
}

void framer::queue_process() {
  if (in_progress_ || queue_.empty()) return;
  in_progress_ = queue_.front();
  queue_.pop_front();
  retries_left_ = data_.retries;
  wrong_answers_left_ = data_.retries + 1;
  transmit_serial_packet();
}

void framer::transmit_serial_packet() {
  if (!in_progress_) return;
  modbus_packet& p = *in_progress_;
  set_timer(0);
  // Whatever the line held before is no answer to this send.
  answer_length_ = 0;
  digit_count_ = 0;
  unsigned char bytes[1 + modbus_packet::PDU_ROOM];
  int count = p.length;
  bytes[0] = p.unit;
  std::copy(p.pdu, p.pdu + count - 1, bytes + 1);
  std::string frame;
  if (data_.mode == rtu) {
    std::uint16_t crc = compute_crc(bytes, count);
    frame.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(count));
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
    receive_state_ = rtu_answer;
  } else {
    frame = ":";
    char hex[3];
    for (int i = 0; i < count; ++i) {
      std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
      frame += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", compute_lrc(bytes, count));
    frame += hex;
    frame += "\r\n";
    p.state = modbus_packet::sent;
    receive_state_ = ascii_start;
  }
  set_timer(response_ms());
  zlb::buffers::handle h(*pool_);
  h.request(static_cast<int>(frame.size()), false);
  if (!h.holds_buffer() || h.get_data_size() < static_cast<int>(frame.size())) {
    // Nothing went out; the time-out asks again.
    lines_.print("Modbus " + name_ + ": no buffer free, request not sent");
    return;
  }
  std::copy(frame.begin(), frame.end(), h[0]);
  h.set_data_fill(static_cast<int>(frame.size()));
  serial_data_out(h);
}

// ---- answers from the line ----

int framer::modbus_response_estimate_length(unsigned char const* bytes, int count) {
  if (count < 2) return -1;
  unsigned char function = bytes[1];
  if (function & EXCEPTION_BIT) return EXCEPTION_ANSWER;
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 12:
    case 17:
    case 20:
    case 21:
    case 23:
    case 24:
      return count < 3 ? -1 : bytes[2] + 5;
    case 5:
    case 6:
    case 11:
    case 15:
    case 16:
      return 8;
    case 7:
      return 5;
    case 22:
      return 10;
    default:
      // 0, above 24, and the answers only the frame gap can end.
      return -1;
  }
}

bool framer::rtu_answer_checks(int size) const {
  if (size < RTU_CHECK + 1) return false;
  std::uint16_t crc = compute_crc(answer_, size - RTU_CHECK);
  return answer_[size - 2] == (crc >> 8) && answer_[size - 1] == (crc & 0xFF);
}

bool framer::answers_request(unsigned char const* answer, int size) const {
  if (!in_progress_ || size < 2) return false;
  modbus_packet const& p = *in_progress_;
  if (answer[0] != p.unit || (answer[1] & 0x7F) != (p.pdu[0] & 0x7F)) return false;
  // A slave's exception answer is its answer to any request.
  if (answer[1] & EXCEPTION_BIT) return true;
  // Where the request says what its answer holds, a late answer to an
  // earlier request of the same function shows by its size or its echo.
  if (p.length - 1 < REQUEST_FIELDS) return true;
  unsigned quantity = static_cast<unsigned>(p.pdu[3] << 8 | p.pdu[4]);
  switch (p.pdu[0]) {
    case 1:
    case 2:
      return size >= 3 && answer[2] == (quantity + 7) / 8 && size == 3 + answer[2];
    case 3:
    case 4:
      return size >= 3 && answer[2] == 2 * quantity && size == 3 + answer[2];
    case 5:
    case 6:
    case 15:
    case 16:
      // The address and the value or quantity, echoed.
      return size == 6 && std::equal(answer + 2, answer + 6, p.pdu + 1);
    default:
      return true;
  }
}

void framer::serial_data_in(zlb::buffers::handle& h) {
  bool tick = !h.holds_buffer() || h.get_data_fill() == 0;
  if (!in_progress_) {
    // Nothing was asked: whatever the line says is dropped.
    h.release();
    return;
  }
  if (tick) {
    h.release();
    timer_expired();
    return;
  }
  // Nobody answers a broadcast; what the line says meanwhile is dropped.
  if (in_progress_->unit != broadcast_unit) {
    if (data_.mode == rtu)
      rtu_in(h[0], h.get_data_fill());
    else
      ascii_in(h[0], h.get_data_fill());
  }
  h.release();
}

void framer::rtu_in(unsigned char const* bytes, int size) {
  set_timer(gap_ms());
  bool dropped = false;
  for (int i = 0; i < size; ++i) {
    if (answer_length_ >= answer_limit) {
      retry_packet(gateway_target_failed);
      return;
    }
    answer_[answer_length_++] = bytes[i];
    // Complete at its expected length with a good CRC: passed on (the rest
    // of this read is no answer to the next request), or dropped, when the
    // bytes after it may still be the answer.
    if (modbus_response_estimate_length(answer_, answer_length_) == answer_length_ &&
        rtu_answer_checks(answer_length_)) {
      if (answer_complete(answer_length_ - RTU_CHECK)) return;
      dropped = true;
    }
  }
  if (dropped && answer_length_ > 0) set_timer(gap_ms());
}

void framer::ascii_in(unsigned char const* bytes, int size) {
  set_timer(response_ms());
  for (int i = 0; i < size; ++i) {
    char c = static_cast<char>(bytes[i]);
    switch (receive_state_) {
      case ascii_start:
        if (c == ':') {
          receive_state_ = ascii_digits;
          digit_count_ = 0;
          answer_length_ = 0;
        }
        break;
      case ascii_digits: {
        if (c == '\r') {
          receive_state_ = ascii_end;
          break;
        }
        if (hex_value(c) < 0) {
          retry_packet(gateway_target_failed);
          return;
        }
        digit_[digit_count_++] = c;
        if (digit_count_ < 2) break;
        digit_count_ = 0;
        if (answer_length_ >= answer_limit) {
          retry_packet(gateway_target_failed);
          return;
        }
        answer_[answer_length_++] = static_cast<unsigned char>(hex_value(digit_[0]) << 4 | hex_value(digit_[1]));
        break;
      }
      case ascii_end:
        if (c != '\n' || digit_count_ != 0 || answer_length_ < 1 ||
            answer_[answer_length_ - 1] != compute_lrc(answer_, answer_length_ - 1)) {
          retry_packet(gateway_target_failed);
          return;
        }
        if (answer_complete(answer_length_ - 1)) return;
        break;
      default:
        return;
    }
  }
}

void framer::timer_expired() {
  if (in_progress_->unit == broadcast_unit) {
    // The turnaround of a broadcast is over.
    finish_request();
    return;
  }
  // An answer the gap ended: passed on, or dropped with a new wait.
  if (data_.mode == rtu && answer_length_ >= MIN_RTU_ANSWER && rtu_answer_checks(answer_length_)) {
    answer_complete(answer_length_ - RTU_CHECK);
    return;
  }
  retry_packet(gateway_target_failed);
}

bool framer::answer_complete(int size) {
  // An answer from another unit, to another function, or not the size or
  // echo this request asks for is the late answer to an earlier request or
  // a garbled one: never passed on. The request's own answer may still
  // follow, so it waits on (a new wait r) rather than being sent again,
  // which would only add to the answers under way; a line that keeps giving
  // wrong answers counts as failing after a + 1 of them.
  if (!answers_request(answer_, size)) {
    if (wrong_answers_left_ == 0) {
      retry_packet(gateway_target_failed);
      return true;
    }
    --wrong_answers_left_;
    answer_length_ = 0;
    digit_count_ = 0;
    if (data_.mode != rtu) receive_state_ = ascii_start;
    set_timer(response_ms());
    return false;
  }
  transmit_tcp_packet(answer_, size);
  finish_request();
  return true;
}

void framer::transmit_tcp_packet(unsigned char const* answer, int size) {
  unsigned char out[modbus_packet::HEADER_SIZE - 1 + answer_limit];
  modbus_packet const& p = *in_progress_;
  out[0] = static_cast<unsigned char>(p.transaction >> 8);
  out[1] = static_cast<unsigned char>(p.transaction & 0xFF);
  out[2] = static_cast<unsigned char>(p.protocol >> 8);
  out[3] = static_cast<unsigned char>(p.protocol & 0xFF);
  out[4] = 0;
  out[5] = static_cast<unsigned char>(size);
  std::copy(answer, answer + size, out + 6);
  send_to_network(out, 6 + size);
}

void framer::finish_request() {
  mutex_guard g(mutex_);
  set_timer(0);
  give_back(in_progress_);
  in_progress_ = nullptr;
  answer_length_ = 0;
  queue_process();
}

void framer::retry_packet(int exception) {
  if (retries_left_ > 0) {
    --retries_left_;
    transmit_serial_packet();
    return;
  }
  set_timer(0);
  generate_exception(*in_progress_, exception);
  finish_request();
}

void framer::generate_exception(modbus_packet const& p, int code) {
  unsigned char out[EXCEPTION_RESPONSE] = {
      static_cast<unsigned char>(p.transaction >> 8),
      static_cast<unsigned char>(p.transaction & 0xFF),
      static_cast<unsigned char>(p.protocol >> 8),
      static_cast<unsigned char>(p.protocol & 0xFF),
      0,
      3,
      p.unit,
      static_cast<unsigned char>(p.pdu[0] | EXCEPTION_BIT),
      static_cast<unsigned char>(code),
  };
  send_to_network(out, EXCEPTION_RESPONSE);
}

int framer::status_message_in(message& m) {
  switch (m.code) {
    case msg_session_start:
      // A new client: a half-received request and whatever the last client
      // still had held are no business of its.
      give_back(receiving_);
      receiving_ = nullptr;
      drop_all();
      break;
    case msg_session_end:
      give_back(receiving_);
      receiving_ = nullptr;
      drop_all();
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace zlb::serial::filter::modbus
