// The modem emulator's state, S-registers and stored profile, with the two
// records that keep the profile and the initial AT string.
#pragma once

#include <atomic>
#include <string>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/serial/persistent-variable.h"

namespace zlb::serial::modem {

enum modem_states : int {
  modem_command = 0,  // lines are parsed
  modem_online = 1,   // data passes through
};

enum line_states : int {
  line_idle = 0,  // on hook
  line_ringing = 1,
  line_answering = 2,
  line_dialling = 3,
  line_connected = 4,
};

// The result codes, and their verbose texts by code.
enum result_codes : int {
  result_ok = 0,
  result_connect = 1,
  result_ring = 2,
  result_no_carrier = 3,
  result_error = 4,
  result_unknown = 5,
  result_no_dialtone = 6,
  result_busy = 7,
  result_no_answer = 8,
};
inline constexpr int result_count = 9;
extern char const* const verbose_results[result_count];

// The rings before the emulator answers (r, S0), 0 for never: S0 is a
// register of one byte.
inline constexpr zlb::configs::field_range RINGS{0, 255};

struct data {
  // The S-registers S0 to S12 by number; S13 reads and writes r.
  static constexpr int register_count = 13;
  static constexpr int stored_register = 13;
  enum registers : int {
    S_AUTO_ANSWER = 0,
    S_RINGS = 1,
    S_ESCAPE = 2,
    S_LINE_END = 3,
    S_FRAMING = 4,
    S_BACKSPACE = 5,
    S_CONNECT_TIME = 7,
    S_GUARD_TIME = 12,
  };

  // The records "ss-modem-em-serial-<port>" and
  // "ss-modem-em-serial-init-<port>", empty at first.
  data(zlb::configs::agent& store, char const* port_name);
  data(data const&) = delete;
  data& operator=(data const&) = delete;

  // The reset values: at construction, start, update, ATZ and AT&F. S13
  // and the DSR mode are kept.
  void init();
  // Reads the profile record (m, r, c, d, v) and the initial string.
  void read_records();
  // Writes both records.
  void write_records();
  // The profile record's text from the saved E, Q and V and r, c, d, v.
  std::string settings_text();

  int line_end() const { return S[S_LINE_END] & 0xFF; }
  int framing() const { return S[S_FRAMING] & 0xFF; }
  int backspace() const { return S[S_BACKSPACE] & 0xFF; }
  int escape_character() const { return S[S_ESCAPE] & 0xFF; }

  // Written in the loop thread; read by other threads that inject lines.
  std::atomic<int> modem_state{modem_command};
  std::atomic<int> line_state{line_idle};
  // What AT&W saves and a reset restores; other parts add theirs.
  zlb::serial::PersistentVariableGroup atw;
  zlb::serial::PersistentVariable<bool> echo{true};
  zlb::serial::PersistentVariable<bool> quiet{false};
  zlb::serial::PersistentVariable<bool> verbose{true};
  bool dcd_mode = true;   // &C1: DCD follows the carrier
  bool dcd_level = true;  // DCD's level while &C0
  int dtr_mode = 2;       // &D
  // &S: DSR always on (0) or only while a call is up (1). The profile does
  // not keep it: a port starts with DSR always on.
  bool dsr_mode = false;
  int S[register_count] = {};
  // The stored profile.
  int r = 2;  // rings before auto-answer (S13)
  int c = 1;  // DCD mode
  int v = 1;  // DCD level
  int d = 2;  // DTR mode
  std::string initial_string;
  zlb::configs::element settings_record;
  zlb::configs::element initial_record;
  std::string port_name;

 private:
  zlb::configs::field_table fields();
};

}  // namespace zlb::serial::modem
