// The modem emulator's reset values and its two records.
#include "zlb/serial/modem-data.h"

#include <cstdio>

#include "zlb/configs/field-table.h"
#include "zlb/configs/tokenise.h"

namespace zlb::serial::modem {

namespace {

// Record names are formatted into buffers of this size.
constexpr std::size_t RECORD_NAME_SIZE = 35;

constexpr unsigned long ECHO_BIT = 1, QUIET_BIT = 2, VERBOSE_BIT = 4;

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
  S[S_AUTO_ANSWER] = r;
  dcd_mode = c != 0;
  dcd_level = v != 0;
  dtr_mode = d;
}

void data::read_records() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(settings_record, ';', value, next, 0)) {
    int n = zlb::configs::read_count(value);
    switch (key) {
      case 'm':
        echo.saved = echo.current = (static_cast<unsigned long>(n) & ECHO_BIT) != 0;
        quiet.saved = quiet.current = (static_cast<unsigned long>(n) & QUIET_BIT) != 0;
        verbose.saved = verbose.current = (static_cast<unsigned long>(n) & VERBOSE_BIT) != 0;
        break;
      case 'r':
        r = n;
        break;
      case 'c':
        c = n;
        break;
      case 'd':
        d = n;
        break;
      case 'v':
        v = n;
        break;
      default:
        break;
    }
  }
  initial_string = initial_record.peek();
}

std::string data::settings_text() const {
  unsigned long m = (echo.saved ? ECHO_BIT : 0) | (quiet.saved ? QUIET_BIT : 0) | (verbose.saved ? VERBOSE_BIT : 0);
  char text[128];
  std::snprintf(text, sizeof text, "m=%lu;r=%d;c=%d;d=%d;v=%d", m, r, c, d, v);
  return text;
}

void data::write_records() {
  settings_record.set(settings_text());
  initial_record.set(initial_string);
}

}  // namespace zlb::serial::modem
