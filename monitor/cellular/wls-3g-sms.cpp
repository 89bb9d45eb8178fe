// The cellular module's SMS service: its hooks on the manager and the
// driver, and the shell's view of the module's message stores.
#include "monitor/cellular/wls-3g-sms.h"

#include <memory>

#include "monitor/arena.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/service.h"

namespace zt::qnv::wls_3g::SMS {

using zt::qnv::SMS::RxSMS;
using zt::qnv::SMS::RxSMSMap;
using zt::qnv::SMS::SmsMemory;
using zt::qnv::SMS::StatusOfMessageInMemory;

namespace {

// The module's answer after the line that holds the first "+CPMS:".
std::string after_cpms(std::string const& response) {
  // With "+CPMS: 1,20", a line break and then a second "+CPMS:" line, the result starts at the
  // second one. An answer without "+CPMS:" comes back unchanged, and one without a line end after
  // it gives an empty string.
  size_t at = response.find("+CPMS:");
  if (at == std::string::npos) return response;
  size_t end = response.find_first_of("\r\n", at);
  if (end == std::string::npos) return std::string();
  while (end < response.size() && (response[end] == '\r' || response[end] == '\n')) ++end;
  return response.substr(end);
}

// Null and names that ConvertSmsMemory does not know are both refused.
bool store_name(char const* name) {
  return name != nullptr && zt::qnv::SMS::ConvertSmsMemory(name) != zt::qnv::SMS::SMS_MEMORY_NONE;
}

// Does not mark the message as read. The callers do that after printing, so a message shows as
// "Unread" the first time it is listed.
void print_message(RxSMS& m, std::ostream& out) {
  std::string text;
  WlsCommon::SMS::FilterText(m.GetText(), WlsCommon::SMS::SMS_CHARSET_UTF8, "\r\n", text);
  out << wls_3g::shown(m.GetAddress()) << " " << wls_3g::shown(m.GetTimeStamp()) << " "
      << (m.HasBeenRead() ? "Read" : "Unread") << std::endl
      << wls_3g::shown(text) << std::endl;
}

}  // namespace

namespace {

// The manager's driver.
class parser_driver : public store_driver {
 public:
  // Holds the manager and asks it for the parser on each call, so no parser reference is kept
  // between commands.
  explicit parser_driver(manager& m) : m_(m) {}
  ATCommandResponse send_at_command(std::string const& command, std::string& response) override {
    return m_.get_parser().send_at_command(command, response);
  }
  SmsReceive& sms_receive() override { return m_.get_parser().sms_receive(); }

 private:
  manager& m_;
};

}  // namespace

// driver_ is initialised from own_driver_, so own_driver_ must stay declared before it in the
// class: members are built in declaration order.
Service::Service(zt::qnv::arena& a, manager& m)
    : WlsCommon::SMS::Service(a),
      arena_(&a),
      manager_(&m),
      own_driver_(std::make_unique<parser_driver>(m)),
      driver_(own_driver_.get()) {}

// manager_, arena_ and own_driver_ stay null here. The caller keeps ownership of the driver, which
// must outlive the service.
Service::Service(zlb::configs::agent& store, WlsCommon::SMS::host& outside, store_driver& driver)
    : WlsCommon::SMS::Service(store, outside), driver_(&driver) {}

// The waits for answers are ended in the body because the members, own_driver_ among them, are
// destroyed after it.
Service::~Service() { stop_requests(); }

void Service::PrintRxSms(SmsMemory memory, int index, std::ostream& out) {
  SmsReceive& rx = driver_->sms_receive();
  if (!rx.usable()) {
    out << "error: SMS receive cache not initialised" << std::endl;
    return;
  }
  // A negative index is caught before the cast, which would turn -1 into a very large unsigned
  // index. A message found comes with a reference that is dropped at the end of the method.
  RxSMS* m = index >= 0 ? rx.GetRxSmsMessage(memory, static_cast<unsigned>(index)) : nullptr;
  if (m == nullptr) {
    out << "No message " << index << " in receive queue." << std::endl;
    return;
  }
  print_message(*m, out);
  // The cache is marked as changed only when MarkAsRead reports a change, so printing a message
  // again does not count as one.
  if (m->MarkAsRead()) rx.mark_changed();
  m->DecrementReferenceCount();
}

void Service::PrintRxSmsQueue(SmsMemory memory, StatusOfMessageInMemory status, std::ostream& out) {
  SmsReceive& rx = driver_->sms_receive();
  // The map belongs to this method, and its messages are used only while it lives. Null means that
  // the cache is not ready, while an empty map prints nothing.
  std::unique_ptr<RxSMSMap> map(rx.GetRxSmsMap(memory));
  if (!map) {
    out << "error: SMS receive cache not initialised" << std::endl;
    return;
  }
  for (auto const& [index, m] : map->messages()) {
    if (!ZT_ASSERT(m != nullptr)) continue;
    bool take = status == zt::qnv::SMS::ALL_MESSAGES || (status == zt::qnv::SMS::REC_UNREAD && !m->HasBeenRead()) ||
                (status == zt::qnv::SMS::REC_READ && m->HasBeenRead());
    if (!take) continue;
    out << index << " ";
    print_message(*m, out);
    if (m->MarkAsRead()) rx.mark_changed();
  }
}

bool Service::delete_from_queue(SmsMemory memory, int index) {
  if (index < 0 || memory == zt::qnv::SMS::SMS_MEMORY_NONE) return false;
  std::string response;
  // Selecting the store and deleting go in one command line, for example +CPMS="SM";+CMGD=3, so no
  // other command can change the store in between.
  std::string command = std::string("+CPMS=\"") + zt::qnv::SMS::SmsMemoryStr(memory) + "\";+CMGD=" + std::to_string(index);
  if (driver_->send_at_command(command, response) != ok) return false;
  // The cache entry goes only after the module has accepted the deletion, so a message whose
  // deletion failed stays listed.
  driver_->sms_receive().ClearRxSms(memory, static_cast<unsigned>(index));
  return true;
}

bool Service::get_location(std::string& out) {
  std::string response;
  // The line holds two commands and brings two "+CPMS:" answers. The first belongs to the
  // selection and is cut off by after_cpms, leaving the answer to the query. Asking therefore also
  // selects "SM" as the first store.
  if (driver_->send_at_command("+CPMS=\"SM\";+CPMS?", response) != ok) return false;
  out = after_cpms(response);
  return true;
}

bool Service::set_location(char const* write, char const* receive) {
  // A null name is allowed and means that the argument was not given. Given names are checked
  // before anything is sent, so an unknown one leaves the module's setting alone.
  if ((write && !store_name(write)) || (receive && !store_name(receive))) return false;
  std::string command = "+CPMS=\"SM\"";
  if (write) command += std::string(",\"") + write + "\"";
  if (receive) command += std::string(",\"") + receive + "\"";
  std::string response;
  return driver_->send_at_command(command, response) == ok;
}

void Service::SetOperatingMode(WlsCommon::operating_modes mode) {
  // The constructor that sets manager_ also sets arena_, so this one test covers both pointers.
  if (manager_ == nullptr) return;
  manager_->set_operating_mode(mode);
  arena_->owner.write_config();
}

void Service::ModuleStatus(std::string& s) {
  if (manager_ == nullptr) return;
  manager& m = *manager_;
  int rssi = m.snapshot().rssi;
  // Appends to the caller's text, giving for example "RSSI:17, Mode:Pkt, State:" and the state,
  // with the IP address in brackets only while the packet session is connected.
  s += "RSSI:" + std::to_string(rssi) + ", Mode:";
  switch (m.configured_mode()) {
    case WlsCommon::packet_data:
      s += "Pkt, State:";
      s += m.ppp.short_state();
      if (m.ppp.connected()) s += " (" + m.ppp.get_ip_string() + ")";
      break;
    case WlsCommon::circuit_switched:
      s += std::string("CSD, State:") + m.csd.short_state() + ", Calls:" + std::to_string(m.csd.call_count());
      break;
    default:
      s += "Disabled";
      break;
  }
}

void Service::UpdateAtParserState() {
  if (manager_ != nullptr) manager_->parser.update_parser_state();
}

}  // namespace zt::qnv::wls_3g::SMS
