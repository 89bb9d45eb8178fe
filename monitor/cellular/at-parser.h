// The AT status-port driver: the only code that talks AT to the radio
// module's application port. A client of the cellular event loop: it opens
// the port, brings the module into a known state with a chat script, polls
// its status in a cycle, acts on unsolicited results and runs single
// commands for other threads (send_at_command).
//
// One command is in flight at a time. Port states: 0 closed (the next
// time-out opens it), 2 initialising, 3 idle between commands, 4 a command
// is being written, 5 its final result is awaited, 6 released to another
// user of the module. Poll states: 0 signal and registration, 1 module
// information, 2 PIN entry, 3 band setting, 4 SMS listing, 5 SMS deletion,
// 6 SMS sending (each writes "AT" when it has nothing to do), 9 a requested
// command.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "monitor/cellular/at-parser-manager.h"
#include "monitor/cellular/chat-script.h"
#include "monitor/cellular/wls-3g-sms-driver.h"
#include "monitor/cellular/wls-3g-sms-parts.h"
#include "zlb/async/client.h"
#include "zlb/async/core.h"
#include "zlb/os/mutex.h"

namespace zt::qnv::wls_3g {

enum ATCommandResponse : int { bad_parameter = 0, not_ready = 1, timeout = 2, error = 3, ok = 4 };
char const* ATCommandResponseToString(ATCommandResponse r);

// How a command ended, for the choice of the next one.
enum next_poll_reason : int { poll_ok = 0, poll_error = 1, poll_timeout = 2 };

class at_parser : public zlb::async::client {
 public:
  // Lines of the module longer than this are dropped.
  static constexpr size_t longest_line = 512;
  static constexpr size_t command_size = 512;
  // The longest a send_at_command caller waits beyond the driver's own
  // time-out of a requested command.
  static constexpr int request_wait_s = 15 + 20;

  explicit at_parser(at_parser_manager& manager);
  ~at_parser() override;

  void initialise(zlb::async::core& loop);
  void set_module_type(int module_type, std::string const& label);
  void start(std::string const& path, bool fresh);
  void stop();
  void update_config();
  void update_parser_state();
  void set_accelerated_polling(bool on);
  bool polling_block();

  bool ready_to_send_at_command() const;
  ATCommandResponse send_at_command(std::string const& command, std::string& response);

  // Event loop.
  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

  // What readable does with the bytes it read: cuts them into lines and
  // handles each. False when the turn ends here (the SMS prompt).
  bool receive_bytes(std::string_view bytes);

  // Read by tests and the manager's status pages.
  int port_state() const { return port_state_; }
  int poll_state() const { return poll_state_; }
  int cycle_counter() const { return cycle_counter_; }
  int poll_step() const { return poll_step_; }

  // The SMS receive cache and the messages awaiting a status report; the
  // cache's accessors take its own lock.
  SmsReceive& sms_receive() { return sms_rx_; }
  SmsParts const& sms_parts() const { return sms_parts_; }
  std::map<int, WlsCommon::SMS::SMSTransmitMessageReference>& pending_reports() { return pending_reports_; }

 private:
  void say(std::string const& text) const;
  void debug_say(std::string const& text) const;
  void arm(int ms);
  void startup_port(bool reconnecting);
  void reset_module_information();
  // What the module reported (signal, registration, SIM, provider) is no
  // longer known: at a start, and once the module is given up as lost.
  void forget_module_state();
  void close_port();
  void write_init_commands();
  void process_init_line(std::string const& line);
  void init_complete(bool ok);
  bool command_failure(char const* what);
  void shutdown_port();

  // Polling.
  void status_command_selector();
  void select_next_poll_state(int reason);
  bool end_of_info_cycle();
  void status_process_rssi(std::string const& line);
  void status_process_sw_version(std::string const& line);
  void status_process_imei(std::string const& line);
  void status_process_pin(std::string const& line);
  void status_process_pin_entry(std::string const& line);
  int next_pin_phase();
  void status_process_config(std::string const& line);
  void status_process_imsi(std::string const& line);
  void status_process_operator(std::string const& line);
  void status_process_band_selection(std::string const& line);
  void status_process_get_network_time(std::string const& line);

  // Line dispatch.
  void process_line(std::string& line);
  bool status_process_registration(std::string const& line);
  bool read_registration(std::string const& line, bool circuit);
  void status_process_temp(std::string& line);
  void process_notification_cmti(std::string const& line);
  void process_notification_cds(std::string const& line);
  void process_notification_cds_line(std::string const& line);
  void option_reg_handler();

  // SMS work (at-parser-sms.cpp).
  bool sms_ready_to_send();
  void sms_listing_line(std::string const& line);
  // Hands each message to the SMS service, queueing its deletion when the
  // service is done with it; releases the references.
  void sms_handle_loose(std::vector<zt::qnv::SMS::RxSMS*> parts);
  void sms_handle_whole(std::vector<zt::qnv::SMS::RxSMS*> parts);
  void sms_sending_line(std::string const& line);
  void sms_send_failed(std::string const& line, bool timed_out);
  void write_sms_content();

  at_parser_manager& manager_;
  data* data_ = nullptr;
  zlb::async::core* loop_ = nullptr;
  int module_type_ = 0;
  std::unique_ptr<ChatScript> script_;
  int sim_not_inserted_ = 0;
  std::string label_ = "WLS-3G";
  std::string port_path_;
  int open_failures_ = 0;
  int failures_ = 0;
  // Printed beside the failure count; nothing advances it yet.
  int periodic_count_ = 0;
  int last_counter_ = 0;
  int port_state_ = 0;
  int cds_pending_ = 0;
  int poll_state_ = 0;
  int poll_step_ = 0;
  int status_index_ = 0;
  int info_index_ = 0;
  int cycle_counter_ = 0;
  bool known_[8] = {};
  std::string command_;
  size_t write_offset_ = 0;
  bool echo_seen_ = false;
  // The PIN setting (SIM and change count) last entered: each is entered
  // at most once; a port reopened may enter it again unless it was refused.
  long long last_pin_entered_ = -1;
  // PIN entry (poll state 2): ask the attempts left (+CPINR, then the
  // module's _OERCN), then enter the PIN unless fewer than two are left.
  enum pin_phases : int { pin_query = 0, pin_query_module = 1, pin_enter = 2, pin_done = 3 };
  int pin_phase_ = pin_query;
  int pin_attempts_ = -1;
  int pin_attempts_logged_ = -1;
  bool bands_match_ = false;
  bool reg_watch_ = false;
  unsigned long last_unregistered_ = 0;
  unsigned long dropouts_[5] = {};
  int last_temp_ = 0;
  int last_rssi_logged_ = -50;
  std::string last_provider_;
  int last_sim_state_logged_ = 0;
  std::string last_sim_error_;
  bool accelerated_ = false;
  unsigned long accelerated_since_ = 0;
  zlb::os::mutex command_mutex_;
  // Shared with send_at_command callers, who touch them under the loop guard.
  std::string requested_;
  std::string collected_;
  // 0 pending, 1 ok, 2 error, 3 timeout.
  int result_ = 0;
  // Requests are numbered: the one a caller waits for, and the one written
  // to the module; a result counts only when the two are the same.
  int request_id_ = 0;
  int waiting_id_ = 0;
  int flight_id_ = 0;
  std::string rx_buffer_;
  bool dropping_line_ = false;
  bool started_ = false;
  int fd_ = -1;
  SmsReceive sms_rx_;
  SmsParts sms_parts_;
  SmsTransmitHandler sms_tx_{20};
  std::map<int, WlsCommon::SMS::SMSTransmitMessageReference> pending_reports_;
};

}  // namespace zt::qnv::wls_3g
