// The Modbus gateway's filter: Modbus TCP requests from the network side
// become Modbus RTU or ASCII frames for the serial slave, sent one at a
// time; the slave's checked answer goes back as the Modbus TCP response.
// A slave that stays silent or answers with a bad check is asked again (a
// times), then the client gets exception 11; an answer to another request
// (another unit's, or a late one) is dropped and the wait goes on. A client
// with 11 requests held gets exception 6 for the next one.
//
// Requests: being received (MBAP header, then PDU) -> queued -> on the line
// -> answered (response or exception) -> free list, where packets wait to
// be reused. A broadcast (unit 0) is written once and answered by nobody.
// The filter timer (code 508) bounds each wait: r for an answer to begin
// (ASCII: for every piece of it), f of silence to end an RTU answer whose
// length cannot be told from its first bytes.
//
// Its record "ss-modbus-framer-<port>": m mode (0 RTU, else ASCII), r
// response time-out in ms (at least 100), f RTU frame gap in ms (at least
// 10), a retries.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/line-limiter.h"

namespace zlb::serial::filter::modbus {

enum exceptions : int { server_device_busy = 6, gateway_target_failed = 11 };

struct modbus_packet {
  // The MBAP header and the unit identifier, and the room for the PDU.
  static constexpr int HEADER_SIZE = 7;
  static constexpr int PDU_ROOM = 261;

  enum states : int { reading_header = 0, reading_pdu = 1, queued = 2, sent = 4 };

  void clear() { *this = modbus_packet(); }

  int state = reading_header;
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;
  std::uint8_t unit = 0;
  unsigned char pdu[PDU_ROOM] = {};
  // Header bytes read in state 0, PDU bytes after.
  int count = 0;
};

struct data {
  int mode = 0;
  int response_ms = 1000;
  int gap_ms = 50;
  int retries = 2;
  zlb::configs::element record;
};

class framer : public filter_handler {
 public:
  enum modes : int { rtu = 0 };
  enum receive_states : int { rtu_answer = 3, ascii_start = 4, ascii_digits = 5, ascii_end = 6 };
  // Requests held (queued or on the line); the next gets exception 6.
  static constexpr int held_limit = 11;
  static constexpr int answer_limit = 255;
  static constexpr int min_response_ms = 100;
  static constexpr int min_gap_ms = 10;
  static constexpr std::uint8_t broadcast_unit = 0;

  framer(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool);
  ~framer() override;

  void update() override;
  void finalise() override;
  // Modbus TCP bytes from the network side.
  void net_data_in(zlb::buffers::handle& h) override;
  // The slave's answer from the line; an empty buffer when the filter timer
  // ran out.
  void serial_data_in(zlb::buffers::handle& h) override;
  // 204: a new session, nothing held from the last; 205: the session ended.
  int status_message_in(message& m) override;

  // Queued requests, and one more while a request is on the line.
  int packets_in_queue() const;
  // The length of an RTU answer (address and CRC included) from its first
  // bytes; -1 when it cannot be told (yet).
  static int modbus_response_estimate_length(unsigned char const* bytes, int count);

  data const& settings() const { return data_; }
  // For the pages, with the serial loop paused.
  data& settings() { return data_; }
  int free_packets() const { return static_cast<int>(free_.size()); }
  int packets_made() const { return static_cast<int>(owned_.size()); }
  int receive_state() const { return receive_state_; }

 private:
  modbus_packet* take_packet();
  void give_back(modbus_packet* p);
  void drop_all();
  void request_complete();
  void queue_process();
  void transmit_serial_packet();
  // False when the answer was dropped and the request waits on.
  bool answer_complete(int size);
  void transmit_tcp_packet(unsigned char const* answer, int size);
  void retry_packet(int exception);
  void generate_exception(modbus_packet const& p, int code);
  void finish_request();
  void set_timer(int ms);
  void send_to_network(unsigned char const* bytes, int size);
  bool rtu_answer_checks(int size) const;
  bool answers_request(unsigned char const* answer, int size) const;
  void rtu_in(unsigned char const* bytes, int size);
  void ascii_in(unsigned char const* bytes, int size);
  void timer_expired();
  int response_ms() const;
  int gap_ms() const;

  zlb::buffers::pool* pool_;
  // Its own lock, which nothing takes: everything runs in the loop thread.
  zlb::os::mutex mutex_{false};
  modbus_packet* receiving_ = nullptr;
  modbus_packet* in_progress_ = nullptr;
  int receive_state_ = rtu_answer;
  unsigned char answer_[256] = {};
  int answer_length_ = 0;
  std::deque<modbus_packet*> queue_;
  std::vector<modbus_packet*> free_;
  char digit_[3] = {};
  int digit_count_ = 0;
  int retries_left_ = 0;
  // Wrong answers (another unit's, another request's) the request in
  // progress may still discard.
  int wrong_answers_left_ = 0;
  data data_;
  std::vector<std::unique_ptr<modbus_packet>> owned_;
  std::string name_;
  line_limiter lines_;
};

}  // namespace zlb::serial::filter::modbus
