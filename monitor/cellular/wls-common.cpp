// The SMS service: settings and lists, triggers and their actions, the
// transmit queue and what becomes of a received SMS.
#include "monitor/cellular/wls-common.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/cellular/wls-3g-data.h"
#include "monitor/datastore.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "monitor/vpn/pptp-l2tp-manager.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::WlsCommon::SMS {

using wls_3g::shown;

namespace {

// Counts bytes, not characters, so a cut can fall inside a multi-byte UTF-8 character. Text of
// exactly n bytes comes back whole.
std::string cut(std::string const& text, size_t n) { return text.size() > n ? text.substr(0, n) : text; }

// A list entry's label: at most 30 characters are kept.
zlb::configs::field label_row(std::string& label) {
  // The 30 limit applies on reading only. The second function hands back the label as it stands,
  // so a longer one set elsewhere is written in full.
  return zlb::configs::other(
      'l', [&label](const char* v) { label = cut(v, 30); }, [&label] { return label; });
}

// The rows refer to the entry's own members, so one table serves both update and finalise. It must
// not outlive the entry; both callers use it up within a single call.
zlb::configs::field_table fields(access_entry& e) {
  using namespace zlb::configs;
  return {label_row(e.label), text('n', e.number), wrapped_number('a', e.access), flag('v', e.in_use)};
}

zlb::configs::field_table fields(distribution_entry& e) {
  using namespace zlb::configs;
  return {label_row(e.label), text('n', e.number), flag('e', e.enabled), flag('v', e.in_use)};
}

// The unit as the arena has it.
class arena_host : public host {
 public:
  explicit arena_host(zt::qnv::arena& a) : a_(a) {}
  // The limiter belongs to the datastore, not to the SMS service, so its state is not part of the
  // queue and is not covered by any lock here.
  rate_limit& sms_limiter() override { return a_.owner.get_datastore().sms_limiter; }
  std::string host_name() override { return a_.owner.get_datastore().get_hostname(); }
  bool temperature(std::string& text) override {
    datastore& d = a_.owner.get_datastore();
    // The valid flag is tested before the value is read. When it is off, text stays untouched and
    // the status SMS leaves out its "Temp:" part.
    if (!d.temp_valid.load()) return false;
    text = temp_to_string(d.temperature.load());
    return true;
  }
  void iface_status(std::string& text, bool vpn) override { a_.owner.iface_status_as_string(text, vpn, false); }
  void request_reboot() override { a_.owner.get_datastore().request_reboot(0); }
  void write_config() override { a_.owner.write_config(); }
  void inject_unsolicited(int port, std::list<std::string>& lines, bool keep) override {
    // A negative port means no port and is ignored. Without the test the cast would turn -1 into
    // the largest unsigned value.
    if (port >= 0) a_.serial.inject_unsolicited(static_cast<unsigned>(port), lines, keep);
  }
  void vpn_control(int control, std::string const& name) override { a_.owner.vpn_control(control, name.c_str()); }
  void send_email(std::string const& subject, std::string const& body) override {
    email::Email m;
    m.Subject(subject);
    m.Body(body);
    a_.email.SendEmailToDistributionList(m);
  }
  bool use_australia_sms_prefix() override { return a_.branding.use_australia_sms_prefix(); }

 private:
  zt::qnv::arena& a_;
};

}  // namespace

// --- lists

access_entry::access_entry(zlb::configs::agent& store, int index) : element(store, key(index), "") {}

void access_entry::update() { zlb::configs::read_fields(element, fields(*this)); }

void access_entry::finalise() { zlb::configs::write_fields(element, fields(*this)); }

// The in_use flag follows from the number alone: clearing the number retires the entry, whatever
// its label or access value. process_received_sms skips entries that are not in use.
bool access_entry::validate() {
  in_use = !number.empty();
  return number.empty();
}

distribution_entry::distribution_entry(zlb::configs::agent& store, int index) : element(store, key(index), "") {}

void distribution_entry::update() { zlb::configs::read_fields(element, fields(*this)); }

void distribution_entry::finalise() { zlb::configs::write_fields(element, fields(*this)); }

// Same rule as for the access list. The enabled flag is left alone, so a listed number can be
// switched off without being removed; a notification needs both flags set.
bool distribution_entry::validate() {
  in_use = !number.empty();
  return number.empty();
}

// --- triggers

trigger::trigger(zlb::configs::agent& store, char const* name, matches m, char const* default_keyword,
                 action_type action, bool locked)
    : enabled(true),
      mode(m),
      keyword(default_keyword),
      name_(name),
      locked_(locked),
      element_(store, std::string("wls-sms-trig-") + name, ""),
      action_(action) {}

// These rows refer to this trigger's members and serve both reading and writing.
zlb::configs::field_table trigger::fields() {
  using namespace zlb::configs;
  return {flag('e', enabled),
          other(
              'm', MODES,
              [this](const char* v) {
                // A locked trigger ignores the stored mode but still writes its own back. "vpnctl"
                // depends on this: its action cuts the keyword's length off the front of the text,
                // which is right only for a starts_with match.
                if (!locked_) mode = static_cast<matches>(read_wrapped_number(v));
              },
              [this] { return std::to_string(static_cast<int>(mode)); }),
          text('t', keyword)};
}

void trigger::update() {
  // A missing or empty record ends here, so the constructor's keyword, mode and enabled state
  // survive.
  if (element_.peek() == nullptr || element_.peek()[0] == '\0') return;
  // Cleared before reading so that an absent "e" counts as off instead of keeping the earlier
  // value. Mode and keyword get no such reset.
  enabled = false;
  zlb::configs::read_fields(element_, fields(), 't');
}

void trigger::finalise() { zlb::configs::write_fields(element_, fields()); }

// Comparison is case-sensitive and by bytes. With the keyword "Reboot" and mode equals, "Reboot"
// matches but "reboot" and "Reboot " do not. Sender and text go to the action by reference, so an
// action can change what triggers checked later will see.
bool trigger::check(std::string& sender, std::string& text) {
  if (!enabled) return false;
  bool hit = false;
  switch (mode) {
    case equals:
      hit = text == keyword;
      break;
    case contains:
      hit = text.find(keyword) != std::string::npos;
      break;
    case starts_with:
      // The size test comes first, so text shorter than the keyword is rejected without comparing.
      hit = text.size() >= keyword.size() && text.compare(0, keyword.size(), keyword) == 0;
      break;
    default:
      return false;
  }
  if (!hit) return false;
  std::cout << "SMS matched trigger " << name_ << std::endl;
  // The action runs inside the check, on the caller's thread, and true is returned whatever its
  // outcome. A matched command that fails therefore still counts as a match.
  action_(sender, text);
  return true;
}

// --- the service

Service::Service(zt::qnv::arena& a)
    : own_host_(std::make_unique<arena_host>(a)),
      host_(own_host_.get()),
      store_(a.store),
      access_(a.store, "sms-access-entries", 10),
      distribution_(a.store, "sms-dist-entries", 10),
      settings_(a.store, "wls-sms", "") {
  make_triggers();
}

// Here own_host_ stays empty and outside is only pointed to, so the caller must keep both it and
// the store alive as long as the service.
Service::Service(zlb::configs::agent& store, host& outside)
    : host_(&outside),
      store_(store),
      access_(store, "sms-access-entries", 10),
      distribution_(store, "sms-dist-entries", 10),
      settings_(store, "wls-sms", "") {
  make_triggers();
}

Service::~Service() = default;

void Service::make_triggers() {
  trigger::action_type a;
  auto add = [this](char const* name, trigger::matches m, char const* keyword, trigger::action_type action,
                    bool locked) {
    // Each trigger has its own allocation, so the raw pointers in triggers_ stay valid while
    // builtin_ grows. Registration order is also the order in which a received SMS is checked.
    builtin_.push_back(std::make_unique<trigger>(store_, name, m, keyword, action, locked));
    register_trigger(*builtin_.back());
  };
  add("reboot", trigger::equals, "Reboot", zlb::callbacks::make(&a, *this, &Service::reboot_modem_callback), false);
  add("modeppp", trigger::equals, "Mode packet", zlb::callbacks::make(&a, *this, &Service::mode_ppp_callback), false);
  add("modecsd", trigger::equals, "Mode CSD", zlb::callbacks::make(&a, *this, &Service::mode_csd_callback), false);
  add("querystat", trigger::equals, "Query status", zlb::callbacks::make(&a, *this, &Service::status_query_callback),
      false);
  // The only built-in trigger with a locked mode, because its text carries arguments after the
  // keyword. The others need the whole text to equal the keyword by default.
  add("vpnctl", trigger::starts_with, "VPN", zlb::callbacks::make(&a, *this, &Service::vpn_control_callback), true);
}

trigger& Service::add_trigger(char const* name, trigger::matches m, char const* keyword, trigger::action_type action,
                              bool locked) {
  builtin_.push_back(std::make_unique<trigger>(store_, name, m, keyword, action, locked));
  register_trigger(*builtin_.back());
  return *builtin_.back();
}

// The SMS:: qualifier selects the free function, which builds a TxMessage and comes back through
// the overload that takes one. That overload applies the limiter and the queue limit.
bool Service::SendSMSRateLimited(char const* number, char const* text) {
  return SMS::SendSMSRateLimited(*this, number, text);
}

bool Service::SendSMSRateLimited(char const* text) { return SMS::SendSMSRateLimited(*this, text); }

void Service::import() {
  access_.import();
  distribution_.import();
}

zlb::configs::field_table Service::fields() {
  using namespace zlb::configs;
  return {flag('f', forward_serial_), flag('s', sequence_numbers), flag('g', forward_email), flag('m', forward_sms)};
}

void Service::update(bool second) {
  // Older stores kept one +CNMI setting for every port here, as "a".."e":
  // read, never written.
  int indications[5] = {-1, -1, -1, -1, -1};
  zlb::configs::field_table rows = fields();
  // Each row is bound to one slot of the local array, so rows must be used before this function
  // returns. A slot with no stored value keeps -1.
  for (int i = 0; i < 5; ++i) rows.push_back(zlb::configs::wrapped_number(static_cast<char>('a' + i), indications[i]));
  zlb::configs::read_fields(settings_, rows);
  for (trigger* t : triggers_) t->update();
  access_.update(second);
  distribution_.update(second);
  for (auto& e : emulators_) {
    // The old shared setting is handed to each port before that port's own Update runs. Keep this
    // order, so that the shared values are in place first.
    e->SetPersistentUnsolSmsConfig(indications);
    e->Update();
  }
}

void Service::finalise() {
  zlb::configs::write_fields(settings_, fields());
  for (trigger* t : triggers_) t->finalise();
  access_.finalise();
  distribution_.finalise();
  for (auto& e : emulators_) e->Finalise();
}

trigger* Service::get_trigger(char const* name) {
  if (name == nullptr) return nullptr;
  for (trigger* t : triggers_)
    if (t->name() == name) return t;
  return nullptr;
}

// The caller must hold mutex_ and have checked that there is a destination, since the drop message
// reads the first one. A full queue refuses the new message and keeps the old ones: with a limit
// of 10, the tenth is taken and the eleventh dropped. A message counts once, however many
// destinations it has.
bool Service::queue(TxMessage const& m, char const* what) {
  if (static_cast<int>(queue_.size()) < QUEUE_LIMIT) {
    queue_.push_back(m);
    return true;
  }
  std::cout << label_ << ": dropping " << what << " to " << shown(m.destinations.front()) << ", too many queued."
            << std::endl;
  return false;
}

bool Service::SendSMS(TxMessage const& m) {
  if (m.destinations.empty()) {
    std::cout << label_ << ": dropping SMS (no destination specified)" << std::endl;
    return false;
  }
  {
    zlb::os::mutex_guard g(mutex_);
    if (!queue(m, "SMS")) return false;
  }
  // Called after the guard has gone out of scope, so an override may use check_tx_queue or
  // pop_tx_message, which take the same mutex. It is not called when nothing was queued.
  UpdateAtParserState();
  return true;
}

bool Service::SendSMSRateLimited(TxMessage const& m) {
  if (m.destinations.empty()) {
    std::cout << label_ << ": dropping SMS notification (no destination specified)" << std::endl;
    return false;
  }
  {
    zlb::os::mutex_guard g(mutex_);
    // The limiter is asked once per message, not per destination, and before the queue is tried. A
    // message it lets through can still be dropped because the queue is full.
    if (!host_->sms_limiter().can_event()) {
      std::cout << label_ << ": dropping SMS notification (rate limited)" << std::endl;
      return false;
    }
    if (!queue(m, "SMS notification")) return false;
  }
  UpdateAtParserState();
  return true;
}

// Hands out one destination per call, so a message for three numbers takes three calls and stays
// at the head of the queue until the last. Returns false, with out unchanged, when nothing is
// waiting.
bool Service::pop_tx_message(TxMessage& out) {
  zlb::os::mutex_guard g(mutex_);
  // Both send methods refuse messages without a destination, so none should be found here. The
  // loop guards the front() call below, which needs a non-empty list.
  while (!queue_.empty() && queue_.front().destinations.empty()) {
    ZT_ASSERT(false);
    queue_.pop_front();
  }
  if (queue_.empty()) return false;
  TxMessage& front = queue_.front();
  out.destinations.assign(1, front.destinations.front());
  out.text.clear();
  if (sequence_numbers) {
    // Raised before use, so the first prefix is "0001 "; after "9999 " comes "0000 ". Each
    // destination gets its own number, even for the same message. The prefix adds five characters
    // to the text.
    if (++sequence_ > 9999) sequence_ = 0;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%04d ", sequence_);
    out.text = prefix;
  }
  out.text += front.text;
  out.SetMetaData(front.status_report_request, front.validity_period, front.serial_port, front.reference);
  // Everything needed has been copied into out by now. Removing the message from the queue ends
  // the life of front, so that step has to come last.
  front.destinations.pop_front();
  if (front.destinations.empty()) queue_.pop_front();
  return true;
}

bool Service::check_tx_queue() const {
  zlb::os::mutex_guard g(mutex_);
  return !queue_.empty();
}

// --- actions

void Service::reboot_modem_callback(std::string&, std::string&) { host_->request_reboot(); }

void Service::mode_ppp_callback(std::string&, std::string&) { SetOperatingMode(WlsCommon::packet_data); }

void Service::mode_csd_callback(std::string&, std::string&) { SetOperatingMode(WlsCommon::circuit_switched); }

// The answer goes to the asking number alone, and through the notification limiter like any other
// status SMS.
void Service::status_query_callback(std::string& sender, std::string&) { SendStatusSMS(sender); }

// Takes pairs of command and name after the keyword. "VPN start office STOP lab" gives four words,
// hence control 1 for "office" and 0 for "lab". Commands ignore case; names keep theirs.
void Service::vpn_control_callback(std::string&, std::string& text) {
  trigger* t = get_trigger("vpnctl");
  // The keyword can be configured, so its length is taken from the trigger and not assumed to be
  // that of "VPN".
  size_t skip = t ? t->keyword.size() : 0;
  text.erase(0, std::min(skip, text.size()));
  std::vector<std::string> words;
  std::string word;
  // The added blank closes the last word, which would otherwise never be stored.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty()) return;
  // An odd count is refused before anything is carried out, so a missing name cannot leave half
  // the commands done.
  if (words.size() % 2 != 0) {
    std::cout << label_ << ": VPN control: unexpected number of commands." << std::endl;
    return;
  }
  for (size_t i = 0; i < words.size(); i += 2) {
    std::string command;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char c : words[i]) command += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int control = command == "start" ? 1 : command == "stop" ? 0 : command == "restart" ? 2 : -1;
    if (control < 0) {
      std::cout << label_ << ": VPN control: unknown command: " << shown(words[i]) << std::endl;
      // Stops at the first unknown command, but pairs already carried out stand, and the
      // configuration is still written below.
      break;
    }
    host_->vpn_control(control, words[i + 1]);
  }
  host_->write_config();
}

// An empty recipient makes SendStatusSMS address the distribution list.
void Service::distribute_status_sms() { SendStatusSMS(""); }

void Service::SendStatusSMS(std::string const& to) {
  std::string m = "Host:" + cut(host_->host_name(), 16);
  m += ", Uptime:" + std::to_string(zlb::os::uptime());
  std::string temp;
  if (host_->temperature(temp)) m += ", Temp:" + temp;
  m += ", ";
  ModuleStatus(m);
  std::string lan;
  host_->iface_status(lan, false);
  if (!lan.empty()) m += ", " + lan;
  std::string vpn;
  host_->iface_status(vpn, true);
  std::vector<std::string> messages;
  // The 2 is for the ", " between the parts. A 120-byte status with 38 bytes of VPN text makes
  // exactly 160 and goes as one message; with 39 bytes it goes as two.
  if (m.size() + vpn.size() + 2 <= 160) {
    if (!vpn.empty()) m += ", " + vpn;
    messages.push_back(m);
  } else {
    messages.push_back(m);
    messages.push_back(vpn);
  }
  // Each message passes the limiter separately, so the first may be sent and the second dropped.
  for (std::string const& text : messages) {
    if (!to.empty())
      SMS::SendSMSRateLimited(*this, to.c_str(), text.c_str());
    else
      SMS::SendSMSRateLimited(*this, text.c_str());
  }
}

// --- received messages

bool Service::process_received_sms(zt::qnv::SMS::RxSMS const& sms) {
  ZT_ASSERT(sms.IsInformationValid());
  std::string sender = sms.GetAddress();
  std::string text;
  FilterText(sms.GetText(), SMS_CHARSET_UTF8, "\r\n", text);
  // The default policy holds unless a listed number overrides it below, in either direction: an
  // entry can admit a sender under a closed policy or bar one under an open policy.
  bool accepted = default_policy_;
  bool found = false;
  std::string entry_label;
  // A name (or any address that is not a telephone number) is what a
  // bulk sender sets freely: it never stands for a listed number.
  const bool number = sms.SenderIsTelephoneNumber();
  if (number) {
    // The lock covers the search only, so the label and the verdict are copied out. The first
    // entry in use with exactly this number decides; later duplicates have no effect.
    zlb::os::mutex_guard g(access_.lock);
    for (int i = 0; i < access_.size(); ++i) {
      access_entry* e = access_[i];
      if (e == nullptr || !e->in_use || e->number != sender) continue;
      found = true;
      entry_label = e->label;
      accepted = e->access == 1;
      break;
    }
  }
  std::string from = label_ + ": SMS from " + sender;
  if (found)
    from += " (" + entry_label + "):";
  else if (!number)
    from += " (not a telephone number):";
  else
    from += ":";
  std::cout << shown(from + (accepted ? " accepted: " : " dropped: ") + text) << std::endl;
  if (zt::qnv::log::enabled(zt::qnv::log::cellular)) {
    zt::qnv::log::writer << label_ << ": SMS details" << std::endl;
    // Sixteen bytes to a line, so a 20-byte text gives one line of 16 and one of 4.
    for (size_t at = 0; at < text.size(); at += 16) {
      std::ostringstream line;
      line << label_ << ": SMS: ";
      for (size_t i = at; i < at + 16 && i < text.size(); ++i) {
        char b[4];
        // Two digits, a blank and the terminator fill the buffer exactly. Without the cast a byte
        // such as e9 could be sign-extended and print as "ffffffe9 ", cut short by the buffer.
        std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(text[i]));
        line << b;
      }
      zt::qnv::log::writer << line.str() << std::endl;
    }
  }
  if (!accepted) return true;
  bool matched = false;
  // There is no early exit: one SMS may set off several triggers. Any match ends processing, so
  // commands are not forwarded by SMS, mail or serial port.
  for (trigger* t : triggers_)
    if (t->check(sender, text)) matched = true;
  if (matched) return true;
  // Goes to the distribution list, subject to the limiter. The three forwarding settings are
  // independent, so one SMS can take all three ways.
  if (forward_sms) SMS::SendSMSRateLimited(*this, text.c_str());
  if (forward_email) {
    std::string number = SafeSender(sender);
    std::string body = "From: " + number + "\n" + "Date: " + sms.GetTimeStamp() + "\n\nContent:\n" + text;
    host_->send_email(host_->host_name() + " - received sms from " + number, body);
  }
  if (!forward_serial_) {
    std::cout << label_ << ": dropping SMS - no serial port recipient" << std::endl;
    return true;
  }
  forward_to_ports(sms, sender, text);
  return false;
}

// Each port's own settings decide what it gets: the full text as +CMT when mt is 2, only the
// storage place as +CMTI when mt is 1, and nothing when mode is 0. Mode 2 also asks for the lines
// to be kept while the port is busy.
void Service::forward_to_ports(zt::qnv::SMS::RxSMS const& sms, std::string const& sender, std::string const& text) {
  std::string filtered;
  bool have = false;
  SmsCharacterSet last = SMS_CHARSET_UTF8;
  for (int port = 0; port < port_count(); ++port) {
    ModemEmulator& e = *emulators_[static_cast<size_t>(port)];
    const ModemEmulator::indications n = e.unsolicited();
    const SmsCharacterSet charset = e.charset();
    int mode = n.mode, mt = n.mt;
    bool keep = mode == 2;
    if (mode != 0 && mt == 2) {
      // The filtered text is reused while consecutive ports share a character set. Sets 0, 0, 1 on
      // three ports cost two conversions, not three.
      if (!have || charset != last) {
        filtered.clear();
        FilterText(text, charset, "\r\n", filtered);
        last = charset;
        have = true;
      }
      std::list<std::string> lines{"+CMT: \"" + SafeSender(sender) + "\",,\"" + SafeSender(sms.GetTimeStamp()) + "\"",
                                   filtered};
      host_->inject_unsolicited(port, lines, keep);
    } else if (mode >= 1 && mt == 1) {
      zlb::os::mutex_guard g(mutex_);
      std::list<std::string> lines{std::string("+CMTI: \"") + zt::qnv::SMS::SmsMemoryStr(sms.GetMemory()) + "\"," +
                                   std::to_string(sms.GetIndex())};
      host_->inject_unsolicited(port, lines, keep);
    }
  }
}

void Service::ForwardCDSNotification(int length, std::string const& pdu,
                                     std::map<int, SMSTransmitMessageReference>& pending) {
  zt::qnv::SMS::SMSStatusReport r;
  if (!zt::qnv::SMS::ParseSMSStatusReport(length, pdu, r)) {
    std::cout << "SMS unable to decode a +CDS message" << std::endl;
    return;
  }
  // The map is keyed by the module's message reference, while its value holds the port and the
  // reference that port's client knows. The forwarded +CDS line carries the latter.
  auto it = pending.find(r.message_reference);
  if (it == pending.end()) {
    std::cout << "SMS received +CDS with module message reference " << r.message_reference
              << " but unable to forward on the notification" << std::endl;
    return;
  }
  int port = it->second.serial_port;
  if (port < 0 || port >= port_count()) {
    std::cout << "SMS received +CDS with module message reference " << r.message_reference
              << " corresponding to invalid serial port " << port << std::endl;
    pending.erase(it);
    return;
  }
  const ModemEmulator::indications n = emulators_[static_cast<size_t>(port)]->unsolicited();
  int mode = n.mode;
  if ((mode == 1 || mode == 2) && n.ds == 1) {
    std::list<std::string> lines{"+CDS: " + std::to_string(r.first_octet) + "," +
                                 std::to_string(it->second.reference) + ",\"" + SafeSender(r.address) + "\"," +
                                 std::to_string(r.address_type) + ",\"" + SafeSender(r.time_stamp) +
                                 "\",\"" + SafeSender(r.discharge_time) + "\"," + std::to_string(r.status)};
    host_->inject_unsolicited(port, lines, mode == 2);
  }
  // The entry is used up even when the port has not asked for reports, so a second report with the
  // same reference is logged as one that cannot be forwarded.
  pending.erase(it);
}

// --- hooks of the module's service

void Service::PrintRxSms(zt::qnv::SMS::SmsMemory, int, std::ostream& out) {
  out << "error: unable to receive SMS" << std::endl;
}

void Service::PrintRxSmsQueue(zt::qnv::SMS::SmsMemory, zt::qnv::SMS::StatusOfMessageInMemory, std::ostream& out) {
  out << "error: unable to receive SMS" << std::endl;
}

// These defaults report failure, so a module that overrides none of them answers such requests
// with an error rather than a false success.
bool Service::delete_from_queue(zt::qnv::SMS::SmsMemory, int) { return false; }
bool Service::set_location(char const*, char const*) { return false; }
bool Service::get_location(std::string&) { return false; }

// --- entry points

bool SendSMS(Service& s, char const* number, char const* text) {
  TxMessage m;
  // A null number, or one that add_destination rejects, leaves the list empty; the send is then
  // logged as having no destination and returns false.
  if (number) m.add_destination(number);
  m.text = text ? text : "";
  return s.SendSMS(m);
}

bool SendSMSRateLimited(Service& s, char const* number, char const* text) {
  TxMessage m;
  if (number) m.add_destination(number);
  m.text = text ? text : "";
  return s.SendSMSRateLimited(m);
}

bool SendSMSRateLimited(Service& s, char const* text) {
  TxMessage m;
  {
    // The list is locked only while numbers are copied, and released before the send takes the
    // service's mutex, so the two are never held together here. With no enabled entry the message
    // has no destination and is dropped.
    auto& list = s.distribution_list();
    zlb::os::mutex_guard g(list.lock);
    for (int i = 0; i < list.size(); ++i) {
      distribution_entry* e = list[i];
      if (e && e->in_use && e->enabled) m.add_destination(e->number);
    }
  }
  m.text = text ? text : "";
  return s.SendSMSRateLimited(m);
}

}  // namespace zt::qnv::WlsCommon::SMS
