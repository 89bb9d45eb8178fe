// The status port: opening, the initialisation script, reading and writing
// lines, failures and the commands other threads send.
#include "monitor/cellular/at-parser.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "monitor/cellular/at-secrets.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/utils.h"
#include "zlb/buffers/lines.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

namespace {

// Drives the module's status port as a state machine run by the event loop. timeout opens the
// port, starts commands and counts those left unanswered; writable sends the script's replies or
// the chosen command; readable gathers bytes, which receive_bytes cuts into lines for the script
// or the poller. The next step is kept in port_state_ together with a timer set through arm. Other
// threads enter under the loop guard, and a command of theirs travels through requested_, result_
// and collected_. initialise must come before send_at_command, which answers not_ready while there
// is no loop.
char const* const init_expected[] = {"", "OK", "OK", "OK", nullptr};
// Paired with init_expected by index: the empty first entry there lets "AT" go out at once, each
// "OK" then releases the next reply, and the last "OK" meets the nullptr here, which completes the
// script.
char const* const init_replies[] = {"AT\r", "ATE1\r", "AT\r", nullptr};

constexpr int read_size = 127;

// Holds the loop's guard for a scope, or nothing while loop_ is still null, so the setters also
// work before initialise.
struct loop_guard {
  explicit loop_guard(zlb::async::core* loop) {
    if (loop) g.emplace(*loop);
  }
  std::optional<zlb::async::core::guard> g;
};

}  // namespace

char const* ATCommandResponseToString(ATCommandResponse r) {
  switch (r) {
    case bad_parameter:
      return "bad parameter";
    case not_ready:
      return "not ready";
    case timeout:
      return "timeout";
    case error:
      return "error";
    case ok:
      return "ok";
  }
  ZT_ASSERT(false);
  return "UNKNOWN ENUM VALUE";
}

at_parser::at_parser(at_parser_manager& manager) : manager_(manager), data_(&manager.get_data()) {
  script_ = std::make_unique<ChatScript>(init_expected, init_replies, "+++", "OK", 3);
}

at_parser::~at_parser() {
  // Leaves the loop before the descriptor is closed, so the loop does not go on watching a closed
  // descriptor or call a destroyed client.
  if (loop_) loop_->remove_client(*this);
  if (fd_ >= 0) ::close(fd_);
}

void at_parser::say(std::string const& text) const { std::cout << shown("AT " + label_ + ": " + text) << std::endl; }

void at_parser::debug_say(std::string const& text) const {
  if (manager_.debug()) say(text);
}

void at_parser::arm(int ms) { set_timeout(ms); }

void at_parser::initialise(zlb::async::core& loop) {
  loop_ = &loop;
  loop.insert_client(*this);
  data_ = &manager_.get_data();
}

void at_parser::set_module_type(int module_type, std::string const& label) {
  loop_guard g(loop_);
  module_type_ = module_type;
  label_ = label;
  script_ = std::make_unique<ChatScript>(init_expected, init_replies, "+++", "OK", 3);
  reg_watch_ = module_type == 5 || module_type == 7 || module_type == 10;
}

void at_parser::reset_module_information() {
  open_failures_ = 0;
  script_->Reset();
  write_offset_ = 0;
}

// Opens nothing itself: it clears what the last run left, sets port state 0 and arms 1 ms, so that
// timeout opens the port from the loop. A second start without a stop between changes nothing, not
// even the path.
void at_parser::start(std::string const& path, bool fresh) {
  loop_guard g(loop_);
  if (started_) return;
  started_ = true;
  if (fd_ != -1) return;
  if (fresh) sim_not_inserted_ = 0;
  reset_module_information();
  forget_module_state();
  last_pin_entered_ = -1;
  last_temp_ = 0;
  failures_ = 0;
  periodic_count_ = 0;
  last_counter_ = 0;
  port_path_ = path;
  cds_pending_ = 0;
  port_state_ = 0;
  arm(1);
}

void at_parser::forget_module_state() {
  data_->provider.clear();
  data_->imsi = "N/A";
  data_->current_band = "N/A";
  data_->sim_state = 0;
  data_->registration.Clear();
  // 99 is what +CSQ reports for an unknown signal; 0 would read as a real, very weak one.
  data_->rssi = 99;
  data_->rssi_dbm = 99;
  // Logged again when the module tells them once more.
  last_provider_.clear();
  last_sim_state_logged_ = 0;
  last_sim_error_.clear();
  last_rssi_logged_ = -100;
}

// Only a result still pending becomes 3 (timeout); one already recorded is kept for its caller.
// This lets send_at_command return at its next check instead of sitting out its whole wait on a
// port that is gone.
void at_parser::close_port() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rx_buffer_.clear();
  dropping_line_ = false;
  // A command in flight gets no answer on this port any more.
  if (waiting_id_ != 0 && result_ == 0) result_ = 3;
  requested_.clear();
  flight_id_ = 0;
}

void at_parser::stop() {
  loop_guard g(loop_);
  if (!started_) return;
  close_port();
  sms_rx_.ReReadMessages();
  started_ = false;
  port_state_ = 0;
  cds_pending_ = 0;
  arm(0);
}

void at_parser::update_config() {
  loop_guard g(loop_);
  known_[3] = false;
  known_[6] = false;
  // Only an idle port is hurried. With a command being written or awaited, a new choice here would
  // change the poll state under it and its answer would be taken for another's.
  if (port_state_ == 3) {
    select_next_poll_state(poll_ok);
    arm(10);
  }
}

void at_parser::update_parser_state() {
  loop_guard g(loop_);
  if (port_state_ == 3) {
    select_next_poll_state(poll_ok);
    arm(10);
  }
}

void at_parser::set_accelerated_polling(bool on) {
  loop_guard g(loop_);
  accelerated_ = on;
  if (on) accelerated_since_ = zlb::os::uptime();
}

// States 4 and 5 count as ready too: the request is parked in requested_ until the running command
// is over.
bool at_parser::ready_to_send_at_command() const {
  return cds_pending_ == 0 && (port_state_ == 3 || port_state_ == 4 || port_state_ == 5);
}

void at_parser::startup_port(bool reconnecting) {
  int fd = zt::qnv::open_serial(port_path_.c_str(), B19200, 8, 1, 0, 0, manager_.debug());
  if (fd >= 0) {
    fd_ = fd;
    debug_say(std::string(reconnecting ? "reconnecting" : "new connection") + " to " + port_path_ +
              " using status fd " + std::to_string(fd));
    poll_state_ = poll_step_ = status_index_ = info_index_ = 0;
    for (bool& k : known_) k = false;
    if (module_type_ == 10) manager_.WorkAroundATParserBeingUnresponsive(false);
    // readable reads until EAGAIN, so on a blocking descriptor its last read would stall the whole
    // loop.
    zt::qnv::descriptor_nonblocking(fd, true);
    sms_rx_.ParserReconnected();
    rx_buffer_.clear();
    dropping_line_ = false;
    reset_module_information();
    port_state_ = 2;
    arm(3000);
    return;
  }
  ++open_failures_;
  // Two failures are retried after the delay below; the third in a row restarts the module. A
  // successful open sets the count back to 0 through reset_module_information.
  if (open_failures_ > 2) {
    debug_say("repeated open failures, restart module");
    manager_.restart_module(true);
    arm(0);
    return;
  }
  debug_say("waiting for the connection to " + port_path_ + "to be ready");
  arm(reconnecting ? 3000 : 10000);
}

void at_parser::init_complete(bool ok) {
  if (ok) {
    say("initialisation complete");
  } else {
    say("unable to initialise the module");
    // Nothing it said before still holds.
    forget_module_state();
  }
  // Idle follows a failed script as well: polling goes on, and a module that stays silent is then
  // dealt with by command_failure.
  port_state_ = 3;
  arm(1000);
}

// Sends one reply of the script. A failed or short write is only logged: the 1500 ms armed first
// run out, and timeout lets the script retry the step.
void at_parser::write_init_commands() {
  arm(1500);
  char const* reply = script_->NextReply();
  if (reply == nullptr) {
    debug_say("initial command write with NULL string");
  } else {
    size_t length = std::strlen(reply);
    ssize_t n = ::write(fd_, reply, length);
    if (n == static_cast<ssize_t>(length))
      debug_say(std::string("initial command write: ") + reply);
    else
      debug_say(std::string("unable to send initial command: ") + reply);
  }
  if (script_->complete) {
    debug_say("initialisation complete");
    port_state_ = 3;
    arm(1000);
  }
}

void at_parser::process_init_line(std::string const& line) {
  debug_say("initial command read: " + line);
  if (script_->IsWaitingForMessage()) script_->ProcessInput(line);
  if (script_->complete) init_complete(true);
}

bool at_parser::get_event_set(int& fd, int& events) {
  if (fd_ < 0) return false;
  fd = fd_;
  events = zlb::async::readable_event;
  // Writability is asked for only when something is due, since an idle port is nearly always
  // writable and would wake the loop without end.
  if (port_state_ == 4 || (port_state_ == 2 && script_->HasReply())) events |= zlb::async::writable_event;
  return true;
}

bool at_parser::readable() {
  char buffer[read_size];
  for (;;) {
    // Checked on each turn because handling the previous bytes may have closed the port.
    if (fd_ < 0) return true;
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) {
      errored();
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      errored();
      return true;
    }
    if (!receive_bytes(std::string_view(buffer, static_cast<size_t>(n)))) return true;
  }
}

// Bytes stay in rx_buffer_ until a line end arrives, so a line may span several reads. port_state_
// is looked at again for each line: the "OK" that completes the script moves the port to idle, and
// lines after it in the same read go to process_line.
bool at_parser::receive_bytes(std::string_view bytes) {
  rx_buffer_.append(bytes);
  // The prompt ">" comes without a line end, so read_line would not deliver it; it has to be
  // looked for in the raw buffer first.
  if (poll_state_ == 6 && poll_step_ == 2 && rx_buffer_.find('>') != std::string::npos) {
    debug_say("found SMS prompt");
    if (module_type_ == 10) manager_.WorkAroundATParserBeingUnresponsive(true);
    select_next_poll_state(poll_ok);
    return false;
  }
  if (dropping_line_) {
    // The rest of an overlong line, up to its end.
    size_t end = rx_buffer_.find_first_of("\r\n");
    if (end == std::string::npos) {
      rx_buffer_.clear();
      return true;
    }
    // The line end itself stays in the buffer. For example, after an overlong start was dropped,
    // "xyz\r\nOK\r\n" becomes "\r\nOK\r\n" and the "OK" is still handled.
    rx_buffer_.erase(0, end);
    dropping_line_ = false;
  }
  std::string line;
  while (zt::qnv::read_line(rx_buffer_, line)) {
    if (line.empty()) continue;
    if (line.size() > longest_line) {
      say("dropped a module line over " + std::to_string(longest_line) + " characters");
      continue;
    }
    if (port_state_ == 2)
      process_init_line(line);
    else
      process_line(line);
  }
  // Bounds a line whose end has not come yet: starting from an empty buffer, full reads of 127
  // bytes reach 508 after four and 635 after five, which is over 512, so the buffer is emptied and
  // the rest skipped.
  if (rx_buffer_.size() > longest_line) {
    say("dropped a module line over " + std::to_string(longest_line) + " characters");
    rx_buffer_.clear();
    dropping_line_ = true;
  }
  return true;
}

bool at_parser::writable() {
  if (fd_ < 0) return true;
  if (port_state_ == 2) {
    write_init_commands();
    return true;
  }
  if (port_state_ != 4) return true;
  if (poll_state_ == 6 && poll_step_ == 3 && sms_tx_.has_message()) {
    write_sms_content();
    return true;
  }
  // Offset 0 means nothing of the command is out yet, so it is chosen only now. After a partial
  // write command_ must stay as it is: if 4 of the 7 bytes of "AT+CSQ\r" went out, the next turn
  // sends the last 3.
  if (write_offset_ == 0) status_command_selector();
  std::string out = command_ + "\r";
  ssize_t n = ::write(fd_, out.data() + write_offset_, out.size() - write_offset_);
  if (n == 0) {
    debug_say("write EOF");
    errored();
    return true;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    debug_say(std::string("write error: ") + std::strerror(errno));
    errored();
    return true;
  }
  write_offset_ += static_cast<size_t>(n);
  if (write_offset_ < out.size()) return true;
  if (zt::qnv::log::enabled(zt::qnv::log::cellular_at))
    zt::qnv::log::writer << shown("AT " + label_ + ": W: " + masked_secrets(command_)) << std::endl;
  port_state_ = 5;
  // Time allowed for the final result: 15 s for a requested command, 60 s for an SMS listing, 5 s
  // for the others. request_wait_s must stay above the 15 s, or callers would give up before the
  // driver does.
  arm(poll_state_ == 9 ? 15000 : poll_state_ == 4 ? 60000 : 5000);
  echo_seen_ = false;
  return true;
}

// Closes the port and plans its return: state 6 looks every 3 s whether the block is lifted, state
// 0 reopens after 10 s. The old values are saved first because close_port resets fd_.
bool at_parser::errored() {
  int old_fd = fd_, old_state = port_state_;
  close_port();
  bool blocked = manager_.port_blocked();
  port_state_ = blocked ? 6 : 0;
  arm(blocked ? 3000 : 10000);
  cds_pending_ = 0;
  if (zt::qnv::log::enabled(zt::qnv::log::cellular_at))
    zt::qnv::log::writer << "AT " << label_ << ": error called, status_fd=" << old_fd << ", old state=" << old_state
                         << ", new state=" << port_state_ << std::endl;
  return true;
}

void at_parser::shutdown_port() {
  if (fd_ < 0) return;
  debug_say("transition to port blocked");
  port_state_ = 6;
  cds_pending_ = 0;
  close_port();
  arm(3000);
}

// Returns true when it closed the port, so the caller must not choose another poll. Failures 1 to
// 3 return false, the 4th and 8th reopen the port, and from the 12th on the SIM is rotated.
bool at_parser::command_failure(char const* what) {
  ++failures_;
  say(std::string("failed commands while ") + what + ", count " + std::to_string(failures_) + ", periodic count " +
      std::to_string(periodic_count_));
  if (failures_ < 12) {
    if (failures_ % 4 != 0) return false;
    errored();
    return true;
  }
  say("module response timeout limit exceeded.");
  forget_module_state();
  periodic_count_ = 0;
  last_counter_ = 0;
  manager_.rotate_sim(true);
  errored();
  // Must follow errored, which arms a delay of its own that would otherwise stand.
  arm(0);
  return true;
}

bool at_parser::timeout() {
  if (!started_) {
    debug_say("timeout when stopped");
    arm(0);
    return true;
  }
  if (cds_pending_ != 0) {
    ZT_ASSERT(false);
    cds_pending_ = 0;
  }
  sms_rx_.SaveRxSMSList();
  // Done before the switch, while poll_state_ still tells that a message was being sent; the steps
  // below may move on to another poll.
  if (poll_state_ == 6 && (port_state_ == 4 || port_state_ == 5)) {
    sms_send_failed("", true);
    if (module_type_ == 10) manager_.WorkAroundATParserBeingUnresponsive(false);
  }
  switch (port_state_) {
    case 0:
      startup_port(false);
      break;
    case 2:
      debug_say("init state timeout, message " + std::to_string(script_->step_index()));
      script_->ProcessMessageTimeout();
      if (script_->complete) init_complete(false);
      break;
    // The pause between commands is over. State 4 with offset 0 makes get_event_set ask for
    // writability, and writable then picks the command.
    case 3:
      port_state_ = 4;
      write_offset_ = 0;
      arm(5000);
      break;
    case 4:
    case 5:
      if (!command_failure(port_state_ == 4 ? "pending write" : "pending response"))
        select_next_poll_state(poll_timeout);
      break;
    case 6:
      if (!manager_.port_blocked()) startup_port(true);
      break;
    default:
      ZT_ASSERT(false);
      close_port();
      port_state_ = 0;
      arm(10);
      break;
  }
  return true;
}

// True means the port is released or the driver stopped; false means the caller has to ask again
// later. A plain status poll is cut short, but SMS work, a requested command or a pending status
// report is left to finish. The port is taken back by timeout in state 6.
bool at_parser::polling_block() {
  loop_guard g(loop_);
  if (!started_) return true;
  if (cds_pending_ != 0) return false;
  if (port_state_ == 6) return true;
  if ((port_state_ == 4 || port_state_ == 5) &&
      (poll_state_ == 4 || poll_state_ == 5 || poll_state_ == 6 || poll_state_ == 9))
    return false;
  shutdown_port();
  return true;
}

// Blocks the calling thread until the loop brings the result, so it must not be called from the
// loop's own thread. The command comes without its "AT", which is added here.
ATCommandResponse at_parser::send_at_command(std::string const& command, std::string& response) {
  response.clear();
  if (command.size() >= 2 && (command[0] == 'A' || command[0] == 'a') && (command[1] == 'T' || command[1] == 't')) {
    ZT_ASSERT(false);
    return bad_parameter;
  }
  // One line of the module's command set: no line ends or other control
  // characters, and it fits the command buffer with its prefix and CR.
  for (unsigned char c : command)
    if (c < 0x20 || c == 0x7f) return bad_parameter;
  // The 3 are "AT" and the CR, so the longest command accepted has 509 characters.
  if (command.size() + 3 > command_size) return bad_parameter;
  if (loop_ == nullptr) return not_ready;

  // Keeps callers one at a time, since there is a single requested_ and result_. It is taken
  // before the loop guard and held through the wait.
  zlb::os::mutex_guard serial(command_mutex_);
  int id = 0;
  {
    zlb::async::core::guard g(*loop_);
    collected_.clear();
    ZT_ASSERT(requested_.empty());
    if (!ready_to_send_at_command()) return not_ready;
    requested_ = "AT" + command;
    result_ = 0;
    id = ++request_id_;
    waiting_id_ = id;
    if (port_state_ == 3) {
      select_next_poll_state(poll_ok);
      arm(1);
    }
  }
  int result = 0;
  for (int waited = 0;; ++waited) {
    // Slept without the loop guard; holding it would keep the loop from writing the command and
    // reading its answer.
    zlb::os::delay(1000000);
    zlb::async::core::guard g(*loop_);
    if (result_ != 0) break;
    if (waited + 1 >= request_wait_s) {
      // The driver never answered: give the request up.
      if (flight_id_ == id) flight_id_ = 0;
      requested_.clear();
      result_ = 3;
      break;
    }
  }
  {
    zlb::async::core::guard g(*loop_);
    response += collected_;
    collected_.clear();
    result = result_;
    // From here close_port no longer touches result_, as nobody waits.
    waiting_id_ = 0;
  }
  switch (result) {
    case 1:
      return ok;
    case 2:
      return error;
    case 3:
      // Qualified because the plain name means the member function timeout here.
      return ATCommandResponse::timeout;
  }
  ZT_ASSERT(false);
  return bad_parameter;
}

}  // namespace zt::qnv::wls_3g
