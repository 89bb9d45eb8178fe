// The modem emulator's lifecycle, line assembly, timer, control lines,
// messages from the network side and unsolicited lines. The commands
// themselves are in modem-commands.cpp.
#include "zlb/serial/modem-emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/clock.h"
#include "zlb/serial/mutex-guard.h"

namespace zlb::serial::modem {

namespace {

// The guard counter is in S12's units, so a tick takes 50 / ticks_per_second_ off it: 5 at 10
// ticks per second.
constexpr int GUARD_UNITS_PER_SECOND = 50;
// Pass data through after this long without a timer pass of its own, so
// that a steady stream cannot hold the one-second work back.
constexpr unsigned DATA_PASS_MS = 1000;

// Ringing does not count as a call here: with dsr_mode set DSR stays down until the answer, and a
// caller who gives up while it rings causes no result code.
bool is_call(int line_state) {
  return line_state == line_answering || line_state == line_dialling || line_state == line_connected;
}

}  // namespace

// Take differences of two results in unsigned arithmetic, as serial_data_in does: they stay right
// across the wrap. From 0xFFFFFF00 to 0x00000100 is 0x200, 512 ms.
unsigned time_in_msecs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic());
  return static_cast<unsigned>(static_cast<unsigned long long>(ms.count()));
}

// The rate is held to at least 1 because the timer code divides by it. divider_ is initialised
// from the member, which relies on ticks_per_second_ being declared before it.
emulator::emulator(zlb::configs::agent& store, char const* port_name, zlb::os::mutex& m, zlb::buffers::pool& pool,
                   int ticks_per_second)
    : mutex_(m),
      pool_(pool),
      pending_data_(pool),
      ticks_per_second_(std::max(1, ticks_per_second)),
      divider_(ticks_per_second_),
      settings_(store, port_name) {}

emulator::~emulator() { pending_data_.release_all(); }

// ---- lifecycle ----

void emulator::update() {
  mutex_guard g(mutex_);
  settings_.read_records();
  settings_.init();
}

void emulator::finalise() {
  mutex_guard g(mutex_);
  settings_.write_records();
}

void emulator::start() {
  started_ = true;
  ClearUnsolicited();
  send(msg_line_open);
  // Two equal masks cannot match the disjoint pair that check_control_lines computes, so its next
  // call is sure to send the outputs.
  raised_ = dropped_ = 0xFFFF;
  last_line_ = 0;
  length_ = 0;
  assembly_ = 0;
  escape_armed_ = false;
  escape_count_ = 0;
  set_line_state(line_idle);
  settings_.init();
  std::string const& initial = settings_.initial_string;
  if (initial.empty()) return;
  // As stored: only its leading "AT" may be in lower case.
  std::vector<char> text(initial.begin(), initial.end());
  // No result codes go to the device for this line; the outcome is only logged below.
  int result = parse_line(text.data(), static_cast<int>(text.size()), false);
  // A custom command left pending by the initial string would otherwise take the device's first
  // bytes as its own input.
  cancel_custom_command();
  std::cout << settings_.port_name << (result == 0 ? ": Applying initial AT string: " : ": Error applying initial AT string: ")
            << initial << std::endl;
}

void emulator::stop() {
  started_ = false;
  send(msg_line_close);
  cancel_custom_command();
}

void emulator::set_modem_state(modem_states state) {
  if (settings_.modem_state == state) return;
  settings_.modem_state = state;
  if (state == modem_command) {
    length_ = 0;
    assembly_ = 0;
  }
}

// Changes the state and what hangs on it, but sends neither a result code nor msg_hang_up: callers
// add those as the case needs. Setting the state it already has does nothing, not even a restart
// of the connect timer.
void emulator::set_line_state(int state) {
  int old = settings_.line_state;
  if (old == state) return;
  settings_.line_state = state;
  // Back-off values are passed on only while connected, so the last one is set back to 0 here,
  // when the call ends.
  if (old == line_connected) send(msg_line_backoff, 0);
  switch (state) {
    case line_idle:
      set_modem_state(modem_command);
      break;
    // Data held for an earlier call that never connected must not come out after the next CONNECT.
    // Answering does not empty the queue, since what arrived during ringing belongs to the same
    // call.
    case line_ringing:
      pending_data_.release_all();
      pending_data_.reset();
      break;
    case line_dialling:
      pending_data_.release_all();
      pending_data_.reset();
      [[fallthrough]];
    case line_answering:
      cancel_custom_command();
      set_modem_state(modem_online);
      connect_timer_ = settings_.S[data::S_CONNECT_TIME];
      break;
    case line_connected:
      set_modem_state(modem_online);
      break;
    default:
      break;
  }
}

// The line goes idle before the control lines are read. A DTR drop found there then no longer sees
// a call, and cannot report NO CARRIER and hang up a second time.
void emulator::hang_up() {
  set_line_state(line_idle);
  check_control_lines();
  send(msg_hang_up);
}

// ---- output ----

int emulator::send(int code, int value, int value2, char const* text) {
  message m(code);
  m.value = value;
  m.value2 = value2;
  m.text = text;
  return status_message_out(m);
}

void emulator::write_line(char const* bytes, int length) {
  // In buffers of whatever the pool has; what it cannot hold is dropped.
  while (length > 0) {
    zlb::buffers::handle h(pool_);
    h.request(length, true);
    if (!h.holds_buffer()) return;
    // With 128-byte buffers, for example, 300 bytes go out as 128, 128 and 44.
    int n = std::min(length, h.get_data_size());
    std::memcpy(h[0], bytes, static_cast<std::size_t>(n));
    h.set_data_fill(n);
    serial_data_out(h);
    bytes += n;
    length -= n;
  }
}

// Verbose codes are framed by S3 and S4 on both sides; a numeric one is the number and S3 alone,
// so code 3 goes out as "3" and a carriage return when S3 is 13. Quiet mode and codes outside the
// table send nothing.
void emulator::generate_response(int code, bool send_it) {
  if (!send_it || settings_.quiet.current || code < 0 || code >= result_count) return;
  char text[32];
  int n;
  if (settings_.verbose.current)
    n = std::snprintf(text, sizeof text, "%c%c%s%c%c", settings_.line_end(), settings_.framing(), verbose_results[code],
                      settings_.line_end(), settings_.framing());
  else
    n = std::snprintf(text, sizeof text, "%d%c", code, settings_.line_end());
  write_line(text, n);
}

// ---- input from the line ----

void emulator::serial_data_in(zlb::buffers::handle& h) {
  // An empty buffer is the timer tick.
  if (!h.holds_buffer() || h.get_data_fill() == 0) {
    timeout(false, true);
    last_pass_ = time_in_msecs();
    return;
  }
  if (time_in_msecs() - last_pass_ > DATA_PASS_MS) {
    timeout(false, false);
    last_pass_ = time_in_msecs();
  }
  // Runs before the bytes are looked at and restarts the guard time, so the escape needs silence
  // both before and after it. The mode is read afterwards, because the passes above can change it.
  timeout(true, false);
  if (settings_.modem_state == modem_command)
    command_input(h);
  else
    online_input(h);
}

void emulator::command_input(zlb::buffers::handle& h) {
  int n = h.get_data_fill();
  unsigned char* bytes = h[0];
  int echoed = 0;
  // Echo goes in runs, as received, while E is on.
  auto echo_to = [&](int end) {
    if (end <= echoed) return;
    if (settings_.echo.current) write_line(reinterpret_cast<char const*>(bytes + echoed), end - echoed);
    echoed = end;
  };
  for (int i = 0; i < n; ++i) {
    // Checked for each byte, since a command run from this loop can change the mode. In "ATD5",
    // carriage return, "hello", the dial runs at index 4, and at index 5 the remaining 5 bytes are
    // moved to the front as online data.
    if (settings_.modem_state != modem_command) {
      // A dial, an answer or ATO went online: the rest is online data.
      echo_to(i);
      std::memmove(bytes, bytes + i, static_cast<std::size_t>(n - i));
      h.set_data_fill(n - i);
      online_input(h);
      return;
    }
    unsigned char c = bytes[i];
    if (pending_) {
      echo_to(i + 1);
      pending_input(c);
      continue;
    }
    // The line being typed goes in the buffer that does not hold the last command, so "A/" can
    // still repeat that one. Looked up for each byte because a completed line swaps the two.
    char* typed = lines_[1 - last_line_];
    if (c == settings_.line_end()) {
      // Echoed before the line runs, so the device sees its command ahead of the result, and under
      // the echo setting in force before that command.
      echo_to(i + 1);
      // length_ is at most 511 here, because reaching line_size discards the line, so the
      // terminator fits.
      typed[length_] = 0;
      int state = assembly_;
      int length = length_;
      length_ = 0;
      assembly_ = 0;
      if (state == 2) {
        // Swapped before parsing, so a line that fails can be repeated too. Lines that did not
        // begin with AT leave the last command alone.
        last_line_ = 1 - last_line_;
        line_lengths_[last_line_] = length;
        parse_line(typed, length, true);
      }
      continue;
    }
    // "A/" runs at once, without waiting for a line end.
    if (assembly_ == 1 && c == '/') {
      echo_to(i + 1);
      length_ = 0;
      assembly_ = 0;
      parse_line(lines_[last_line_], line_lengths_[last_line_], true);
      continue;
    }
    // The assembly state follows the length back: erasing the T of "AT" returns to "A seen",
    // erasing the A as well to waiting. In a longer line the state stays 2.
    if (c == settings_.backspace()) {
      if (length_ > 0) --length_;
      if (length_ == 1) assembly_ = 1;
      if (length_ == 0) assembly_ = 0;
      continue;
    }
    bool store = false;
    switch (assembly_) {
      case 1:
        if (c == 'T' || c == 't') {
          assembly_ = 2;
          store = true;
        } else if (c == 'A' || c == 'a') {
          // A repeated A starts over as the first letter, so "AAT" is read as "AT".
          length_ = 0;
          store = true;
        } else {
          length_ = 0;
          assembly_ = 0;
        }
        break;
      case 2:
        store = true;
        break;
      default:
        if (c == 'A' || c == 'a') {
          length_ = 0;
          assembly_ = 1;
          store = true;
        }
        break;
    }
    if (!store) continue;
    // Commands are stored in upper case, "atd5" as "ATD5"; the echo keeps the bytes as typed.
    typed[length_++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (length_ >= line_size) {
      length_ = 0;
      assembly_ = 0;
    }
  }
  // Bytes of an unfinished line are echoed now rather than when the line ends.
  echo_to(n);
}

void emulator::online_input(zlb::buffers::handle& h) {
  int n = h.get_data_fill();
  unsigned char const* bytes = h[0];
  int line_state = settings_.line_state;
  if (line_state == line_answering || line_state == line_dialling) {
    // Any byte but S4 (the line feed after the dial command's carriage
    // return) gives the call up; nothing is passed on.
    for (int i = 0; i < n; ++i) {
      if (bytes[i] == settings_.framing()) continue;
      set_line_state(line_idle);
      generate_response(result_no_carrier, true);
      send(msg_hang_up);
      return;
    }
    return;
  }
  // Armed by a silent guard time, this counts escape characters, also across buffers. Any other
  // byte disarms it until the next silence. The escape characters themselves are still sent to the
  // network.
  if (escape_armed_) {
    for (int i = 0; i < n; ++i) {
      if (bytes[i] == settings_.escape_character()) {
        ++escape_count_;
        continue;
      }
      escape_count_ = 0;
      escape_armed_ = false;
      break;
    }
  }
  net_data_out(h);
}

void emulator::net_data_in(zlb::buffers::handle& h) {
  if (!h.holds_buffer() || h.get_data_fill() == 0) return;
  int line_state = settings_.line_state;
  if (line_state == line_ringing || line_state == line_answering || line_state == line_dialling) {
    // Held until CONNECT.
    pending_data_.packed_push_back(h, true);
    return;
  }
  // In command mode during a connected call, network data is neither delivered nor held.
  if (settings_.modem_state == modem_online) serial_data_out(h);
}

// ---- the timer ----

void emulator::timeout(bool data_pass, bool tick) {
  // Called in three ways: for a tick, for a one-second pass made between data (both flags false),
  // and for data, which only restarts the second and guard counters.
  deliver_unsolicited();
  if (data_pass) {
    divider_ = ticks_per_second_;
    guard_counter_ = settings_.S[data::S_GUARD_TIME];
    return;
  }
  bool second = !tick;
  if (tick) {
    // With 10 ticks per second, ten ticks count down to 0 and the eleventh does the one-second
    // work.
    if (divider_ == 0) {
      second = true;
      divider_ = ticks_per_second_;
    } else {
      --divider_;
    }
  }
  bool guard_elapsed = false;
  if (tick) {
    // With S12 at 50 and 10 ticks per second, ten ticks bring the counter to 0 and the eleventh
    // reports the silence.
    if (guard_counter_ < 1) {
      guard_elapsed = true;
      guard_counter_ = settings_.S[data::S_GUARD_TIME];
    } else {
      guard_counter_ -= GUARD_UNITS_PER_SECOND / ticks_per_second_;
    }
  }
  check_control_lines();
  int line_state = settings_.line_state;
  if (second && (line_state == line_answering || line_state == line_dialling)) {
    // The check comes before the decrement: S7 at 2 goes to 1, then 0, and the third one-second
    // pass gives the call up.
    if (connect_timer_ <= 0) {
      set_line_state(line_idle);
      generate_response(result_no_carrier, true);
      send(msg_hang_up);
      check_control_lines();
    } else {
      --connect_timer_;
    }
  }
  if (settings_.line_state == line_ringing) {
    int s0 = settings_.S[data::S_AUTO_ANSWER];
    int& rings = settings_.S[data::S_RINGS];
    if (ring_timer_ == 0) {
      // With S0 at 2, RING is sent at counts 0 and 1, and when the timer runs out again the count
      // is 2 and the call is answered. S0 at 0 leaves answering to the device.
      if (s0 == 0 || rings < s0) {
        if (rings < max_rings) {
          generate_response(result_ring, true);
          ring_timer_ = ring_period_s * ticks_per_second_;
          ++rings;
        } else {
          // Eleven RINGs without an answer: the call is refused.
          set_line_state(line_idle);
          send(msg_hang_up);
          check_control_lines();
        }
      } else {
        // The state changes before the request goes out, because msg_session_start is ignored
        // while the line is still ringing.
        set_line_state(line_answering);
        send(msg_answer);
      }
    } else {
      --ring_timer_;
    }
  }
  // The first silent guard time arms the escape; "+++" then counts to 3, and the next silent one
  // enters command mode. The line state stays connected, so the call goes on.
  if (guard_elapsed && settings_.modem_state == modem_online) {
    if (escape_armed_) {
      if (escape_count_ >= 3) {
        set_modem_state(modem_command);
        generate_response(result_ok, true);
      }
      escape_count_ = 0;
    }
    escape_armed_ = true;
  }
}

void emulator::check_control_lines() {
  message m(msg_line_read_lines);
  // The reply comes back in m.value, the word of line states read below.
  status_message_out(m);
  auto word = static_cast<unsigned long>(m.value);
  // Only a fall since the previous call acts; a DTR that was already down does not.
  if ((control_lines_ & line_dtr) && !(word & line_dtr)) {
    if (settings_.dtr_mode == 1 && settings_.modem_state == modem_online) {
      set_modem_state(modem_command);
      generate_response(result_ok, true);
    } else if (settings_.dtr_mode == 2 && is_call(settings_.line_state)) {
      set_line_state(line_idle);
      generate_response(result_no_carrier, true);
      send(msg_hang_up);
    }
  }
  control_lines_ = word;
  int line_state = settings_.line_state;
  bool dcd = (!settings_.dcd_mode && settings_.dcd_level) || (settings_.dcd_mode && line_state == line_connected);
  // RING sets the timer to 30 at 10 ticks per second; 30 / 10 is 3, so RI is up for counts 29 to
  // 20 and down from 19.
  bool ri = line_state == line_ringing && ring_timer_ / ticks_per_second_ == 2;
  bool dsr = !settings_.dsr_mode || is_call(line_state);
  unsigned long on = (dcd ? line_dcd_out : 0) | (ri ? line_ri_out : 0) | (dsr ? line_dsr : 0);
  unsigned long off = (line_dcd_out | line_ri_out | line_dsr) & ~on;
  // Outputs are sent only when they change, so this can be called on each timer pass.
  if (on == raised_ && off == dropped_) return;
  raised_ = on;
  dropped_ = off;
  send(msg_line_set_lines, static_cast<int>(on), static_cast<int>(off));
}

// ---- the network side ----

int emulator::status_message_in(message& m) {
  int line_state = settings_.line_state;
  switch (m.code) {
    case msg_ring:
      // A ring is accepted, with 1 as the answer, only on an idle line; otherwise 0 is returned
      // and the present call goes on.
      if (line_state != line_idle) return 0;
      set_line_state(line_ringing);
      settings_.S[data::S_RINGS] = 0;
      // With the timer at 0, the next timer pass sends the first RING at once.
      ring_timer_ = 0;
      return 1;
    case msg_call_failed:
    case msg_session_end:
      if (is_call(line_state)) {
        set_line_state(line_idle);
        int code = result_no_carrier;
        // A failed call may name its own result code, from 1 up to the end of the table; other
        // values, and a session end, give NO CARRIER. No msg_hang_up is sent, as the news came
        // from the network side.
        if (m.code == msg_call_failed && m.value >= 1 && m.value < result_count) code = m.value;
        generate_response(code, true);
        check_control_lines();
      } else if (line_state == line_ringing) {
        set_line_state(line_idle);
        check_control_lines();
      }
      return 0;
    case msg_session_start:
      if (line_state != line_answering && line_state != line_dialling) return 0;
      set_line_state(line_connected);
      // The order matters to the device: CONNECT first, then DCD, and only then the data held
      // since ringing or dialling.
      generate_response(result_connect, true);
      check_control_lines();
      for (zlb::buffers::handle h(pool_); pending_data_.try_pop_front(h);) serial_data_out(h);
      return 0;
    case msg_backoff:
      if (line_state == line_connected) send(msg_line_backoff, m.value);
      return 0;
    default:
      return 0;
  }
}

// ---- unsolicited lines ----

void emulator::inject_unsolicited(std::list<std::string>& lines, bool force) {
  // force only lets a group be queued during a call; deliver_unsolicited still waits until the
  // line is idle.
  if (!started_ || (!force && settings_.line_state != line_idle)) return;
  zlb::os::mutex_guard g(unsolicited_lock_);
  if (unsolicited_.size() >= static_cast<std::size_t>(max_unsolicited_groups)) return;
  unsolicited_.push_back(lines);
}

void emulator::deliver_unsolicited() {
  if (settings_.line_state != line_idle) return;
  std::list<std::list<std::string>> groups;
  {
    // The queue is swapped out under its lock and written without it, so threads that inject lines
    // do not wait for serial output.
    zlb::os::mutex_guard g(unsolicited_lock_);
    groups.swap(unsolicited_);
  }
  std::string const end{static_cast<char>(settings_.line_end()), static_cast<char>(settings_.framing())};
  for (auto const& group : groups) {
    bool first = true;
    for (auto const& line : group) {
      // Only the first line of a group has a line end before it: lines A and B go out as end, A,
      // end, B, end. Quiet and verbose settings play no part.
      write_line((first ? end : std::string()) + line + end);
      first = false;
    }
  }
}

void emulator::FlushUnsolicited() { deliver_unsolicited(); }

void emulator::ClearUnsolicited() {
  zlb::os::mutex_guard g(unsolicited_lock_);
  unsolicited_.clear();
}

// ---- registrations ----

void emulator::register_atw_variable(zlb::serial::PersistentVariableIf& variable) {
  settings_.atw.AddPersistentVariable(variable);
}

void emulator::unregister_atw_variable(zlb::serial::PersistentVariableIf const& variable) {
  settings_.atw.RemovePersistentVariable(variable);
}

void emulator::save_at_parameters() {
  // The variables are saved first, whatever the comparison then says. When neither they nor the
  // settings text changed, nothing is written and the callback is not called.
  bool changed = settings_.atw.SaveCurrentAsPersistent();
  if (!changed && settings_.settings_text() == settings_.settings_record.peek()) return;
  finalise();
  if (write_callback_) (*write_callback_)();
}

}  // namespace zlb::serial::modem
