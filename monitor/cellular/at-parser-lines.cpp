// Every line the module sends after initialisation: unsolicited results
// first (new SMS, calls, temperature, registration, status reports), then
// the reply readers of the poll state, then the final result that ends the
// command in flight.
#include <iostream>

#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/at-secrets.h"
#include "monitor/cellular/csv-parser.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/utils.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

namespace {

bool is_error_result(std::string const& line) {
  return line == "ERROR" || line.find("+CME ERROR:") != std::string::npos ||
         line.find("+CMS ERROR:") != std::string::npos;
}

}  // namespace

// Order matters here. The echo is matched once against command_, and no final result counts before
// it has been seen. Unsolicited lines return early, so they reach neither the poll readers nor
// collected_. The readers run before the final-result checks because some act on "OK" or set
// poll_state_ and poll_step_, which select_next_poll_state then picks up.
void at_parser::process_line(std::string& line) {
  if (zt::qnv::log::enabled(zt::qnv::log::cellular_at))
    zt::qnv::log::writer << "AT " << label_ << ": R: " << shown(masked_secrets(line)) << std::endl;
  if (!echo_seen_ && line == command_) {
    echo_seen_ = true;
    return;
  }
  // The line after "+CDS:" is a bare PDU with no prefix, so it must be taken before anything tries
  // to recognise it.
  if (cds_pending_ != 0) {
    if (cds_pending_ == 1)
      process_notification_cds_line(line);
    else
      ZT_ASSERT(false);
    cds_pending_ = 0;
    return;
  }
  if (line.find("+CMTI:") != std::string::npos) {
    process_notification_cmti(line);
    return;
  }
  if (line.find("+CRING:") != std::string::npos || line.find("+CLIP:") != std::string::npos) {
    manager_.incoming_call_notify(line);
    return;
  }
  if ((module_type_ == 5 || module_type_ == 7 || module_type_ == 10) && line.find("_OPATEMP") != std::string::npos) {
    status_process_temp(line);
    return;
  }
  // Registration lines are consumed here whether they were asked for or not, so poll state 0 below
  // only needs a reader for signal strength.
  if (status_process_registration(line)) return;
  if (line.find("+CDS:") != std::string::npos) {
    process_notification_cds(line);
    return;
  }
  switch (poll_state_) {
    case 0:
      if (status_index_ == 0) status_process_rssi(line);
      break;
    case 1:
      switch (info_index_) {
        case 0:
          status_process_sw_version(line);
          break;
        case 1:
          status_process_imei(line);
          break;
        case 2:
        case 8:
          status_process_pin(line);
          break;
        case 3:
          status_process_config(line);
          break;
        case 4:
          status_process_imsi(line);
          break;
        case 5:
          status_process_operator(line);
          break;
        case 6:
          status_process_band_selection(line);
          break;
        case 7:
          status_process_get_network_time(line);
          break;
      }
      break;
    case 2:
      status_process_pin_entry(line);
      break;
    case 4:
      sms_listing_line(line);
      break;
    case 6:
      sms_sending_line(line);
      break;
  }
  if (echo_seen_ && line == "OK") {
    failures_ = 0;
    select_next_poll_state(poll_ok);
    return;
  }
  // An error result still shows that the module answers, so it clears the failure count just as
  // "OK" does.
  if (echo_seen_ && is_error_result(line)) {
    failures_ = 0;
    select_next_poll_state(poll_error);
    return;
  }
  // Only state 9, a command requested from elsewhere, keeps its reply. Each line is preceded by CR
  // LF, and the final result is not included.
  if (poll_state_ == 9) {
    collected_ += "\r\n";
    collected_ += line;
  }
}

// Queues the message for a later listing. An unrecognised storage is passed as 0 and an unreadable
// index as -1, so the indication is not lost.
void at_parser::process_notification_cmti(std::string const& line) {
  int memory = 0, index = -1;
  unsigned pos = 7, next = zt::qnv::FIELD_NPOS;
  int length = zt::qnv::parse_comma_delim_string(line, pos, next);
  if (length >= 0) {
    std::string storage = line.substr(pos, static_cast<size_t>(length)).substr(0, 2);
    memory = storage == "SM" ? 1 : storage == "ME" ? 2 : 0;
    pos = next;
    int value = 0;
    unsigned after = zt::qnv::FIELD_NPOS;
    if (pos != zt::qnv::FIELD_NPOS && zt::qnv::parse_comma_delim_integer(line, pos, after, value)) index = value;
  }
  sms_rx_.NotificationPush(static_cast<zt::qnv::SMS::SmsMemory>(memory), index);
  // State 3 is the idle wait between cycles. The next command is chosen at once, and 10 ms
  // replaces the longer timer set by the selection, so the new message need not wait out the idle
  // time.
  if (port_state_ == 3) {
    select_next_poll_state(poll_ok);
    arm(10);
  }
}

void at_parser::process_notification_cds(std::string const& line) {
  (void)line;
  cds_pending_ = 1;
}

void at_parser::process_notification_cds_line(std::string const& line) {
  manager_.forward_cds(static_cast<int>(line.size()), line);
}

bool at_parser::status_process_registration(std::string const& line) {
  if (line.compare(0, 7, "+CREG: ") == 0) return read_registration(line, true);
  if (line.compare(0, 8, "+CGREG: ") == 0) return read_registration(line, false);
  return false;
}

// Handles both the query reply and the unsolicited report, which differ only in their number of
// fields. "+CREG: 5" has one field and is a report with status 5; "+CREG: 2,5" has two, so the 2
// is skipped as the mode. It returns true even when parsing fails, which keeps the line from the
// poll readers.
bool at_parser::read_registration(std::string const& line, bool circuit) {
  unsigned start = circuit ? 7 : 8;
  int count = 0;
  {
    zt::qnv::CommaParser::Parser counter(line, start, false);
    while (count < 10 && zt::qnv::CommaParser::SkipNext(counter)) ++count;
  }
  bool report = circuit ? (count == 1 || count == 3) : (count == 1 || count == 3 || count == 5);
  zt::qnv::CommaParser::Parser p(line, start, false);
  int mode = 0, value = -1;
  std::string location, cell;
  bool good = true;
  if (!report) good = zt::qnv::CommaParser::GetNext(p, mode);
  good = good && zt::qnv::CommaParser::GetNext(p, value);
  good = good && zt::qnv::CommaParser::GetNextOptional(p, location) && zt::qnv::CommaParser::GetNextOptional(p, cell);
  RegistrationStatus status = not_registered;
  if (!good || !ConvertRegistrationStatus(value, status)) {
    std::cout << "AT " << label_ << ": problem parsing " << (circuit ? "CREG:" : "CGREG:")
              << (report ? " notification" : "") << std::endl;
    status = not_registered;
    location.clear();
    cell.clear();
  }
  NetworkRegistration& r = data_->registration;
  // Must be compared before the setters below overwrite the stored status.
  bool status_changed = (circuit ? r.circuit_status : r.packet_status) != status;
  bool changed = circuit ? r.SetCircuitModeService(label_, status, location, cell)
                         : r.SetPacketService(label_, status, location, cell);
  if (status_changed) {
    manager_.recheck_events();
    option_reg_handler();
  }
  // Item 5 is the operator name. Forgetting it makes the next pass through the module information
  // ask for it again.
  if (changed) known_[5] = false;
  return true;
}

// Counts short losses of registration: one is recorded when service is back within 2 of the last
// unregistered status on the uptime clock. Five of them within 179 rotate the SIM; for example,
// entries at 100, 130, 160, 190 and 270 span 170 and trigger it. A zero in the oldest slot means
// fewer than five are recorded.
void at_parser::option_reg_handler() {
  if (!reg_watch_) return;
  NetworkRegistration const& r = data_->registration;
  unsigned long now = zlb::os::uptime();
  if (!r.circuit_registered && !r.packet_registered) {
    last_unregistered_ = now;
    return;
  }
  if (now - last_unregistered_ > 2) return;
  for (int i = 0; i < 4; ++i) dropouts_[i] = dropouts_[i + 1];
  dropouts_[4] = now;
  if (dropouts_[0] != 0 && now - dropouts_[0] <= 179) {
    std::cout << "AT " << label_ << ": module registration dropout detected, restarting module." << std::endl;
    manager_.rotate_sim(true);
    arm(0);
    // Cleared so that another rotation needs five new dropouts.
    for (unsigned long& d : dropouts_) d = 0;
  }
}

void at_parser::status_process_temp(std::string& line) {
  zt::qnv::CommaParser::Parser p(line, 10, false);
  int value = 0;
  if (!zt::qnv::CommaParser::SkipNext(p) || !zt::qnv::CommaParser::GetNext(p, value)) return;
  if (value < 66) {
    if (last_temp_ > 74) std::cout << "AT " << label_ << ": module temperature normal." << std::endl;
    last_temp_ = value;
    return;
  }
  // Warns once per band of ten degrees. A reading of 83 falls in the band from 75, so last_temp_
  // becomes 84 and the next warning needs at least 85. Readings from 66 to 74 change nothing,
  // which keeps a value hovering near the limit from repeating the messages; only one below 66
  // resets the band.
  if (value >= 75 && value > last_temp_ && value <= 154) {
    int band_start = 75 + (value - 75) / 10 * 10;
    std::cout << "AT " << label_ << ": WARNING: module temperature high: " << value << std::endl;
    last_temp_ = band_start + 9;
  }
}

}  // namespace zt::qnv::wls_3g
