// The modem emulator: the serial side of a port that plays a dial-up modem
// to its device. It reads Hayes-style AT lines, echoes them, answers with
// verbose or numeric result codes, keeps the S-registers and the stored
// profile, rings the device on an incoming call, asks the network side to
// dial or answer (602, 603, 601), reports CONNECT and NO CARRIER, and while
// online passes data straight through, with the "+++" escape and the DTR,
// DCD, DSR and RI lines behaving as on a modem.
//
// Call states (line state / modem state):
//   idle 0/0 --200--> ringing 1/0 --A, or S0 rings--> answering 2/1
//   idle --D--> dialling 3/1;  answering, dialling --204--> connected 4/1
//   connected 4/1 --"+++" or DTR drop with &D1--> 4/0 --O--> 4/1
//   any call --H, Z, 205, 201, DTR drop with &D2, S7+1 s--> idle
// The timer runs on the stub's 100 ms ticks: RING every 3 s (11 at most),
// RI for about a second after each, the guard time of "+++" in fiftieths
// of a second (S12), and the connect timer (S7).
//
// Threads: everything runs in the serial server's loop thread, except
// inject_unsolicited, which other parts call from theirs: the unsolicited
// queue has a lock of its own, so that no thread waiting for the loop can
// hold it (the controller's mutex may be held by a thread that waits for
// the loop to park). The registrations are made while the system is set up.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"
#include "zlb/buffers/queue.h"
#include "zlb/callbacks/functor.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/modem-custom-command.h"
#include "zlb/serial/modem-data.h"
#include "zlb/serial/persistent-variable.h"

namespace zlb::serial::modem {

// Monotonic milliseconds, wrapping at 32 bits.
unsigned time_in_msecs();

class emulator : public serial_handler {
 public:
  // A command line holds at most 511 characters; one more discards it.
  static constexpr int line_size = 512;
  static constexpr int max_unsolicited_groups = 16;
  static constexpr int max_rings = 11;
  static constexpr int ring_period_s = 3;

  // The two records in the store (empty), the reset values; the stub passes
  // 10 ticks per second.
  emulator(zlb::configs::agent& store, char const* port_name, zlb::os::mutex& m, zlb::buffers::pool& pool,
           int ticks_per_second);
  ~emulator() override;

  // Reads the records, then the reset values.
  void update() override;
  void finalise() override;
  // Opens the line, the reset values, then the initial AT string.
  void start() override;
  void stop() override;
  int status_message_in(message& m) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  void net_data_in(zlb::buffers::handle& h) override;

  // Called after AT&W changed a record (the monitor's save request). Not
  // owned.
  void register_write_callback(zlb::callbacks::functor_0* callback) { write_callback_ = callback; }
  // Entering command mode discards a partly typed line.
  void set_modem_state(modem_states state);

  // Result lines for the device, shown while it is idle (force: whatever
  // the call state). A group finding 16 queued, or the emulator stopped, is
  // dropped. Any thread.
  void inject_unsolicited(std::list<std::string>& lines, bool force);
  void FlushUnsolicited();
  void ClearUnsolicited();

  // Settings of other parts that AT&W saves and a reset restores; they
  // stay the caller's.
  void register_atw_variable(zlb::serial::PersistentVariableIf& variable);
  void unregister_atw_variable(zlb::serial::PersistentVariableIf const& variable);

  // Longest names first; of equal names the first registered wins.
  void register_custom_command(char const* name, command_handler* handler);
  // Tells a pending command that it is over.
  void cancel_custom_command();
  // Ends the pending command of this handler, when it still is, as if its
  // handler had returned result: the response, then OK or ERROR. Loop
  // thread, or another with the loop paused.
  void complete_custom_command(command_handler* handler, std::string const& response, int result);

  data& get_data() { return settings_; }
  data const& get_data() const { return settings_; }
  bool custom_command_pending() const { return pending_ != nullptr; }

 private:
  // Executing a line: 0 when it completed (OK sent when respond), 1 when it
  // was ignored or stopped early.
  int parse_line(char const* text, int length, bool respond);
  int parse_segment(char* text, int length, bool respond);
  // One command: characters consumed, or -1 (ERROR), or below 1 to end the
  // line without a final result.
  int parse_token(char* text, int length, bool respond);
  int parse_custom_command(char* text, int length, bool respond);
  int letter_command(char const* text, int length, bool respond);
  int ampersand_command(char const* text, int length);
  int register_command(char const* text, int length, bool respond);
  int answer(bool respond);
  int dial(char const* text, int length);

  void command_input(zlb::buffers::handle& h);
  void online_input(zlb::buffers::handle& h);
  void pending_input(unsigned char byte);
  void timeout(bool data, bool tick);
  void check_control_lines();
  void set_line_state(int state);
  // Back to idle from a call: the network side is told to hang up.
  void hang_up();
  void generate_response(int code, bool send);
  void save_at_parameters();
  void deliver_unsolicited();
  void write_line(char const* bytes, int length);
  void write_line(std::string const& text) { write_line(text.data(), static_cast<int>(text.size())); }
  int send(int code, int value = 0, int value2 = 0, char const* text = nullptr);
  void fill_context(command_context& context) const;

  zlb::os::mutex& mutex_;
  zlb::buffers::pool& pool_;
  zlb::buffers::queue pending_data_;
  std::list<custom_command> commands_;
  custom_command* pending_ = nullptr;
  zlb::callbacks::functor_0* write_callback_ = nullptr;
  zlb::os::mutex unsolicited_lock_{false};
  std::list<std::list<std::string>> unsolicited_;
  std::atomic<bool> started_{false};
  int ticks_per_second_;
  int divider_;
  int guard_counter_ = 50;
  int connect_timer_ = 0;
  char lines_[2][line_size] = {};
  int line_lengths_[2] = {};
  int last_line_ = 0;
  int length_ = 0;
  int assembly_ = 0;  // 0 waiting for "A", 1 "A" seen, 2 "AT" seen
  int ring_timer_ = 0;
  unsigned last_pass_ = 0;
  bool escape_armed_ = false;
  int escape_count_ = 0;
  unsigned long control_lines_ = 0;
  unsigned long raised_ = 0xFFFF;
  unsigned long dropped_ = 0xFFFF;
  data settings_;
};

}  // namespace zlb::serial::modem
