// The telnet server's parser, its com-port requests and replies, the
// modem-state notifications and the doubling of 0xFF towards the client.
#include "zlb/serial/telnet-server.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "zlb/configs/field-table.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/basic-framer.h"
#include "zlb/serial/mutex-guard.h"

namespace zlb::serial::telnet {

namespace {

constexpr int TCP_PROTOCOL = 6;
// These values share one number space with the DTR and RTS values below: they arrive as the first
// data byte of a CPC_SET_CONTROL request and go back in its reply. The serial side numbers flow
// control differently, so com_port translates in both directions.
constexpr std::uint8_t NO_FLOW = 1, SOFTWARE_FLOW = 2, HARDWARE_FLOW = 3;
constexpr std::uint8_t REQ_DTR = 7, DTR_ON = 8, DTR_OFF = 9, REQ_RTS = 10, RTS_ON = 11, RTS_OFF = 12;

// What the server offers each new client: suppress-go-ahead both ways,
// echo, binary both ways and the com-port option both ways.
constexpr std::uint8_t OFFER[] = {IAC, DO,   OPT_SUPPRESS_GO_AHEAD, IAC, WILL, OPT_SUPPRESS_GO_AHEAD,
                                  IAC, WILL, OPT_ECHO,              IAC, DONT, OPT_ECHO,
                                  IAC, DO,   OPT_BINARY,            IAC, WILL, OPT_BINARY,
                                  IAC, WILL, OPT_COM_PORT,          IAC, DO,   OPT_COM_PORT};
// Eight commands of three bytes; a change to the table has to change this number too.
static_assert(sizeof OFFER == 24);

// The count-and-character constructor keeps a zero byte as a string of length one, where a C
// string would end at it.
std::string byte_of(int v) { return std::string(1, static_cast<char>(static_cast<std::uint8_t>(v))); }

zlb::configs::field_table fields(telnet_data& d) {
  using namespace zlb::configs;
  return {local_address('l', d.listen), port('m', d.listen), count_flag('n', d.take_over),
          count('t', d.keepalive_minutes), count_flag('p', d.no_delay)};
}

}  // namespace

server::server(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m,
               int listen_port)
    : pool_(pool), mutex_(m) {
  data_.listen = zlb::tcpip::address(0UL, static_cast<unsigned short>(listen_port));
  data_.record.insert(store, ("serser-telnet-serv-" + std::string(name)).c_str(), "");
}

void server::ReadConfigurationElements() {
  mutex_guard g(mutex_);
  zlb::configs::read_fields(data_.record, fields(data_));
}

void server::finalise() {
  mutex_guard g(mutex_);
  zlb::configs::write_fields(data_.record, fields(data_));
}

// This handler only takes calls: refusing here means it never supplies a remote address to dial.
bool server::connect(controller const&, zlb::tcpip::address&, zlb::tcpip::address&, unsigned long&,
                     unsigned long&) {
  return false;
}

bool server::listen(controller const&, zlb::tcpip::address& local) {
  local = data_.listen;
  return true;
}

// Only decides; connected_ changes later, when msg_ready arrives. With take_over set, a caller is
// accepted even while another client is connected.
bool server::accept(zlb::tcpip::address&) { return !connected_ || data_.take_over; }

// Sends a request to the serial side and reads the answer out of the same message. Parameter reads
// answer in value2, the return value; msg_read_lines answers in value, which is what value_out is
// for.
int server::ask(int code, int value, int value2, int* value_out) {
  message m(code);
  m.value = value;
  m.value2 = value2;
  status_message_out(m);
  if (value_out) *value_out = m.value;
  return m.value2;
}

void server::send_bytes(std::string const& bytes) {
  zlb::buffers::handle h(pool_);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  net_data_out(h, nullptr);
}

// Copies the bytes into a buffer of their own, because net_data_in goes on reading and overwriting
// the buffer they came from.
void server::to_serial(std::uint8_t const* bytes, int size) {
  zlb::buffers::handle h(pool_);
  h.copy(bytes, size);
  filter::mark_as_data(h);
  serial_data_out(h);
}

void server::connection_up(zlb::tcpip::address const& peer) {
  connected_ = true;
  client_ = peer;
  send_bytes(std::string(reinterpret_cast<char const*>(OFFER), sizeof OFFER));
  // With take-over, the previous client may have left half a command, a refusal or a mask behind,
  // so the parser and the option state start again here.
  refused_ = false;
  command_length_ = 0;
  expected_length_ = 2;
  mask_ = 0xFF;
  // Zero makes the lines that are on count as changes, so the first tick reports them: CTS alone
  // gives 0x10 with its delta 0x01, that is 0x11.
  last_state_ = 0;
  message start(msg_session_start);
  status_message_out(start);
}

int server::status_message_in(message& m) {
  mutex_guard g(mutex_);
  switch (m.code) {
    case msg_ready:
      connection_up(m.address);
      break;
    case msg_disconnected: {
      connected_ = false;
      message end(msg_session_end);
      status_message_out(end);
      break;
    }
    case msg_tick_period:
      m.value = tick_us;
      break;
    case msg_keepalive:
      m.value = data_.keepalive_minutes;
      break;
    case msg_listen_port:
      m.value = TCP_PROTOCOL;
      m.value2 = data_.listen.get_host_port();
      break;
    case msg_send_backoff: {
      message back(msg_backoff);
      back.value = m.value;
      status_message_out(back);
      break;
    }
    case msg_no_delay:
      m.value = data_.no_delay ? 1 : 0;
      break;
    case msg_hang_up: {
      // Cleared at once, without waiting for msg_disconnected, so that accept lets the next caller
      // in even when take_over is off.
      connected_ = false;
      message close(msg_close);
      status_message_out(close);
      break;
    }
    default:
      break;
  }
  return 1;
}

void server::end_command() {
  command_length_ = 0;
  expected_length_ = 2;
}

// Filters the client's bytes in place and passes on what is left. A command may be split across
// reads: command_ and its two lengths live in the object, so the next call resumes where this one
// stopped.
void server::net_data_in(zlb::buffers::handle& h, zlb::tcpip::address*) {
  mutex_guard g(mutex_);
  // Comes before the check for an empty buffer because a call without data serves as the periodic
  // tick. It also means the lines are looked at before a refusal or a new mask in this same read
  // takes effect.
  timeout(false);
  if (!h.holds_buffer() || h.get_data_fill() == 0) return;
  int size = h.get_data_fill();
  std::uint8_t* bytes = h[0];
  // Data bytes are moved down over the commands taken out; kept never
  // passes the byte being read.
  int kept = 0;
  for (int i = 0; i < size; ++i) {
    std::uint8_t c = bytes[i];
    if (command_length_ == 0) {
      if (c != IAC) {
        bytes[kept++] = c;
        continue;
      }
      // What came before the command reaches the line before its effect.
      if (kept > 0) to_serial(bytes, kept);
      kept = 0;
      command_[0] = IAC;
      command_length_ = 1;
      expected_length_ = 2;
      continue;
    }
    command_byte(c, h, kept);
  }
  if (kept == 0) return;
  h.set_data_fill(kept);
  filter::mark_as_data(h);
  serial_data_out(h);
}

// Adds one byte to the pending command and acts once expected_length_ is reached. That length
// starts at 2, enough to see the verb, and then grows to fit the kind of command.
void server::command_byte(std::uint8_t c, zlb::buffers::handle& input, int& kept) {
  command_[command_length_++] = c;
  // Checked straight after the store, so the index stays below 128. After IAC SB and the option
  // byte, 125 more bytes fill the buffer; of 130 such bytes the last 5 come through as data.
  if (command_length_ >= command_size) {
    // Too long to be a command of ours: dropped, back on data.
    end_command();
    return;
  }
  if (command_length_ < expected_length_) return;
  switch (command_[1]) {
    case SB:
      if (command_length_ < 4) {
        expected_length_ = 4;
      } else if (suboption_complete()) {
        process_suboption();
        end_command();
      } else {
        // A subnegotiation carries no length, so from the fourth byte on the end is tested after
        // each byte.
        expected_length_ = command_length_ + 1;
      }
      break;
    case WILL:
    case WONT:
    case DO:
    case DONT:
      if (command_length_ < 3) {
        expected_length_ = 3;
      } else {
        process_option();
        end_command();
      }
      break;
    // The bytes before the command were already sent and kept set back to 0, so there is room for
    // this one. For "a", 0xFF, 0xFF, "b" the line gets "a" first, then 0xFF and "b" together.
    case IAC:
      // A doubled 0xFF is one data byte.
      input[0][kept++] = IAC;
      end_command();
      break;
    default:
      // NOP, BREAK, ARE-YOU-THERE, GO-AHEAD...: nothing to do.
      end_command();
      break;
  }
}

// Apart from these two cases an option command gets no answer, which also keeps the client's
// replies to the offer from starting another round.
void server::process_option() {
  std::uint8_t verb = command_[1], option = command_[2];
  if (verb == WONT && option == OPT_COM_PORT) refused_ = true;
  if (verb == WILL && option == OPT_LINEMODE) send_bytes(std::string{char(IAC), char(DONT), char(OPT_LINEMODE)});
}

bool server::suboption_complete() const {
  if (command_[command_length_ - 1] != SE) return false;
  // IAC SE ends it only where the IAC is not the second of a doubled 0xFF.
  int iacs = 0;
  // Counts the run of IACs just before the SE; pairs are doubled data. FF FF F0 gives 2, so the F0
  // is data; FF F0 gives 1 and ends the command. Stopping at index 2 leaves the opening IAC SB out
  // of the count.
  for (int i = command_length_ - 2; i >= 2 && command_[i] == IAC; --i) ++iacs;
  return iacs % 2 == 1;
}

void server::process_suboption() {
  // IAC SB option command data... IAC SE
  int end = command_length_ - 2;
  // An end below 4 means there is no command byte between the option and the closing IAC SE. After
  // a refusal, requests are dropped without a reply until the next connection.
  if (end < 4 || command_[2] != OPT_COM_PORT || refused_) return;
  std::string data;
  for (int i = 4; i < end; ++i) {
    data.push_back(static_cast<char>(command_[i]));
    // Skips the second byte of a doubled 0xFF, so com_port sees the plain values; reply doubles
    // them again.
    if (command_[i] == IAC && i + 1 < end && command_[i + 1] == IAC) ++i;
  }
  com_port(command_[3], data);
}

// Frames one answer: command 1 goes back as 101. Callers pass plain data, since the doubling is
// done here.
void server::reply(std::uint8_t command, std::string const& data) {
  std::string out{char(IAC), char(SB), char(OPT_COM_PORT), static_cast<char>(command + CPC_REPLY)};
  for (char c : data) {
    out.push_back(c);
    if (static_cast<std::uint8_t>(c) == IAC) out.push_back(c);
  }
  out.push_back(static_cast<char>(IAC));
  out.push_back(static_cast<char>(SE));
  send_bytes(out);
}

// Serves one request. The line settings follow one pattern: set if a usable value was given, then
// read back and reply with what the line reports, so the client learns the real setting and not
// its own wish.
void server::com_port(std::uint8_t command, std::string const& data) {
  // Missing data counts as 0, which for data size, parity, stop bits and control is the query that
  // changes nothing.
  int value = data.empty() ? 0 : static_cast<std::uint8_t>(data[0]);
  switch (command) {
    case CPC_SIGNATURE:
      // A client's own signature is only for information.
      if (data.empty()) reply(command, SIGNATURE);
      break;
    case CPC_SET_BAUDRATE: {
      unsigned long speed = 0;
      // High byte first: 00 00 25 80 becomes 0x2580, 9600. Fewer than four bytes leave speed at 0,
      // which only reads.
      if (data.size() >= 4)
        for (int i = 0; i < 4; ++i) speed = speed << 8 | static_cast<std::uint8_t>(data[i]);
      // A speed the line cannot take is refused there: the reply tells the
      // client the speed in force.
      if (speed != 0 && speed <= INT_MAX) ask(msg_set_parameter, async::speed, static_cast<int>(speed));
      unsigned long now = static_cast<unsigned int>(ask(msg_read_parameter, async::speed));
      reply(command, {static_cast<char>(now >> 24), static_cast<char>(now >> 16), static_cast<char>(now >> 8),
                      static_cast<char>(now)});
      break;
    }
    case CPC_SET_DATASIZE:
      if (value != 0) ask(msg_set_parameter, async::data_bits, value);
      reply(command, byte_of(ask(msg_read_parameter, async::data_bits)));
      break;
    case CPC_SET_PARITY:
      // NONE, ODD, EVEN; MARK and SPACE are not offered, only read.
      if (value >= 1 && value <= 3) ask(msg_set_parameter, async::parity, value - 1);
      reply(command, byte_of(ask(msg_read_parameter, async::parity) + 1));
      break;
    case CPC_SET_STOPSIZE:
      if (value != 0) ask(msg_set_parameter, async::stop_bits, value);
      reply(command, byte_of(ask(msg_read_parameter, async::stop_bits)));
      break;
    case CPC_SET_CONTROL: {
      // The reply has no value for both kinds of flow control at once, so that setting is reported
      // as hardware.
      auto flow_reply = [&] {
        int flow = ask(msg_read_parameter, async::flow_control);
        reply(command, byte_of(flow == async::flow_hardware || flow == async::flow_both ? HARDWARE_FLOW
                               : flow == async::flow_software                          ? SOFTWARE_FLOW
                                                                                       : NO_FLOW));
      };
      auto lines = [&] {
        int word = 0;
        ask(msg_read_lines, 0, 0, &word);
        return static_cast<unsigned long>(word);
      };
      switch (value) {
        case 0:
          flow_reply();
          break;
        case NO_FLOW:
        case SOFTWARE_FLOW:
        case HARDWARE_FLOW:
          ask(msg_set_parameter, async::flow_control,
              value == NO_FLOW ? async::flow_none : value == SOFTWARE_FLOW ? async::flow_software : async::flow_hardware);
          flow_reply();
          break;
        case DTR_ON:
        case DTR_OFF:
          // The first value holds the bits to switch on, the second those to switch off; the other
          // lines are left as they are. Falling through to the query answers with the state read
          // back.
          ask(msg_set_lines, value == DTR_ON ? static_cast<int>(line_dtr) : 0,
              value == DTR_OFF ? static_cast<int>(line_dtr) : 0);
          [[fallthrough]];
        case REQ_DTR:
          reply(command, byte_of(lines() & line_dtr ? DTR_ON : DTR_OFF));
          break;
        case RTS_ON:
        case RTS_OFF:
          ask(msg_set_lines, value == RTS_ON ? static_cast<int>(line_rts) : 0,
              value == RTS_OFF ? static_cast<int>(line_rts) : 0);
          [[fallthrough]];
        case REQ_RTS:
          reply(command, byte_of(lines() & line_rts ? RTS_ON : RTS_OFF));
          break;
        default:
          // Break and the inbound flow settings are not offered: echoed.
          reply(command, byte_of(value));
          break;
      }
      break;
    }
    case CPC_NOTIFY_MODEMSTATE:
      // The forced notification is itself the reply, so there is no separate acknowledgement.
      timeout(true);
      break;
    case CPC_SET_LINESTATE_MASK:
      reply(command, byte_of(value));
      break;
    case CPC_SET_MODEMSTATE_MASK:
      mask_ = static_cast<std::uint8_t>(value);
      reply(command, byte_of(value));
      break;
    case CPC_PURGE_DATA:
      // Nothing is held to purge; the client waits for the acknowledgement.
      reply(command, byte_of(value));
      break;
    default:
      // Line-state notifications and flow suspension are not taken.
      break;
  }
}

// Takes no lock itself; the calls from net_data_in and com_port run with the mutex held. With a
// mask of 0 it returns before asking for the lines, even when forced.
void server::timeout(bool force) {
  if (!connected_ || refused_ || mask_ == 0) return;
  int word = 0;
  ask(msg_read_lines, 0, 0, &word);
  unsigned long lines = static_cast<unsigned long>(word);
  std::uint8_t state = (lines & line_cts ? 0x10 : 0) | (lines & line_dsr ? 0x20 : 0) |
                       (lines & line_ri_in ? 0x40 : 0) | (lines & line_dcd_in ? 0x80 : 0);
  // The high four bits are the line levels, the low four say which of them changed since the last
  // look. Ring is the exception: its bit 0x04 is set only when the line goes off.
  if ((state ^ last_state_) & 0x10) state |= 0x01;
  if ((state ^ last_state_) & 0x20) state |= 0x02;
  if ((last_state_ & 0x40) && !(state & 0x40)) state |= 0x04;
  if ((state ^ last_state_) & 0x80) state |= 0x08;
  // The stored state includes the change bits, so one change causes two notifications: ring going
  // off gives 0xB4, and the next look 0xB0 because the change bit has cleared. After that the
  // states match and nothing is sent.
  if (!force && state == last_state_) return;
  // Stored before the mask is applied, so a masked change is used up and does not turn up later
  // when the mask is widened.
  last_state_ = state;
  std::uint8_t shown = state & mask_;
  if (shown == 0) return;
  std::string out{char(IAC), char(SB), char(OPT_COM_PORT), char(CPC_NOTIFY_MODEMSTATE + CPC_REPLY),
                  static_cast<char>(shown)};
  if (shown == IAC) out.push_back(static_cast<char>(IAC));
  out.push_back(static_cast<char>(IAC));
  out.push_back(static_cast<char>(SE));
  send_bytes(out);
}

// Passes a buffer without 0xFF straight through; otherwise it builds doubled copies in new buffers
// and releases the original at the end.
void server::serial_data_in(zlb::buffers::handle& h) {
  mutex_guard g(mutex_);
  if (!h.holds_buffer()) return;
  int size = h.get_data_fill();
  std::uint8_t const* bytes = h[0];
  int doubled = static_cast<int>(std::count(bytes, bytes + size, IAC));
  if (doubled == 0) {
    net_data_out(h, nullptr);
    return;
  }
  unsigned long flags = h.get_flags();
  zlb::buffers::handle out(pool_);
  int at = 0;
  auto fresh = [&] {
    // Asks for the room the rest needs: 10 bytes with three 0xFF take 13; restarting at byte 6
    // with one 0xFF left takes 10 + 1 - 6 = 5. The source's flags go on each new buffer.
    out.request(size + doubled - at, true);
    if (!out.holds_buffer()) return false;
    out.set_data_fill(0);
    out.set_flags(flags);
    return true;
  };
  for (int i = 0; i < size; ++i) {
    int need = bytes[i] == IAC ? 2 : 1;
    if (!out.holds_buffer() && !fresh()) {
      // The pool is empty: what is left cannot go out now.
      break;
    }
    int fill = out.get_data_fill();
    // Tests for both bytes of a pair together, so a doubled 0xFF is not split between two buffers.
    // The full buffer goes out first, which keeps the order.
    if (fill + need > out.get_data_size()) {
      net_data_out(out, nullptr);
      out.release();
      at = i;
      doubled = static_cast<int>(std::count(bytes + i, bytes + size, IAC));
      if (!fresh()) break;
      fill = 0;
    }
    *out[fill++] = bytes[i];
    if (need == 2) *out[fill++] = IAC;
    out.set_data_fill(fill);
  }
  if (out.holds_buffer() && out.get_data_fill() > 0) net_data_out(out, nullptr);
  h.release();
}

}  // namespace zlb::serial::telnet
