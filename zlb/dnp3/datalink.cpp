// The outstation's data-link layer: link functions, address learning and the
// keepalive.
#include "zlb/dnp3/datalink.h"

#include <cstdio>

namespace zlb::dnp3 {

namespace {

// Runs the outstation's link: received bytes become answers, learned addresses and delivered user
// data, and ticks drive the keepalive. receive() collects bytes in rx_frame and passes a finished
// frame to process_rx_lpdu(), while outgoing frames are built in the shared tx_frame and leave
// through send(). Call setup() before reset(), because reset() derives the first countdown from
// the stored tick rate and period.
enum primary_functions : std::uint8_t {
  RESET_LINK_STATES = 0,
  RESET_USER_PROCESS = 1,
  TEST_LINK_STATES = 2,
  CONFIRMED_USER_DATA = 3,
  UNCONFIRMED_USER_DATA = 4,
  REQUEST_LINK_STATUS = 9,
};

// These numbers overlap the primary ones, 0 being both ACK and RESET_LINK_STATES; only the PRM bit
// tells them apart.
enum secondary_functions : std::uint8_t { ACK = 0, NACK = 1, LINK_STATUS = 11 };

std::string dotted(unsigned long host_address) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (host_address >> 24) & 0xFF, (host_address >> 16) & 0xFF,
                (host_address >> 8) & 0xFF, host_address & 0xFF);
  return text;
}

}  // namespace

std::string generate_tcp_id(unsigned long host_address) { return "T:" + dotted(host_address); }

std::string generate_udp_id(unsigned long host_address, unsigned short port) {
  return "U:" + dotted(host_address) + ":" + std::to_string(port);
}

std::string generate_serial_id(std::string const& port_name) { return "S:" + port_name; }

bool is_broadcast(std::uint16_t destination) { return destination >= 0xFFFD; }

datalink::datalink(transmit_functor* transmit_callback, int index) : index(index), transmit_callback(transmit_callback) {}

void datalink::setup(std::uint16_t local, std::uint16_t remote, int ticks, int keepalive, bool) {
  local_address = local;
  remote_address = remote;
  ticks_per_second = ticks;
  keepalive_ms = keepalive;
}

void datalink::reset(bool keepalive) {
  // A frame the last connection left half-way is not the next one's.
  rx_frame.reset();
  failed = false;
  keepalive_enabled = keepalive;
  link_reset = false;
  expected_fcb = 0;
  broadcasts_received = frames_received = 0;
  keepalive_misses = 0;
  reset_keepalive_timer();
}

// tick() does nothing from here on, and failed stays set until reset().
void datalink::stop() {
  failed = true;
  keepalive_enabled = false;
}

Lpdu::UserData& datalink::receive(Bytes& input, std::string& id) {
  association.id = id;
  user_data.clear();
  // An incomplete frame stays in rx_frame, and the next call continues it.
  if (rx_frame.buildFromBytes(input)) {
    process_rx_lpdu();
    rx_frame.reset();
  }
  return user_data;
}

void datalink::process_rx_lpdu() {
  // Runs before the address check, so a neighbour's frame also counts as a sign of life.
  reset_keepalive_timer();
  keepalive_misses = 0;

  std::uint16_t destination = rx_frame.getDest();
  std::uint16_t source = rx_frame.getSrc();
  bool broadcast = is_broadcast(destination);
  if (broadcast)
    ++broadcasts_received;
  else
    ++frames_received;
  // Only frames for this station (or everyone) say who the master is: traffic
  // for a neighbour on a shared line must not redirect this station's replies.
  if (!broadcast && destination != local_address) return;
  if (!broadcast) remote_address = source;
  association.address = source;

  if (!rx_frame.getPrimaryBit()) return;
  bool fcv = rx_frame.getFcv();
  int fcb = rx_frame.getFcb() ? 1 : 0;
  switch (rx_frame.getFunctionCode()) {
    case RESET_LINK_STATES:
      if (fcv) return;
      link_reset = true;
      expected_fcb = 1;
      if (!broadcast) ack(source);
      return;
    case TEST_LINK_STATES:
      if (!link_reset) {
        if (!broadcast) nack(source);
        return;
      }
      // A wrong FCB gets no answer here, unlike confirmed data, where a repeat is acknowledged.
      if (!fcv || broadcast || fcb != expected_fcb) return;
      ack(source);
      expected_fcb ^= 1;
      return;
    case CONFIRMED_USER_DATA:
      if (!link_reset) {
        if (!broadcast) nack(source);
        return;
      }
      if (!fcv || broadcast) return;
      // Acknowledged before the FCB is compared: a repeat means the master missed the last ACK,
      // and without a new one it would keep resending.
      ack(source);
      if (fcb != expected_fcb) return;
      expected_fcb ^= 1;
      rx_frame.getUserData(user_data);
      return;
    case UNCONFIRMED_USER_DATA:
      if (fcv) return;
      rx_frame.getUserData(user_data);
      return;
    case REQUEST_LINK_STATUS:
      if (fcv) return;
      send_secondary(LINK_STATUS, source);
      return;
    default:
      return;
  }
}

void datalink::transmit(std::uint16_t destination, Bytes& data) {
  // build() reports failure for data that does not fit, and tx_frame is then not sent.
  if (tx_frame.build(0, 1, 0, 0, UNCONFIRMED_USER_DATA, destination, local_address, data)) send();
}

void datalink::ack(std::uint16_t destination) { send_secondary(ACK, destination); }

void datalink::nack(std::uint16_t destination) { send_secondary(NACK, destination); }

void datalink::send_request_link_status(std::uint16_t destination) {
  tx_frame.build(0, 1, 0, 0, REQUEST_LINK_STATUS, destination, local_address);
  send();
}

void datalink::send_secondary(std::uint8_t function, std::uint16_t destination) {
  tx_frame.build(0, 0, 0, 0, function, destination, local_address);
  send();
}

void datalink::send() {
  if (transmit_callback) (*transmit_callback)(index, tx_frame);
}

void datalink::tick() {
  if (!keepalive_enabled || keepalive_ms == 0) return;
  if (--keepalive_countdown > 0) return;
  ++keepalive_misses;
  // The first silent period asks the master and the second gives up; a frame in between sets the
  // count back to 0.
  if (keepalive_misses == 1)
    send_request_link_status(remote_address);
  else
    failed = true;
  reset_keepalive_timer();
}

void datalink::reset_keepalive_timer() {
  if (!keepalive_enabled || keepalive_ms == 0) return;
  // A tick rate above 1000 (or none) would divide by zero.
  int ms_per_tick = ticks_per_second > 0 ? 1000 / ticks_per_second : 1000;
  if (ms_per_tick < 1) ms_per_tick = 1;
  // Both divisions round down: 3 ticks a second give 333 ms per tick, and 30000 ms become 90
  // ticks.
  keepalive_countdown = keepalive_ms / ms_per_tick;
  if (keepalive_countdown < 1) keepalive_countdown = 1;
}

}  // namespace zlb::dnp3
