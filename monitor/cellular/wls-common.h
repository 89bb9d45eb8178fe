// The cellular unit's SMS service: who may command the unit (access list,
// default policy), who gets notifications (distribution list), the command
// triggers, the bounded transmit queue with its notification limit, and
// what happens to a received SMS. The module-specific part (operating
// mode, status text, waking the driver, the store commands) is the derived
// class's.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/cellular/sms-parser.h"
#include "monitor/cellular/wls-common-emulator.h"
#include "monitor/network/config-vector.h"
#include "monitor/service-links.h"
#include "zlb/callbacks/functor.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/modem-custom-command.h"

namespace zlb::serial {
class controller;
namespace modem {
class emulator;
}
}  // namespace zlb::serial

namespace zt::qnv {
class arena;
class rate_limit;
}  // namespace zt::qnv

namespace zt::qnv::WlsCommon {

enum operating_modes : int;

namespace SMS {

enum SmsCharacterSet : int { SMS_CHARSET_UTF8 = 0, SMS_CHARSET_IRA = 1 };
char const* SmsCharacterSetStr(SmsCharacterSet set);
bool ValidateSmsCharacterSet(int value);
bool ConvertSmsCharacterSet(std::string const& text, SmsCharacterSet& out);
bool ConvertSmsCharacterSet(int value, SmsCharacterSet& out);

// Who is waiting for a status report of a sent message.
struct SMSTransmitMessageReference {
  int serial_port = -1;
  int reference = -1;
};

class TxMessage {
 public:
  // An optional "+" and digits, after leading blanks; false adds nothing.
  bool add_destination(std::string const& number);
  void SetMetaData(bool status_report, int validity_period, int serial_port, int reference);

  std::list<std::string> destinations;
  std::string text;
  bool status_report_request = false;
  int validity_period = -1;
  int serial_port = -1;
  int reference = -1;
};

// The SMS-SUBMIT PDU in upper-case hexadecimal and its length in octets
// without the service-centre field. The text is cut to 160 septets, never
// between an escape and its character.
void BuildSMSPdu(std::string const& number, std::string const& text, bool status_report_request,
                 int validity_period, std::string& pdu, unsigned& length);

// Appends in to out: a lone CR becomes the replacement, CR LF and lone LF
// stay, every other control character is dropped; with IRA every non-ASCII
// character becomes one "?".
void FilterText(std::string const& in, SmsCharacterSet set, char const* replacement, std::string& out);

// The sender as it may appear in a mail subject or a "+CMT:" line: no
// control characters, no double quotes.
std::string SafeSender(std::string const& number);

struct access_entry {
  access_entry(zlb::configs::agent& store, int index);
  static std::string key(int index) { return "sms-access-" + std::to_string(index); }
  void update();
  void finalise();
  void rekey(int index) { element.set_key(key(index).c_str()); }
  // Marks the entry in use when it has a number; true when it has none.
  bool validate();

  std::string label;
  std::string number;
  int access = 1;
  // The entry's valid flag ("v"): whether it is in use.
  bool in_use = false;
  zlb::configs::element element;
};

struct distribution_entry {
  distribution_entry(zlb::configs::agent& store, int index);
  static std::string key(int index) { return "sms-dist-" + std::to_string(index); }
  void update();
  void finalise();
  void rekey(int index) { element.set_key(key(index).c_str()); }
  bool validate();

  std::string label;
  std::string number;
  bool enabled = true;
  bool in_use = false;
  zlb::configs::element element;
};

class trigger {
 public:
  enum matches : int { equals = 0, contains = 1, starts_with = 2 };
  // The modes a page may set; a record's mode is kept as it stands (one out
  // of range never matches).
  static constexpr zlb::configs::field_range MODES{equals, starts_with};
  using action_type = zlb::callbacks::functor_2<std::string&, std::string&>;

  trigger(zlb::configs::agent& store, char const* name, matches mode, char const* keyword, action_type action,
          bool locked);
  // A record without "e" leaves the trigger disabled; none at all keeps the
  // defaults (enabled).
  void update();
  void finalise();
  bool check(std::string& sender, std::string& text);

  std::string const& name() const { return name_; }
  bool enabled = false;
  matches mode;
  bool locked() const { return locked_; }
  std::string keyword;

 private:
  zlb::configs::field_table fields();

  std::string name_;
  bool locked_;
  zlb::configs::element element_;
  action_type action_;
};

// What the service needs of the rest of the unit; the arena's by default,
// a recording one in tests.
class host {
 public:
  virtual ~host() = default;
  virtual rate_limit& sms_limiter() = 0;
  virtual std::string host_name() = 0;
  // False when the unit has no temperature reading.
  virtual bool temperature(std::string& text) = 0;
  virtual void iface_status(std::string& text, bool vpn) = 0;
  virtual void request_reboot() = 0;
  virtual void write_config() = 0;
  virtual void vpn_control(int control, std::string const& name) = 0;
  virtual void send_email(std::string const& subject, std::string const& body) = 0;
  // The brand writes national numbers with the "+61" prefix.
  virtual bool use_australia_sms_prefix() { return false; }
  // The serial clients' unsolicited lines (port, lines, keep while busy).
  virtual void inject_unsolicited(int port, std::list<std::string>& lines, bool keep) {
    (void)port;
    (void)lines;
    (void)keep;
  }
};

class Service : public zt::qnv::status_sms_sender, public zt::qnv::alarm_sms_sender {
 public:
  // The transmit queue holds at most this many messages.
  static constexpr int QUEUE_LIMIT = 10;

  explicit Service(zt::qnv::arena& arena);
  Service(zlb::configs::agent& store, host& outside);
  virtual ~Service();
  Service(Service const&) = delete;
  Service& operator=(Service const&) = delete;

  void import();
  void update(bool second);
  void finalise();
  void set_label(std::string const& label) { label_ = label; }
  std::string const& label() const { return label_; }
  void set_default_policy(bool on) { default_policy_ = on; }
  bool default_policy() const { return default_policy_; }

  void register_trigger(trigger& t) { triggers_.push_back(&t); }
  // A trigger of another service, kept by this one for the process's life.
  trigger& add_trigger(char const* name, trigger::matches mode, char const* keyword, trigger::action_type action,
                       bool locked);
  trigger* get_trigger(char const* name);

  bool SendSMS(TxMessage const& m);
  bool SendSMSRateLimited(TxMessage const& m);
  bool pop_tx_message(TxMessage& out);
  bool check_tx_queue() const;

  void distribute_status_sms() override;
  // The alarm senders' entry points (rate-limited).
  bool SendSMSRateLimited(char const* number, char const* text) override;
  bool SendSMSRateLimited(char const* text) override;
  void SendStatusSMS(std::string const& to);

  bool process_received_sms(zt::qnv::SMS::RxSMS const& sms);
  void ForwardCDSNotification(int length, std::string const& pdu, std::map<int, SMSTransmitMessageReference>& pending);

  bool forward_to_serial() const { return forward_serial_; }
  bool UseAustraliaSMSPrefix() const { return host_->use_australia_sms_prefix(); }

  // --- the modem emulators' SMS commands (wls-common-emulator.cpp)
  struct emulator_port {
    std::string name;
    zlb::serial::modem::emulator* emulator = nullptr;
  };
  // Once, when the serial ports are built: settings and commands on the
  // modem emulator of every port below ports.
  void initialise_custom_at_commands(zlb::serial::controller& c, int ports);
  // The same on the emulators given, one per port in index order.
  virtual void attach_ports(std::vector<emulator_port> const& ports);
  // Null for a port without settings.
  ModemEmulator* port_settings(int port);
  int port_index(char const* name) const;
  int port_count() const { return static_cast<int>(emulators_.size()); }

  // --- module hooks
  virtual void PrintRxSms(zt::qnv::SMS::SmsMemory memory, int index, std::ostream& out);
  virtual void PrintRxSmsQueue(zt::qnv::SMS::SmsMemory memory, zt::qnv::SMS::StatusOfMessageInMemory status,
                               std::ostream& out);
  virtual bool delete_from_queue(zt::qnv::SMS::SmsMemory memory, int index);
  virtual bool set_location(char const* write, char const* receive);
  virtual bool get_location(std::string& out);
  virtual void SetOperatingMode(WlsCommon::operating_modes mode) = 0;
  virtual void ModuleStatus(std::string& s) = 0;
  virtual void UpdateAtParserState() = 0;

  config_vector<access_entry>& access_list() { return access_; }
  config_vector<distribution_entry>& distribution_list() { return distribution_; }
  // The settings of "wls-sms".
  bool forward_email = false;
  bool forward_sms = false;
  bool forward_serial_ = false;
  bool sequence_numbers = false;

 protected:
  host& outside() { return *host_; }
  // The command's port, -1 when it has no settings.
  int port_of(zlb::serial::modem::command_context const& c) const { return port_index(c.port); }

 private:
  void make_triggers();
  // The fields of "wls-sms".
  zlb::configs::field_table fields();
  void reboot_modem_callback(std::string& sender, std::string& text);
  void mode_ppp_callback(std::string& sender, std::string& text);
  void mode_csd_callback(std::string& sender, std::string& text);
  void status_query_callback(std::string& sender, std::string& text);
  void vpn_control_callback(std::string& sender, std::string& text);
  bool queue(TxMessage const& m, char const* what);
  void forward_to_ports(zt::qnv::SMS::RxSMS const& sms, std::string const& sender, std::string const& text);

  using command_context = zlb::serial::modem::command_context;
  int AtCommandCMGS(command_context& c);
  int AtCommandCMGF(command_context& c);
  int AtCommandCNMI(command_context& c);
  int AtCommandCSCS(command_context& c);
  int AtCommandCSMP(command_context& c);
  int compose(command_context& c, int port);

  // A message a port's client is typing after +CMGS.
  struct PendingSMS {
    bool pending = false;
    TxMessage message;
  };

  std::unique_ptr<host> own_host_;
  host* host_;
  zlb::configs::agent& store_;
  std::string label_;
  config_vector<access_entry> access_;
  bool default_policy_ = false;
  config_vector<distribution_entry> distribution_;
  std::vector<std::unique_ptr<trigger>> builtin_;
  std::vector<trigger*> triggers_;
  std::list<TxMessage> queue_;
  int sequence_ = 0;
  zlb::configs::element settings_;
  mutable zlb::os::mutex mutex_{false};
  std::vector<std::string> port_names_;
  std::vector<std::unique_ptr<ModemEmulator>> emulators_;
  std::vector<PendingSMS> pending_sms_;
  // The +CMGS references of every port; only the serial loop moves it.
  std::uint8_t reference_ = 0;
  zlb::serial::modem::command_handler cmgs_, cmgf_, cnmi_, cscs_, csmp_;
};

// The entry points of the other subsystems.
bool SendSMS(Service& s, char const* number, char const* text);
bool SendSMSRateLimited(Service& s, char const* number, char const* text);
bool SendSMSRateLimited(Service& s, char const* text);

}  // namespace SMS
}  // namespace zt::qnv::WlsCommon
