// One serial line (a tty) served by the serial server's event loop: its
// settings record, opening in raw mode, reading, a bounded send queue,
// control lines (the board may take over those the UART does not drive),
// back-off and counters. The serial stub derives from it and decides what
// happens with read data, time-outs and failures.
//
// Everything runs in the loop's thread, except update, finalise and
// initial_state_setup (called with the loop paused) and
// update_counters_and_state, set_parameter and get_parameter, which other
// threads may call: those take the loop's guard themselves.
#pragma once

#include <atomic>
#include <ostream>
#include <string>

#include "zlb/async/client.h"
#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"
#include "zlb/buffers/queue.h"
#include "zlb/callbacks/functor.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/serial/line-limiter.h"

namespace zlb::serial::async {

enum serial_parameters : int { speed = 0, data_bits = 1, parity = 2, stop_bits = 3, flow_control = 4 };
enum parity_type : int { parity_none = 0, parity_odd = 1, parity_even = 2 };
enum flow_type : int { flow_none = 0, flow_hardware = 1, flow_software = 2, flow_both = 3 };

// The line settings the record and the pages take.
inline constexpr zlb::configs::field_range DATA_BITS{5, 8};
inline constexpr zlb::configs::field_range STOP_BITS{1, 2};
inline constexpr zlb::configs::field_range PARITIES{parity_none, parity_even};
inline constexpr zlb::configs::field_range FLOWS{flow_none, flow_both};

// The process-wide trace level, 1 at start.
namespace trace_levels {
int level();
void set_trace_level(int level);
}  // namespace trace_levels
inline bool trace_low() { return trace_levels::level() > 0; }
inline bool trace_med() { return trace_levels::level() > 1; }
inline bool trace_high() { return trace_levels::level() > 2; }
inline bool trace_extreme() { return trace_levels::level() > 3; }
inline bool trace_overkill() { return trace_levels::level() > 4; }
inline void set_trace_level(int level) { trace_levels::set_trace_level(level); }

// A port's settings and counters. The web pages name them "enabled",
// "running", "baud", "bits", "stop", "parity", "flow", "rts-default",
// "dtr-default", "backoff", and the counters "rx-bytes", "tx-bytes",
// "framing", "overrun", "breaks".
struct port_data {
  bool enabled = false;  // shown only: the line opens whenever its stub asks
  std::atomic<bool> running{false};
  std::string name;
  std::string device;
  unsigned long speed = 19200;
  unsigned long speed_code;
  int data_bits = 8;
  int stop_bits = 1;
  int parity = parity_none;
  int flow = flow_none;
  int read_min = 1;   // m, 0..255
  int read_time = 0;  // t, tenths of a second, 0..255
  bool rts_idle = false;
  bool dtr_idle = false;
  int backoff_lines = 0;  // z: 1 RTS, 2 DTR, 3 both, other values none
  bool changed = false;   // set by the web pages; finalise then applies
  std::atomic<unsigned long> rx_bytes{0};
  std::atomic<unsigned long> tx_bytes{0};
  // Filled by update_counters_and_state.
  std::atomic<unsigned long> state{0};
  std::atomic<unsigned long> framing{0};
  std::atomic<unsigned long> overrun{0};
  std::atomic<unsigned long> parity_errors{0};
  std::atomic<unsigned long> breaks{0};
};

// The board's hook on the control lines: the port name and two words.
using control_line_callback = zlb::callbacks::functor_3<char const*, unsigned long&, unsigned long&>;

// Shortens the driver's closing wait of an open line to 0.2 s; device is the
// unit path it was opened by. Failures are printed.
void set_no_closing_delay(int descriptor, char const* device);

class port : public zlb::async::client {
 public:
  // queue_limit -1: none. The record "async-port-<name>" joins the store.
  port(zlb::configs::agent& store, zlb::buffers::pool& pool, char const* name, char const* device, int queue_limit);
  // Closes the line.
  ~port() override;

  // Either may be null. Read: the port name, then words of lines forced on
  // and forced off; write: the port name, then the lines to raise and to
  // drop, which the callback may change.
  void register_control_line_callbacks(control_line_callback* read, control_line_callback* write);

  void update();
  // Writes the record; with changed set, applies the settings.
  void finalise();
  // Puts the closed line into its idle state.
  void initial_state_setup();
  // Opens the line; false (and errored) when it cannot.
  bool start();
  void stop();
  bool is_open() const { return fd_.load() >= 0; }
  // Queues a buffer for the line (the handle is emptied), or drops it.
  void write_data(zlb::buffers::handle& h);
  // Whether write_data would queue now: true also while the line is closed
  // (data is dropped then) so that senders never wait for a closed line.
  bool accepts_data() const;

  unsigned long get_modem_signals();
  void set_modem_signals(unsigned long raise, unsigned long drop, int descriptor = -1);
  // The network side cannot take more (on) or can again (off): the port's
  // back-off lines, and reading held meanwhile, so that what the device
  // sends waits in the driver (which a device without those lines, a
  // pseudo-terminal's writer, feels) instead of being dropped further on.
  void backoff(bool on);
  void set_parameter(serial_parameters parameter, unsigned long value);
  unsigned long get_parameter(serial_parameters parameter);
  void update_counters_and_state();

  port_data& data() { return data_; }
  port_data const& data() const { return data_; }
  zlb::configs::element& record() { return record_; }
  int queued() const { return send_queue_.count(); }

  // The event loop's.
  bool get_event_set(int& fd, int& events) override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 protected:
  // What to do with data read, and when the device failed.
  virtual void read_data(zlb::buffers::handle& h) = 0;
  virtual void on_error() = 0;
  // "zlb::serial::async::port: <name>: " and the text.
  void trace(std::string const& text) const;

  zlb::buffers::pool* pool_;

 private:
  // The record's fields, in the order they are written.
  zlb::configs::field_table fields();
  // A listed speed replaces the one set; another is refused and traced.
  void read_speed(char const* text);
  bool serial_open();
  // The setting in force on the open line, or for the next open.
  void keep_in_force(serial_parameters parameter, unsigned long value);
  void set_idle_levels(int descriptor);
  void close_line();

  zlb::buffers::queue send_queue_;
  int queue_limit_;
  control_line_callback* read_lines_ = nullptr;
  control_line_callback* write_lines_ = nullptr;
  zlb::configs::element record_;
  std::atomic<int> fd_{-1};
  // In force on the open line.
  unsigned long speed_ = 19200;
  int data_bits_ = 8;
  int stop_bits_ = 1;
  int parity_ = parity_none;
  int flow_ = flow_none;
  port_data data_;
  bool starved_ = false;
  // Back-off in force; a new session of the line starts without.
  bool held_ = false;
  line_limiter drops_;
};

// The port header: "zlb::serial::async::port: <name>: ".
std::ostream& operator<<(std::ostream& out, port const& p);

}  // namespace zlb::serial::async
