// The modem emulators' commands on the module's message stores: +CPMS,
// +CMGL, +CMGR, +CMGD, and +CSCA/+CSAS passed to the module. Every line
// sent to the module is rebuilt from fields parsed and checked here, so a
// client's text never adds a command of its own. The module keeps one
// storage selection, so each store command selects the port's store first.
#include <cctype>
#include <memory>

#include "monitor/cellular/wls-3g-sms-driver.h"
#include "monitor/cellular/wls-3g-sms.h"
#include "zlb/log/report.h"
#include "zlb/serial/modem-emulator.h"

namespace zt::qnv::wls_3g::SMS {

namespace zm = zlb::serial::modem;
using zt::qnv::SMS::RxSMS;
using zt::qnv::SMS::RxSMSMap;
using zt::qnv::SMS::SmsMemory;
using zt::qnv::SMS::StatusOfMessageInMemory;

namespace {

enum forms : int { execute = 1, set = 2, read = 3, test = 4 };

std::string crlf(zm::command_context const& c) { return std::string{c.S3, c.S4}; }

// The module's answer after the line that holds the first "+CPMS:".
std::string after_selection(std::string const& response) {
  size_t at = response.find("+CPMS:");
  if (at == std::string::npos) return response;
  size_t end = response.find_first_of("\r\n", at);
  if (end == std::string::npos) return std::string();
  // Keep the line end that opens the next line.
  return response.substr(end);
}

// The fields of a parameter list, split at commas; a field may be quoted
// (without quotes or control characters inside). False for anything else.
bool split_fields(std::string const& text, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  for (;;) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::string field;
    if (i < text.size() && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) return false;
      field = text.substr(i + 1, close - i - 1);
      i = close + 1;
      while (i < text.size() && text[i] == ' ') ++i;
    } else {
      while (i < text.size() && text[i] != ',') field += text[i++];
      while (!field.empty() && field.back() == ' ') field.pop_back();
      if (field.find('"') != std::string::npos) return false;
    }
    for (unsigned char ch : field)
      if (ch < 0x20 || ch >= 0x7f || ch == ';') return false;
    out.push_back(field);
    if (i >= text.size()) return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

bool digits(std::string const& s, size_t most) {
  if (s.empty() || s.size() > most) return false;
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

std::string message_text(RxSMS const& m, WlsCommon::SMS::SmsCharacterSet set, zm::command_context const& c) {
  std::string text;
  WlsCommon::SMS::FilterText(m.GetText(), set, crlf(c).c_str(), text);
  return text;
}

}  // namespace

void Service::attach_ports(std::vector<emulator_port> const& ports) {
  WlsCommon::SMS::Service::attach_ports(ports);
  cpms_ = zlb::callbacks::make(&cpms_, *this, &Service::AtCommandCPMS);
  cmgl_ = zlb::callbacks::make(&cmgl_, *this, &Service::AtCommandCMGL);
  cmgr_ = zlb::callbacks::make(&cmgr_, *this, &Service::AtCommandCMGR);
  cmgd_ = zlb::callbacks::make(&cmgd_, *this, &Service::AtCommandDeleteSms);
  cutthrough_ = zlb::callbacks::make(&cutthrough_, *this, &Service::AtCommandCutthrough);
  for (emulator_port const& p : ports) {
    if (p.emulator == nullptr) continue;
    p.emulator->register_custom_command("+CMGL", &cmgl_);
    p.emulator->register_custom_command("+CMGR", &cmgr_);
    p.emulator->register_custom_command("+CMGD", &cmgd_);
    p.emulator->register_custom_command("+CSCA", &cutthrough_);
    p.emulator->register_custom_command("+CSAS", &cutthrough_);
    p.emulator->register_custom_command("+CPMS", &cpms_);
  }
}

bool Service::pass(std::string const& command, std::string& response) {
  return driver_->send_at_command(command, response) == ok;
}

int Service::AtCommandCutthrough(command_context& c) {
  if (port_settings(port_of(c)) == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  if (text.size() < 5) return zm::custom_error;
  std::string name = text.substr(0, 5);
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  std::string rest = text.substr(static_cast<size_t>(used));
  std::string command;
  switch (form) {
    case read:
    case test:
      if (!rest.empty()) return zm::custom_error;
      command = name + (form == read ? "?" : "=?");
      break;
    case execute:
      if (text.size() != 5 || name != "+CSAS") return zm::custom_error;
      command = name;
      break;
    case set: {
      std::vector<std::string> fields;
      if (!split_fields(rest, fields)) return zm::custom_error;
      if (name == "+CSAS") {
        if (fields.size() != 1 || !digits(fields[0], 3)) return zm::custom_error;
        command = name + "=" + fields[0];
        break;
      }
      // A centre: an optional "+" and digits, and optionally its type.
      size_t first_quote = rest.find_first_not_of(' ');
      if (fields.empty() || fields.size() > 2 || first_quote == std::string::npos || rest[first_quote] != '"')
        return zm::custom_error;
      std::string const& number = fields[0];
      size_t first = !number.empty() && number[0] == '+' ? 1 : 0;
      if (!digits(number.substr(first), 20)) return zm::custom_error;
      command = name + "=\"" + number + "\"";
      if (fields.size() == 2) {
        if (!digits(fields[1], 3) || std::stoi(fields[1]) > 255) return zm::custom_error;
        command += "," + fields[1];
      }
      break;
    }
    default:
      return zm::custom_error;
  }
  if (!pass(command, c.response)) {
    c.response.clear();
    return zm::custom_error;
  }
  if (form == read || form == test) c.response += crlf(c);
  return c.length;
}

int Service::AtCommandCPMS(command_context& c) {
  WlsCommon::SMS::ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  std::string rest = text.substr(static_cast<size_t>(used));
  std::string store = zt::qnv::SMS::SmsMemoryStr(e->store);
  switch (form) {
    case read: {
      if (!rest.empty()) return zm::custom_error;
      std::string scratch;
      if (!pass("+CPMS=\"" + store + "\";+CPMS?", scratch)) return zm::custom_error;
      c.response += after_selection(scratch) + crlf(c);
      return c.length;
    }
    case test: {
      std::string list = "(\"SM\",\"ME\")";
      c.response = crlf(c) + "+CPMS: " + list + "," + list + "," + list + crlf(c);
      return used;
    }
    case set: {
      std::vector<std::string> names;
      if (!split_fields(rest, names) || names.empty() || names.size() > 3) return zm::custom_error;
      std::string command = "+CPMS=";
      for (size_t i = 0; i < names.size(); ++i) {
        if (zt::qnv::SMS::ConvertSmsMemory(names[i]) == zt::qnv::SMS::SMS_MEMORY_NONE) return zm::custom_error;
        command += (i ? ",\"" : "\"") + names[i] + "\"";
      }
      if (!pass(command, c.response)) {
        c.response.clear();
        return zm::custom_error;
      }
      e->store = zt::qnv::SMS::ConvertSmsMemory(names[0]);
      return c.length;
    }
    default:
      return zm::custom_error;
  }
}

int Service::AtCommandCMGL(command_context& c) {
  WlsCommon::SMS::ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  if (form == test) {
    c.response = crlf(c) + "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")" + crlf(c);
    return used;
  }
  if (form != set) return zm::custom_error;
  std::vector<std::string> fields;
  StatusOfMessageInMemory status;
  if (!split_fields(text.substr(static_cast<size_t>(used)), fields) || fields.size() != 1 ||
      !zt::qnv::SMS::ConvertStatusOfMessageInMemory(fields[0], status))
    return zm::custom_error;
  if (status == zt::qnv::SMS::STO_UNSENT || status == zt::qnv::SMS::STO_SENT) return c.length;
  SmsReceive& rx = driver_->sms_receive();
  std::unique_ptr<RxSMSMap> map(rx.GetRxSmsMap(e->store));
  if (!map) return zm::custom_error;
  for (auto const& [index, m] : map->messages()) {
    if (!ZT_ASSERT(m != nullptr)) continue;
    bool was_read = m->HasBeenRead();
    bool take = status == zt::qnv::SMS::ALL_MESSAGES || (status == zt::qnv::SMS::REC_UNREAD && !was_read) ||
                (status == zt::qnv::SMS::REC_READ && was_read);
    if (!take) continue;
    c.response += crlf(c) + "+CMGL: " + std::to_string(index) + ",\"" +
                  zt::qnv::SMS::StatusOfMessageInMemoryStr(was_read ? zt::qnv::SMS::REC_READ : zt::qnv::SMS::REC_UNREAD) +
                  "\",\"" + WlsCommon::SMS::SafeSender(m->GetAddress()) + "\",,\"" +
                  WlsCommon::SMS::SafeSender(m->GetTimeStamp()) + "\"" + crlf(c) + message_text(*m, e->charset, c);
    if (m->MarkAsRead()) rx.mark_changed();
  }
  return c.length;
}

int Service::AtCommandCMGR(command_context& c) {
  WlsCommon::SMS::ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  if (form == test) {
    c.response = crlf(c);
    return used;
  }
  if (form != set) return zm::custom_error;
  std::vector<std::string> fields;
  if (!split_fields(text.substr(static_cast<size_t>(used)), fields) || fields.size() != 1 || !digits(fields[0], 5))
    return zm::custom_error;
  SmsReceive& rx = driver_->sms_receive();
  if (!rx.usable()) return zm::custom_error;
  RxSMS* m = rx.GetRxSmsMessage(e->store, static_cast<unsigned>(std::stoi(fields[0])));
  if (m == nullptr) return c.length;
  c.response += crlf(c) + "+CMGR: \"" +
                zt::qnv::SMS::StatusOfMessageInMemoryStr(m->HasBeenRead() ? zt::qnv::SMS::REC_READ
                                                                          : zt::qnv::SMS::REC_UNREAD) +
                "\",\"" + WlsCommon::SMS::SafeSender(m->GetAddress()) + "\",,\"" +
                WlsCommon::SMS::SafeSender(m->GetTimeStamp()) + "\"" + crlf(c) + message_text(*m, e->charset, c);
  if (m->MarkAsRead()) rx.mark_changed();
  m->DecrementReferenceCount();
  return c.length;
}

int Service::AtCommandDeleteSms(command_context& c) {
  WlsCommon::SMS::ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  if (form == test) {
    c.response = crlf(c) + "+CMGD: (),(0-4)" + crlf(c);
    return used;
  }
  if (form != set) return zm::custom_error;
  std::vector<std::string> fields;
  if (!split_fields(text.substr(static_cast<size_t>(used)), fields) || fields.empty() || fields.size() > 2 ||
      !digits(fields[0], 5))
    return zm::custom_error;
  int flag = 0;
  std::string command = "+CPMS=\"" + std::string(zt::qnv::SMS::SmsMemoryStr(e->store)) + "\";+CMGD=" + fields[0];
  if (fields.size() == 2) {
    if (!digits(fields[1], 1) || (flag = std::stoi(fields[1])) > 4) return zm::custom_error;
    command += "," + fields[1];
  }
  std::string scratch;
  if (!pass(command, scratch)) return zm::custom_error;
  c.response += after_selection(scratch);
  SmsReceive& rx = driver_->sms_receive();
  if (flag == 0)
    rx.ClearRxSms(e->store, static_cast<unsigned>(std::stoi(fields[0])));
  else
    rx.ClearAllRxSms(e->store);
  return c.length;
}

}  // namespace zt::qnv::wls_3g::SMS
