// The status polling cycle: the command of each poll state, the choice of
// the next one and the readers of their replies.
//
// A cycle is "AT+CSQ", "AT+CREG?;+CGREG?", then the module-information
// items not yet known in table order, ending with "AT+CPIN?"; an item that
// stays unknown ends the cycle early. Between cycles the port idles 15 s
// (5 s after an error, 2 s while polling is accelerated).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/utils.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

namespace {

// Indexed by info_index_. The first eight entries match the item values and known_; the ninth
// repeats the PIN query as the closing step and has no known_ entry, so index 8 must never be used
// on known_.
char const* const info_commands[] = {
    "AT+CGMR",
    "AT+CGSN",
    "AT+CPIN?",
    "ATE1&C1;+CREG=2;+CGREG=2;+CRC=1;+CLIP=1;+CNMI=2,1,0,1,0;+COPS=3,0;_OPATEMP=1",
    "AT+CIMI",
    "AT+COPS?",
    "AT_OPBM?",
    "AT+CCLK?",
    "AT+CPIN?",
};

// These values index both info_commands and known_, and process_line uses the same numbers as
// literals. Reordering them means changing all of these places together.
enum item : int { sw_version = 0, imei = 1, pin = 2, config = 3, imsi = 4, provider = 5, bands = 6, clock = 7 };

struct band {
  unsigned bit;
  char const* name;
};
band const band_table[] = {{0x001, "U850"}, {0x002, "U900"}, {0x004, "U1900"}, {0x008, "U2100"},
                           {0x100, "G850"}, {0x200, "EGSM"}, {0x400, "DCS"},   {0x800, "PCS"}};
// Written as off with every band setting, but not compared when the module's bands are read back.
char const* const bands_always_off[] = {"U1700", "U17IV", "U800", "U17IX"};

bool is_error_result(std::string const& line) {
  return line == "ERROR" || line.find("+CME ERROR:") != std::string::npos ||
         line.find("+CMS ERROR:") != std::string::npos;
}

// One number for a SIM's PIN setting: its holder and the setting's changes.
long long pin_setting(SimManager const& sim) {
  // The index fills the upper half, so equal generations on two SIMs still differ. Comparing this
  // number with last_pin_entered_ tells whether the present setting has already been dealt with.
  return static_cast<long long>(sim.index()) << 32 | sim.pin_generation();
}

// A PIN entry the SIM could not take just now (no SIM, busy) is no refusal.
bool pin_refusal(std::string const& line) {
  static char const* const passing[] = {"SIM not inserted", "SIM busy", "+CME ERROR: 10", "+CME ERROR: 14"};
  for (char const* p : passing)
    if (line.find(p) != std::string::npos) return false;
  return true;
}

// Only a PIN of 4 to 8 digits is ever written into a command line.
bool pin_is_digits(std::string const& pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Sets command_ for the current state and step: 0 signal and registration, 1 module information, 2
// PIN entry, 3 band setting, 4 message listing, 5 message deletion, 6 sending, 9 a requested
// command. Combinations without a branch leave command_ as it was, as in step 3 of a send.
void at_parser::status_command_selector() {
  switch (poll_state_) {
    case 0:
      command_ = status_index_ == 0 ? "AT+CSQ" : "AT+CREG?;+CGREG?";
      break;
    case 1:
      if (info_index_ >= 0 && info_index_ <= 8) command_ = info_commands[info_index_];
      break;
    case 2:
      if (pin_phase_ == pin_query) {
        command_ = "AT+CPINR=\"SIM PIN\"";
      } else if (pin_phase_ == pin_query_module) {
        command_ = "AT_OERCN?";
      } else {
        SimManager& sim = manager_.GetCurrentSimManager();
        const std::string pin = sim.pin();
        // Recorded before the entry is sent, so status_process_pin does not start a second entry
        // with the same setting, whatever the outcome.
        last_pin_entered_ = pin_setting(sim);
        // The PIN is checked again because the setting may have changed since the entry began; if
        // it no longer qualifies, a plain query is sent instead.
        command_ = pin_is_digits(pin) ? "AT+CPIN=" + pin : "AT+CPIN?";
      }
      break;
    case 3:
      if (poll_step_ == 0) {
        manager_.process_bands();
        unsigned mask = manager_.band_mask();
        // The "ANY" entry comes first and the single bands then follow in the same command line. A
        // mask of 0x202, for instance, gives 1 to U900 and EGSM and 0 to the other six in the
        // table.
        std::string c = "AT_OPBM=\"ANY\",1";
        for (band const& b : band_table) c += std::string(";_OPBM=\"") + b.name + "\"," + ((mask & b.bit) ? "1" : "0");
        for (char const* name : bands_always_off) c += std::string(";_OPBM=\"") + name + "\",0";
        command_ = c;
      } else if (poll_step_ == 1) {
        command_ = "AT";
      }
      break;
    case 4: {
      // With no store left to list, a bare "AT" still yields the final result that moves the cycle
      // on.
      zt::qnv::SMS::SmsMemory store = sms_rx_.PollingCycleStarted();
      command_ = store == zt::qnv::SMS::SMS_MEMORY_NONE
                     ? std::string("AT")
                     : std::string("AT+CMGF=0;+CPMS=\"") + zt::qnv::SMS::SmsMemoryStr(store) + "\";+CMGL=4";
      break;
    }
    case 5: {
      zt::qnv::SMS::SmsMemory store = zt::qnv::SMS::SMS_MEMORY_NONE;
      unsigned index = 0;
      if (sms_rx_.GetNextDelete(store, index))
        command_ = std::string("AT+CPMS=\"") + zt::qnv::SMS::SmsMemoryStr(store) + "\";+CMGD=" + std::to_string(index);
      else
        command_ = "AT";
      break;
    }
    case 6:
      if (!sms_tx_.has_message()) {
        command_ = "AT";
      } else if (poll_step_ == 0) {
        command_ = "AT+CMGF=0";
      } else if (poll_step_ == 1) {
        command_ = "AT+CSCA?";
      } else if (poll_step_ == 2) {
        command_ = "AT+CMGS=" + std::to_string(sms_tx_.length());
      }
      break;
    case 9:
      if (!requested_.empty()) {
        command_ = requested_;
        // Emptied once taken so that the command runs once. flight_id_ remembers whose command it
        // is, in case another caller is waiting by the time it ends.
        requested_.clear();
        flight_id_ = waiting_id_;
      }
      break;
  }
}

// Runs when a command has ended and decides what the port does next. It settles the finished
// state, lets pending message work interrupt, advances within the state or on to the next, and
// then either prepares a command (port state 4) or goes idle (port state 3). The reason affects a
// requested command's result, the end of a send and the length of the idle wait.
void at_parser::select_next_poll_state(int reason) {
  // Readers that switch to another state set the step to -1, and this increment turns that into
  // step 0, the new state's first command.
  ++poll_step_;
  if (poll_state_ == 0) ++status_index_;
  bool ends = false;
  bool restart = false;
  if (poll_state_ == 9) {
    int r = reason == poll_ok ? 1 : reason == poll_error ? 2 : reason == poll_timeout ? 3 : 2;
    // The result is delivered only if the caller that issued the command is still the one waiting.
    if (flight_id_ != 0 && flight_id_ == waiting_id_) result_ = r;
    flight_id_ = 0;
  } else if (poll_state_ >= 1 && poll_state_ <= 8 && port_state_ == 3 && !requested_.empty()) {
    // A request that arrives during the idle wait drops the planned state. Step 0 then lets the
    // takeover further down switch to state 9.
    poll_state_ = 0;
    poll_step_ = 0;
    status_index_ = 0;
    restart = true;
  }
  // A listing pass ends after one listing of each store; a listing that
  // ended without its "OK" ends with it.
  if (!restart && poll_state_ == 4 && poll_step_ > 1) {
    sms_rx_.ListingAbandoned();
    sms_rx_.PollingCycleEnded();
  }
  bool sms_work = false;
  if (!restart && (poll_state_ == 1 || poll_state_ == 4)) {
    // Deletions go first, then sending, then listing. This is checked only after a command of
    // state 1 or 4, so a PIN entry, a band change or a send already under way is not interrupted.
    int next = sms_rx_.DeletePending() ? 5 : sms_ready_to_send() ? 6 : sms_rx_.NotificationsWaiting() ? 4 : -1;
    if (next >= 0) {
      poll_state_ = next;
      poll_step_ = 0;
      sms_work = true;
    }
  }
  if (!restart && !sms_work) {
    switch (poll_state_) {
      case 2:
        // On arrival from status_process_pin the step is 0 and the phase is already pin_query, so
        // the phase advances only after a PIN command has ended.
        if (poll_step_ > 0) pin_phase_ = next_pin_phase();
        if (pin_phase_ == pin_done) ends = true;
        break;
      case 3:
        if (poll_step_ > 1) ends = true;
        break;
      case 4:
        if (poll_step_ > 1) {
          // A finished listing goes straight into a new status cycle without an idle wait.
          poll_state_ = 0;
          poll_step_ = 0;
          status_index_ = 0;
        }
        break;
      case 5:
        if (!sms_rx_.DeletePending()) {
          poll_state_ = sms_ready_to_send() ? 6 : 4;
          poll_step_ = 0;
        }
        break;
      case 6:
        // The send ends with the final result after the body, a time-out,
        // or when there was nothing to send.
        if (poll_step_ > 3 || reason == poll_timeout || !sms_tx_.has_message()) {
          if (module_type_ == 10) manager_.WorkAroundATParserBeingUnresponsive(false);
          poll_state_ = sms_ready_to_send() ? 6 : 4;
          poll_step_ = 0;
        }
        break;
      case 9:
        poll_state_ = 0;
        poll_step_ = 0;
        status_index_ = 0;
        break;
    }
    if (!ends && poll_state_ == 0) {
      if (status_index_ >= 2) status_index_ = 0;
      if (poll_step_ >= 2) {
        poll_state_ = 1;
        info_index_ = 0;
        poll_step_ = 0;
      }
    }
    if (!ends && poll_state_ == 1) {
      // An item still unknown after its command ends the cycle, so a SIM that is not ready keeps
      // the later items from being asked. Otherwise the loop below skips to the next unknown item,
      // or to 8, the closing PIN query.
      if (poll_step_ > 0 && (info_index_ >= 8 || !known_[info_index_])) {
        ends = true;
      } else {
        while (info_index_ < 8 && known_[info_index_]) ++info_index_;
        if (poll_step_ > 8) ends = true;
      }
    }
  }
  if (!ends && poll_state_ > 9) {
    poll_state_ = 0;
    poll_step_ = 0;
    status_index_ = 0;
  }
  if (ends) {
    poll_state_ = 0;
    poll_step_ = 0;
    status_index_ = 0;
  } else if (poll_step_ == 0 && manager_.port_blocked()) {
    // The port is given up only at step 0, so a sequence of several commands is not cut in two.
    shutdown_port();
    return;
  }
  if (!ends) {
    port_state_ = 4;
    write_offset_ = 0;
    arm(5000);
    // A request likewise takes over only at the start of a state; otherwise it stays in requested_
    // until a later call.
    if (poll_step_ == 0 && !requested_.empty()) poll_state_ = 9;
    return;
  }
  if (!requested_.empty()) {
    poll_state_ = 9;
    port_state_ = 4;
    write_offset_ = 0;
    arm(5000);
    return;
  }
  ++cycle_counter_;
  // Every fourth cycle is followed by a message listing even without an indication. The lines
  // below make slow-changing items unknown again, so they are asked for anew; at cycle 24 all
  // three conditions hold.
  if (cycle_counter_ % 4 == 0) {
    poll_state_ = 4;
    poll_step_ = 0;
  }
  if (cycle_counter_ % 8 == 0) known_[pin] = known_[provider] = false;
  if (cycle_counter_ % 12 == 0) known_[config] = known_[bands] = known_[clock] = false;
  port_state_ = 3;
  int idle = reason == poll_ok ? 15000 : 5000;
  if (accelerated_) {
    if (zlb::os::uptime() - accelerated_since_ > 20)
      accelerated_ = false;
    else
      idle = 2000;
  }
  arm(idle);
}

// For "+CSQ: 17,99" the number stops at the comma, giving 17 and 2 * 17 - 113 = -79 dBm. A value
// of 99 escapes the upper limit and is stored as it is. The dBm figure keeps its former value when
// the reading is outside 0 to rssi_max.
void at_parser::status_process_rssi(std::string const& line) {
  size_t at = line.find("+CSQ:");
  if (at == std::string::npos) return;
  if (line.size() <= at + 6) return;
  char const* start = line.c_str() + at + 6;
  char* end = nullptr;
  long v = std::strtol(start, &end, 10);
  if (end == start) return;
  int value = static_cast<int>(v);
  data_->rssi = value;
  if (data_->rssi != 99 && data_->rssi >= data_->rssi_max) data_->rssi = data_->rssi_max;
  if (data_->rssi >= 0 && data_->rssi <= data_->rssi_max) data_->rssi_dbm = 2 * data_->rssi - 113;
  manager_.recheck_events();
  if (zt::qnv::log::enabled(zt::qnv::log::cellular) && std::abs(value - last_rssi_logged_) >= 3) {
    zt::qnv::log::writer << "AT " << label_ << ": RSSI: " << value << std::endl;
    last_rssi_logged_ = value;
  }
}

void at_parser::status_process_sw_version(std::string const& line) {
  if (line.empty() || line == "OK" || is_error_result(line)) return;
  // Module type 10 keeps only the text before the first space; without a space the whole line is
  // kept.
  data_->software_version = module_type_ == 10 ? line.substr(0, line.find(' ')) : line;
  known_[sw_version] = true;
}

void at_parser::status_process_imei(std::string const& line) {
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) return;
  size_t comma = line.find(',');
  // "123456,78" gives the number 123456 and the suffix 78. Without a comma the whole line is the
  // number and the old suffix stays.
  data_->imei = line.substr(0, comma);
  if (comma != std::string::npos) data_->imei_suffix = line.substr(comma + 1);
  known_[imei] = true;
}

// Turns the PIN query's reply into sim_state: 0 error, 1 ready, 2 PIN wanted but not entered, 3
// PIN about to be entered, 4 PUK, 5 PIN2, 6 PUK2. Only READY makes the item known, so in the other
// states the information cycle stops here or moves to PIN entry.
void at_parser::status_process_pin(std::string const& line) {
  if (line.find("ERROR") != std::string::npos) {
    data_->sim_state = 0;
    last_sim_state_logged_ = 0;
    if (line == "+CME ERROR: SIM not inserted") {
      // Three such replies in a row are only counted; the fourth marks the SIM as not working. Any
      // other error or a "+CPIN:" reply starts the count again.
      if (sim_not_inserted_ < 3)
        ++sim_not_inserted_;
      else
        manager_.GetCurrentSimManager().SetSimWorking(false);
    } else {
      sim_not_inserted_ = 0;
    }
    if (zt::qnv::log::enabled(zt::qnv::log::cellular) && line != last_sim_error_) {
      zt::qnv::log::writer << "AT " << label_ << ": SIM: " << shown(line) << std::endl;
      last_sim_error_ = line;
    }
    return;
  }
  if (line.find("+CPIN:") == std::string::npos) return;
  sim_not_inserted_ = 0;
  std::string rest = line.size() > 7 ? line.substr(7) : std::string();
  SimManager& sim = manager_.GetCurrentSimManager();
  if (rest.find("READY") != std::string::npos) {
    data_->sim_state = 1;
    known_[pin] = true;
    sim.SetSimWorking(true);
  } else if (rest.find("PIN2") != std::string::npos) {
    data_->sim_state = 5;
    sim.SetSimWorking(false);
  } else if (rest.find("PIN") != std::string::npos) {
    std::string configured = sim.pin();
    // Automatic entry needs a usable PIN that has not been refused and a setting that differs from
    // the last one dealt with. Without the last condition a wrong PIN could be entered again on
    // each cycle.
    if (sim.PinValidAndEnterOnRequest() && !sim.pin_refused() && pin_is_digits(configured) &&
        pin_setting(sim) != last_pin_entered_) {
      data_->sim_state = 3;
      // The command ending now moves the cycle on to the PIN's first step.
      poll_state_ = 2;
      poll_step_ = -1;
      pin_phase_ = pin_query;
      pin_attempts_ = -1;
    } else {
      data_->sim_state = 2;
      sim.SetSimWorking(false);
    }
  } else if (rest.find("PUK2") != std::string::npos) {
    data_->sim_state = 6;
    sim.SetSimWorking(false);
  } else if (rest.find("PUK") != std::string::npos) {
    data_->sim_state = 4;
    sim.SetSimWorking(false);
  }
  if (zt::qnv::log::enabled(zt::qnv::log::cellular) && data_->sim_state != last_sim_state_logged_) {
    zt::qnv::log::writer << "AT " << label_ << ": SIM: " << shown(rest) << " (" << data_->sim_state << ")" << std::endl;
    last_sim_state_logged_ = data_->sim_state;
    if (data_->sim_state != 0) last_sim_error_.clear();
  }
}

// Asks for the attempts left with the general command, then with the module's own if the count is
// still -1, and then enters the PIN or gives up. An unknown count allows the entry, and so does 2
// or more; 1 or 0 does not.
int at_parser::next_pin_phase() {
  switch (pin_phase_) {
    case pin_query:
      if (pin_attempts_ < 0) return pin_query_module;
      break;
    case pin_query_module:
      break;
    default:
      return pin_done;
  }
  // Where the module tells the attempts left, the last one is never spent:
  // the SIM would then want its PUK.
  if (pin_attempts_ < 0 || pin_attempts_ >= 2) return pin_enter;
  SimManager& sim = manager_.GetCurrentSimManager();
  if (pin_attempts_ != pin_attempts_logged_) {
    say("SIM " + std::to_string(sim.index() + 1) + ": PIN not entered, " + std::to_string(pin_attempts_) +
        (pin_attempts_ == 1 ? " attempt" : " attempts") + " left");
    pin_attempts_logged_ = pin_attempts_;
  }
  // Treated as already tried, so the next PIN query does not start over until the setting changes.
  last_pin_entered_ = pin_setting(sim);
  data_->sim_state = 2;
  sim.SetSimWorking(false);
  return pin_done;
}

// The replies of the PIN entry: the attempts left, then the entry's result.
void at_parser::status_process_pin_entry(std::string const& line) {
  if (pin_phase_ == pin_query || pin_phase_ == pin_query_module) {
    // "+CPINR: SIM PIN,<left>,<most>"; "_OERCN: <PIN left>, <PUK left>".
    char const* prefix = pin_phase_ == pin_query ? "+CPINR: SIM PIN," : "_OERCN:";
    if (line.compare(0, std::strlen(prefix), prefix) != 0) return;
    char const* start = line.c_str() + std::strlen(prefix);
    char* end = nullptr;
    long left = std::strtol(start, &end, 10);
    // Anything that is not a number from 0 to 99 leaves the count unknown.
    if (end != start && left >= 0 && left < 100) pin_attempts_ = static_cast<int>(left);
    return;
  }
  // Only a real refusal of the entry itself counts. An error to one of the two queries returned
  // above, and passing SIM errors leave the PIN usable.
  if (pin_phase_ != pin_enter || !is_error_result(line) || !pin_refusal(line)) return;
  SimManager& sim = manager_.GetCurrentSimManager();
  data_->sim_state = 2;
  sim.SetSimWorking(false);
  if (sim.MarkPinRefused()) manager_.sim_pin_refused(sim);
}

void at_parser::status_process_config(std::string const& line) {
  // This relies on process_line calling the reader before it handles the final result, so the item
  // is already known when the next state is selected.
  if (line == "OK") known_[config] = true;
}

void at_parser::status_process_imsi(std::string const& line) {
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) return;
  data_->imsi = line;
  known_[imsi] = true;
}

void at_parser::status_process_operator(std::string const& line) {
  size_t at = line.find("+COPS:");
  if (at == std::string::npos) return;
  std::string fields[4];
  int count = 0;
  unsigned pos = 7, next = 0;
  while (count < 4 && pos != zt::qnv::FIELD_NPOS) {
    next = zt::qnv::FIELD_NPOS;
    int length = zt::qnv::parse_comma_delim_string(line, pos, next);
    if (length < 0) break;
    fields[count++] = line.substr(pos, static_cast<size_t>(length));
    pos = next;
  }
  // The name is the third field and the access technology the fourth: a name followed by 2 gets "
  // UMTS" and one followed by 0 gets " GSM". With fewer than three fields no operator is selected
  // and the name is cleared.
  if (count >= 3) {
    data_->provider = fields[2];
    if (count >= 4) {
      if (fields[3] == "0") data_->provider += " GSM";
      if (fields[3] == "2") data_->provider += " UMTS";
    }
  } else {
    data_->provider.clear();
  }
  if (zt::qnv::log::enabled(zt::qnv::log::cellular) && data_->provider != last_provider_) {
    zt::qnv::log::writer << "AT " << label_ << ": network provider: "
                         << (data_->provider.empty() ? std::string("none") : shown(data_->provider)) << std::endl;
    last_provider_ = data_->provider;
  }
  // Known even without an operator, so a missing network does not end the information cycle at
  // this item.
  known_[provider] = true;
}

void at_parser::status_process_band_selection(std::string const& line) {
  if (line.find("ANY:") != std::string::npos) {
    // The "ANY:" line starts a fresh comparison, and each band line after it can only turn the
    // match off.
    bands_match_ = true;
    return;
  }
  if (line == "OK") {
    if (!bands_match_) {
      // The command ending now moves the cycle on to the band setting.
      poll_state_ = 3;
      poll_step_ = -1;
    }
    known_[bands] = true;
    return;
  }
  unsigned mask = manager_.band_mask();
  for (band const& b : band_table) {
    std::string key = std::string(b.name) + ":";
    if (line.find(key) == std::string::npos) continue;
    // The search for the on flag starts past the name, since the 1 in a name such as "U1900" would
    // otherwise read as switched on.
    size_t skip = key.size();
    bool on = line.size() > skip && line.find('1', skip) != std::string::npos;
    if (on != ((mask & b.bit) != 0)) bands_match_ = false;
  }
}

void at_parser::status_process_get_network_time(std::string const& line) {
  if (line.compare(0, 7, "+CCLK: ") != 0) return;
  // Set before the time is parsed, so a clock the network has not yet set does not stop the cycle;
  // it is asked for again after a later twelfth cycle.
  known_[clock] = true;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, zone = 0;
  int n = std::sscanf(line.c_str() + 7, "\"%d/%d/%d,%d:%d:%d%d\"", &year, &month, &day, &hour, &minute, &second,
                      &zone);
  if (n < 6) {
    ZT_ASSERT(false);
    return;
  }
  // The module's clock before the network set it reads as 1970 to 1984.
  if (year >= 70 && year <= 84) return;
  std::tm t{};
  // tm_year counts from 1900: 24 becomes 124 for 2024, 99 stays 99 for 1999, and a four-digit 2024
  // also becomes 124.
  if (year < 70)
    t.tm_year = year + 100;
  else if (year <= 99)
    t.tm_year = year;
  else if (year >= 1900)
    t.tm_year = year - 1900;
  else
    t.tm_year = year;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  time_t utc = timegm(&t);
  if (utc == static_cast<time_t>(-1)) return;
  // The zone is given in quarter hours, so +08 is passed on as 120 minutes.
  manager_.set_network_time(static_cast<long>(utc), n >= 7 ? zone * 15 : 2147483647);
}

}  // namespace zt::qnv::wls_3g
