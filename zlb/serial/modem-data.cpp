// The modem emulator's reset values and its two records.
#include "zlb/serial/modem-data.h"

#include <cstdio>

#include "zlb/configs/field-table.h"

namespace zlb::serial::modem {

namespace {

// Record names are formatted into buffers of this size.
constexpr std::size_t RECORD_NAME_SIZE = 35;

// The m field packs these three flags: E1 Q0 V1 is stored as 1 + 4 = 5.
constexpr unsigned long ECHO_BIT = 1, QUIET_BIT = 2, VERBOSE_BIT = 4;

// Names are cut at 34 characters, so the initial string's record keeps ten characters of the port
// name: LONGPORTNAME ends as LONGPORTNA.
std::string record_name(char const* format, char const* port_name) {
  char key[RECORD_NAME_SIZE];
  std::snprintf(key, sizeof key, format, port_name);
  return key;
}

}  // namespace

char const* const verbose_results[result_count] = {"OK",    "CONNECT",     "RING", "NO CARRIER", "ERROR",
                                                   "UNKNOWN", "NO DIALTONE", "BUSY", "NO ANSWER"};

data::data(zlb::configs::agent& store, char const* name) : port_name(name) {
  settings_record.insert(store, record_name("ss-modem-em-serial-%s", name).c_str(), "");
  initial_record.insert(store, record_name("ss-modem-em-serial-init-%s", name).c_str(), "");
  // The three variables must join the group before init(), whose Reset() restores the group's
  // members.
  atw.AddPersistentVariable(echo);
  atw.AddPersistentVariable(quiet);
  atw.AddPersistentVariable(verbose);
  init();
}

void data::init() {
  for (int& s : S) s = 0;
  S[S_ESCAPE] = '+';
  S[S_LINE_END] = '\r';
  S[S_FRAMING] = '\n';
  S[S_BACKSPACE] = 8;
  S[S_CONNECT_TIME] = 60;
  S[S_GUARD_TIME] = 50;
  atw.Reset();
  // S0 restarts from the stored r, so ATS0=9 lasts until the next reset while ATS13=4 outlives it.
  S[S_AUTO_ANSWER] = r;
  dcd_mode = c != 0;
  dcd_level = v != 0;
  dtr_mode = d;
}

zlb::configs::field_table data::fields() {
  using namespace zlb::configs;
  // m: the saved E, Q and V as bits.
  auto read_modes = [this](char const* v) {
    // Only the low three bits count. Setting saved along with current keeps a later Reset() from
    // undoing what was read.
    auto n = static_cast<unsigned long>(read_count(v));
    echo.saved = echo.current = (n & ECHO_BIT) != 0;
    quiet.saved = quiet.current = (n & QUIET_BIT) != 0;
    verbose.saved = verbose.current = (n & VERBOSE_BIT) != 0;
  };
  // Built from the saved values: an ATE0 not yet saved still writes E1.
  auto modes = [this] {
    return std::to_string((echo.saved ? ECHO_BIT : 0) | (quiet.saved ? QUIET_BIT : 0) |
                          (verbose.saved ? VERBOSE_BIT : 0));
  };
  // The order here is the order in the written text.
  return {other('m', read_modes, modes), count('r', r, RINGS), count('c', c), count('d', d), count('v', v)};
}

// S0 and the DCD and DTR modes follow the values read only at the next init().
void data::read_records() {
  zlb::configs::read_fields(settings_record, fields());
  initial_string = initial_record.peek();
}

std::string data::settings_text() { return zlb::configs::fields_text(fields()); }

void data::write_records() {
  settings_record.set(settings_text());
  initial_record.set(initial_string);
}

}  // namespace zlb::serial::modem
