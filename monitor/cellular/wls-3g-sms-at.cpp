// The modem emulators' commands on the module's message stores: +CPMS,
// +CMGL, +CMGR, +CMGD, and +CSCA/+CSAS passed to the module. Every line
// sent to the module is rebuilt from fields parsed and checked here, so a
// client's text never adds a command of its own. The module keeps one
// storage selection, so each store command selects the port's store first.
#include <cctype>
#include <memory>

#include "monitor/cellular/wls-3g-sms-driver.h"
#include "monitor/cellular/wls-3g-sms.h"
#include "zlb/async/core.h"
#include "zlb/log/report.h"
#include "zlb/serial/modem-emulator.h"

namespace zt::qnv::wls_3g::SMS {

namespace zm = zlb::serial::modem;
using zt::qnv::SMS::RxSMS;
using zt::qnv::SMS::RxSMSMap;
using zt::qnv::SMS::SmsMemory;
using zt::qnv::SMS::StatusOfMessageInMemory;

namespace {

// The results of AtParseCommand on which the handlers below branch.
enum forms : int { execute = 1, set = 2, read = 3, test = 4 };

std::string crlf(zm::command_context const& c) { return std::string{c.S3, c.S4}; }

// The module's answer after the line that holds the first "+CPMS:".
std::string after_selection(std::string const& response) {
  // Used where a store selection was put in front of the real command. For an answer of a +CPMS:
  // line followed by a second one, the first line is cut and the text from its line end onwards is
  // kept. An answer without +CPMS: comes back whole, and one that stops within that line gives an
  // empty string.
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
  // The list "SM", ME gives the two fields SM and ME, with quotes and outer blanks removed. Empty
  // text gives one empty field, not none, so callers must check the content of a field and not
  // just the count.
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
      // A quote is accepted only as the first character of a field; one found later means the text
      // is malformed.
      if (field.find('"') != std::string::npos) return false;
    }
    // A semicolon would start another command on the line sent to the module, and a control
    // character could end that line early. Quoted fields get the same check.
    for (unsigned char ch : field)
      if (ch < 0x20 || ch >= 0x7f || ch == ';') return false;
    out.push_back(field);
    // A comma at the very end still leads to one more pass, so the text 1, gives the fields 1 and
    // an empty one.
    if (i >= text.size()) return true;
    // After a closing quote and blanks only a comma may follow, so "SM"x is refused.
    if (text[i] != ',') return false;
    ++i;
  }
}

// The length limit also protects the std::stoi calls made on accepted fields: five digits give at
// most 99999, which fits an int.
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
  // Null emulators are kept in the list, so a port number remains a valid position in it and in
  // waiting_.
  for (emulator_port const& p : ports) emulators_of_ports_.push_back(p.emulator);
  // Zero means that the port has no request under way; any other value is the serial of the
  // request it waits for.
  waiting_.assign(ports.size(), 0);
  cpms_ = zlb::callbacks::make(&cpms_, *this, &Service::AtCommandCPMS);
  cmgl_ = zlb::callbacks::make(&cmgl_, *this, &Service::AtCommandCMGL);
  cmgr_ = zlb::callbacks::make(&cmgr_, *this, &Service::AtCommandCMGR);
  cmgd_ = zlb::callbacks::make(&cmgd_, *this, &Service::AtCommandDeleteSms);
  cutthrough_ = zlb::callbacks::make(&cutthrough_, *this, &Service::AtCommandCutthrough);
  // Registration hands out the addresses of the callbacks made above, so those must be set first.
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

// Until this has run, request works synchronously on the caller's thread. A second call, or one
// after stop_requests, does nothing. loop_ is set before the thread starts because the worker uses
// it.
void Service::set_serial_loop(zlb::async::core& loop) {
  std::lock_guard<std::mutex> g(requests_lock_);
  if (loop_ != nullptr || stopping_) return;
  loop_ = &loop;
  worker_ = std::thread([this] { requests(); });
}

void Service::stop_requests() {
  {
    std::lock_guard<std::mutex> g(requests_lock_);
    // Set under the lock so that the worker cannot test its wait condition, miss the change and
    // then sleep through the notification.
    stopping_ = true;
    queue_.clear();
  }
  requests_wake_.notify_all();
  // The join is outside the lock because the worker must take requests_lock_ again before it can
  // see stopping_. A command already with the module has to finish or time out first, so this call
  // can block that long.
  if (worker_.joinable()) worker_.join();
}

// Tells a handler whether to go on. It returns 1 when the port is idle and the command should be
// carried out; any other value, 0 for a cancel or custom_pending while an answer is due, is what
// the handler must return as it is.
int Service::waiting(command_context& c, int port) {
  std::lock_guard<std::mutex> g(requests_lock_);
  if (port < 0 || static_cast<size_t>(port) >= waiting_.size() || waiting_[static_cast<size_t>(port)] == 0)
    return c.cancel ? 0 : 1;
  if (c.cancel) {
    // The port goes on without the answer, which is dropped when it comes.
    waiting_[static_cast<size_t>(port)] = 0;
    return 0;
  }
  // Typed while the module answers: ignored.
  return zm::custom_pending;
}

// Handlers call this after waiting returned 1, as a port has room for one serial. Without a loop
// the command runs here and its result is added to c.response. With one it is queued, and the
// worker delivers the result through complete_custom_command. In the queued case done runs on the
// worker thread after this call has returned, so it must not refer to c.
int Service::request(command_context& c, int port, zm::command_handler* handler, std::string const& command,
                     finish done) {
  if (loop_ == nullptr) {
    std::string answer, response;
    if (!pass(command, answer) || !done(answer, response)) return zm::custom_error;
    c.response += response;
    return c.length;
  }
  std::lock_guard<std::mutex> g(requests_lock_);
  if (stopping_ || static_cast<size_t>(port) >= waiting_.size()) return zm::custom_error;
  // Zero is skipped when the counter wraps, since in waiting_ it means that nothing is awaited.
  if (++serial_ == 0) ++serial_;
  waiting_[static_cast<size_t>(port)] = serial_;
  queue_.push_back({port, serial_, handler, command, std::move(done)});
  requests_wake_.notify_one();
  return zm::custom_pending;
}

// Carries out the queued commands one at a time in order of arrival, for all ports. requests_lock_
// is held at the top of each pass, as the wait needs it.
void Service::requests() {
  std::unique_lock<std::mutex> l(requests_lock_);
  for (;;) {
    requests_wake_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    pending_request r = std::move(queue_.front());
    queue_.pop_front();
    // The module can take long to answer. With the lock released, waiting can meanwhile handle
    // typed text or a cancel, and request can queue commands for other ports.
    l.unlock();
    // The driver's own time-out bounds this wait.
    std::string answer, response;
    bool passed = pass(r.command, answer);
    // Taken before requests_lock_ and held while done and the emulator are called. Keep this order
    // of the two locks wherever both are needed.
    zlb::async::core::guard g(*loop_);
    l.lock();
    size_t port = static_cast<size_t>(r.port);
    // An answer counts only if the port still waits for this very request. If request 7 was
    // cancelled and request 8 follows on the same port, waiting_ holds 8 and the answer to 7 is
    // dropped.
    if (stopping_ || waiting_[port] != r.serial) continue;
    waiting_[port] = 0;
    // done is not called when the module refused the command; the emulator then gets an empty text
    // and custom_error.
    bool ok = passed && r.done(answer, response);
    if (zm::emulator* em = emulators_of_ports_[port])
      em->complete_custom_command(r.handler, ok ? response : std::string(), ok ? 0 : zm::custom_error);
  }
}

// Serves both +CSCA and +CSAS, whose names are five characters long, hence the fixed length of 5.
// The text after the name is taken apart and the command put together anew from the accepted
// pieces.
int Service::AtCommandCutthrough(command_context& c) {
  int port = port_of(c);
  if (port_settings(port) == nullptr) return zm::custom_error;
  if (int w = waiting(c, port); w != 1) return w;
  std::string text(c.text, static_cast<size_t>(c.length));
  if (text.size() < 5) return zm::custom_error;
  std::string name = text.substr(0, 5);
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  // used is the number of characters that AtParseCommand took for the name and its form, so the
  // parameters start there.
  std::string rest = text.substr(static_cast<size_t>(used));
  std::string command;
  switch (form) {
    case read:
    case test:
      if (!rest.empty()) return zm::custom_error;
      command = name + (form == read ? "?" : "=?");
      break;
    case execute:
      // Of the two commands, +CSAS alone may be given without parameters.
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
      // split_fields removes the quotes, so whether the number was quoted has to be seen from the
      // raw text.
      if (fields.empty() || fields.size() > 2 || first_quote == std::string::npos || rest[first_quote] != '"')
        return zm::custom_error;
      std::string const& number = fields[0];
      // For "+1234567",145 the plus sign is set aside, the digits are checked, and the line
      // becomes +CSCA="+1234567",145. A plus sign without digits fails, because digits refuses an
      // empty string.
      size_t first = !number.empty() && number[0] == '+' ? 1 : 0;
      if (!digits(number.substr(first), 20)) return zm::custom_error;
      command = name + "=\"" + number + "\"";
      if (fields.size() == 2) {
        // Three digits could reach 999, while the type of an address is a single octet.
        if (!digits(fields[1], 3) || std::stoi(fields[1]) > 255) return zm::custom_error;
        command += "," + fields[1];
      }
      break;
    }
    default:
      return zm::custom_error;
  }
  std::string end = form == read || form == test ? crlf(c) : std::string();
  // The line end is copied into the lambda, which may run when c no longer exists.
  return request(c, port, &cutthrough_, command, [end](std::string const& answer, std::string& response) {
    response = answer + end;
    return true;
  });
}

// The port's own store is kept in its settings, apart from the module's single selection. A read
// therefore selects that store first, a test is answered here without the module, and a set
// changes both.
int Service::AtCommandCPMS(command_context& c) {
  int port = port_of(c);
  WlsCommon::SMS::ModemEmulator* e = port_settings(port);
  if (e == nullptr) return zm::custom_error;
  if (int w = waiting(c, port); w != 1) return w;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  std::string rest = text.substr(static_cast<size_t>(used));
  std::string store = zt::qnv::SMS::SmsMemoryStr(e->store());
  switch (form) {
    case read: {
      if (!rest.empty()) return zm::custom_error;
      std::string end = crlf(c);
      return request(c, port, &cpms_, "+CPMS=\"" + store + "\";+CPMS?",
                     [end](std::string const& answer, std::string& response) {
                       // The answer holds two +CPMS: lines, one from the selection and one from
                       // the query. The client asked only for the second.
                       response = after_selection(answer) + end;
                       return true;
                     });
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
        // Every name must be a known store before anything is sent. The names SM and ME then give
        // +CPMS="SM","ME".
        if (zt::qnv::SMS::ConvertSmsMemory(names[i]) == zt::qnv::SMS::SMS_MEMORY_NONE) return zm::custom_error;
        command += (i ? ",\"" : "\"") + names[i] + "\"";
      }
      // Of up to three stores the port remembers the first, the one that its later list, read and
      // delete commands work on.
      SmsMemory chosen = zt::qnv::SMS::ConvertSmsMemory(names[0]);
      return request(c, port, &cpms_, command, [e, chosen](std::string const& answer, std::string& response) {
        response = answer;
        // Done here so that the port keeps its old store if the module refuses the new one. The
        // settings behind e must live as long as the request can be pending.
        e->set_store(chosen);
        return true;
      });
    }
    default:
      return zm::custom_error;
  }
}

// Answered from the messages remembered by SmsReceive, with no command to the module, so there is
// no request to wait for.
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
  // Only received messages are remembered, so a list of stored outgoing ones is empty but
  // successful.
  if (status == zt::qnv::SMS::STO_UNSENT || status == zt::qnv::SMS::STO_SENT) return c.length;
  SmsReceive& rx = driver_->sms_receive();
  std::unique_ptr<RxSMSMap> map(rx.GetRxSmsMap(e->store()));
  // There is no map until the first listings have got far enough; the client then gets an error
  // and not an empty list that looks complete.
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
                  WlsCommon::SMS::SafeSender(m->GetTimeStamp()) + "\"" + crlf(c) + message_text(*m, e->charset(), c);
    // Marked after the line was built, so a new message appears as unread in this answer and as
    // read in the next.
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
  // Checked apart from the lookup because both cases give a null message: before the listings are
  // usable the answer is an error, while an empty place later on is a success without text.
  if (!rx.usable()) return zm::custom_error;
  RxSMS* m = rx.GetRxSmsMessage(e->store(), static_cast<unsigned>(std::stoi(fields[0])));
  if (m == nullptr) return c.length;
  c.response += crlf(c) + "+CMGR: \"" +
                zt::qnv::SMS::StatusOfMessageInMemoryStr(m->HasBeenRead() ? zt::qnv::SMS::REC_READ
                                                                          : zt::qnv::SMS::REC_UNREAD) +
                "\",\"" + WlsCommon::SMS::SafeSender(m->GetAddress()) + "\",,\"" +
                WlsCommon::SMS::SafeSender(m->GetTimeStamp()) + "\"" + crlf(c) + message_text(*m, e->charset(), c);
  if (m->MarkAsRead()) rx.mark_changed();
  // Gives back the reference that GetRxSmsMessage took. m must not be used after this, as the
  // message may have been removed from the list meanwhile.
  m->DecrementReferenceCount();
  return c.length;
}

// The module deletes first, and the remembered copy is dropped only once it has agreed, so a
// refused deletion leaves both sides as they were.
int Service::AtCommandDeleteSms(command_context& c) {
  int port = port_of(c);
  WlsCommon::SMS::ModemEmulator* e = port_settings(port);
  if (e == nullptr) return zm::custom_error;
  if (int w = waiting(c, port); w != 1) return w;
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
  // Selection and deletion go out as one line, so no other command can change the module's store
  // between them. For index 12 in SM the line is +CPMS="SM";+CMGD=12.
  std::string command = "+CPMS=\"" + std::string(zt::qnv::SMS::SmsMemoryStr(e->store())) + "\";+CMGD=" + fields[0];
  if (fields.size() == 2) {
    if (!digits(fields[1], 1) || (flag = std::stoi(fields[1])) > 4) return zm::custom_error;
    command += "," + fields[1];
  }
  SmsMemory store = e->store();
  unsigned index = static_cast<unsigned>(std::stoi(fields[0]));
  SmsReceive& rx = driver_->sms_receive();
  return request(c, port, &cmgd_, command,
                 [&rx, store, index, flag](std::string const& answer, std::string& response) {
                   response = after_selection(answer);
                   // Flags 1 to 4 drop the whole store from memory. A message that the module kept
                   // is entered again as a new one at the next listing.
                   if (flag == 0)
                     rx.ClearRxSms(store, index);
                   else
                     rx.ClearAllRxSms(store);
                   return true;
                 });
}

}  // namespace zt::qnv::wls_3g::SMS
