// The text-mode SMS commands that the SMS service answers itself on every
// serial port's modem emulator (+CMGS, +CMGF, +CNMI, +CSCS, +CSMP), and each
// port's SMS settings, saved with the emulator's AT&W.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "monitor/cellular/csv-parser.h"
#include "monitor/cellular/wls-common.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/controller-stubs-polled.h"

namespace zt::qnv::WlsCommon::SMS {

namespace zm = zlb::serial::modem;

namespace {

enum forms : int { execute = 1, set = 2, read = 3, test = 4 };

constexpr unsigned char ctrl_z = 26;
constexpr unsigned char escape = 27;
// The composed text may hold this many characters and one more.
constexpr size_t text_limit = 256;

// A saved setting: a number within the range sets the saved and the current
// value; anything else leaves both.
constexpr zlb::configs::field_range saved_values{-1, 255};

zlb::configs::field saved_row(char letter, zlb::serial::PersistentVariable<int>& v) {
  return zlb::configs::other(
      letter, saved_values,
      [&v](const char* text) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        // end equals text when there is no number. strtol answers an overflow with LONG_MAX or
        // LONG_MIN, which the range refuses, so the cast to int cannot lose anything.
        if (end != text && saved_values.holds(n)) v.saved = v.current = static_cast<int>(n);
      },
      [&v] { return std::to_string(v.saved); });
}

std::string framed(zm::command_context const& c, std::string const& text) {
  return std::string{c.S3, c.S4} + text + std::string{c.S3, c.S4};
}

// An optional decimal field: empty gives -1; anything but digits is false.
bool optional_number(CommaParser::Parser& p, int& out) {
  std::string field;
  if (!CommaParser::GetNextOptional(p, field)) return false;
  out = -1;
  if (field.empty()) return true;
  // Five digits, at most 99999, keep std::stoi within int, so it cannot throw.
  if (field.size() > 5) return false;
  for (char ch : field)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  out = std::stoi(field);
  return true;
}

// The parameters after the operator: at most n fields, each a number or
// empty; false when there are more, or one is not a number.
bool numbers(std::string const& params, int* out, int n) {
  CommaParser::Parser p(params, 0, false);
  for (int i = 0; i < n; ++i)
    if (!optional_number(p, out[i])) return false;
  // With n = 4, "17,,0,0" gives 17, -1, 0, 0. Text left over after the last field, such as a fifth
  // number, makes the result false.
  return p.CharactersConsumed() >= params.size();
}

}  // namespace

// --- settings of one port

class ModemEmulator::saved_settings : public zlb::serial::PersistentVariableIf {
 public:
  // Presents the nine variables to the emulator as one, so that AT&W and ATZ handle them together
  // under the service's lock.
  explicit saved_settings(ModemEmulator& e) : e_(e) {}
  bool SaveCurrentAsPersistent() override {
    zlb::os::mutex_guard g(e_.lock_);
    bool changed = false;
    // The save stands before the || so that it runs for each variable; with changed first, the
    // first change would short-circuit the rest and leave them unsaved.
    for (auto* v : e_.variables()) changed = v->SaveCurrentAsPersistent() || changed;
    return changed;
  }
  void Reset() override {
    zlb::os::mutex_guard g(e_.lock_);
    for (auto* v : e_.variables()) v->Reset();
  }

 private:
  ModemEmulator& e_;
};

// The lock is kept by reference and must outlive this object. Nothing is read here: the settings
// hold their defaults until Init or Update.
ModemEmulator::ModemEmulator(zlb::configs::agent& store, int index, zlb::os::mutex& lock)
    : lock_(lock), element_(store, "wls-sms-" + std::to_string(index), ""), saved_(std::make_unique<saved_settings>(*this)) {}

// Defined here because the unique_ptr can only delete a complete saved_settings, and the header
// just declares it.
ModemEmulator::~ModemEmulator() = default;

// The order fixes the letters in the record: mode_ is "a", fo_ is "f", dcs_ is "i". A new variable
// belongs at the end; put in the middle, it would make stored records load into the wrong
// settings.
std::vector<zlb::serial::PersistentVariable<int>*> ModemEmulator::variables() {
  return {&mode_, &mt_, &bm_, &ds_, &bfr_, &fo_, &vp_, &pid_, &dcs_};
}

void ModemEmulator::Init(zm::emulator& em) {
  em.register_atw_variable(*saved_);
  Update();
}

// The record holds each setting AT&W saved, "a".."i" in the order of
// variables().
zlb::configs::field_table ModemEmulator::fields() {
  zlb::configs::field_table table;
  char letter = 'a';
  for (auto* v : variables()) table.push_back(saved_row(letter++, *v));
  return table;
}

void ModemEmulator::Update() {
  zlb::os::mutex_guard g(lock_);
  zlb::configs::read_fields(element_, fields());
}

// Writes the saved values, not the current ones, so a change made by +CNMI or +CSMP without AT&W
// does not reach the record.
void ModemEmulator::Finalise() {
  zlb::os::mutex_guard g(lock_);
  zlb::configs::write_fields(element_, fields());
}

// Sets the saved values too, unlike SetUnsolSmsConfig, so ATZ does not undo them; the record
// itself waits for Finalise.
void ModemEmulator::SetPersistentUnsolSmsConfig(int values[5]) {
  zlb::os::mutex_guard g(lock_);
  zlb::serial::PersistentVariable<int>* v[] = {&mode_, &mt_, &bm_, &ds_, &bfr_};
  for (int i = 0; i < 5; ++i)
    if (values[i] >= 0) v[i]->saved = v[i]->current = values[i];
}

void ModemEmulator::SetUnsolSmsConfig(int m, int t, int b, int d, int f) {
  zlb::os::mutex_guard g(lock_);
  int values[] = {m, t, b, d, f};
  zlb::serial::PersistentVariable<int>* v[] = {&mode_, &mt_, &bm_, &ds_, &bfr_};
  for (int i = 0; i < 5; ++i)
    if (values[i] != -1) v[i]->current = values[i];
}

ModemEmulator::indications ModemEmulator::unsolicited() const {
  zlb::os::mutex_guard g(lock_);
  // Copied under one lock, so the caller gets five values that belong together even while +CNMI
  // changes them.
  return {mode_.current, mt_.current, bm_.current, ds_.current, bfr_.current};
}

// The mask 0x0B takes the message type bits, which must be 01, and bit 3, which must be clear. 17
// (0x11) gives 0x01 and passes; 25 (0x19) gives 0x09 and is refused. The checks come before the
// first assignment, so a refused command changes nothing.
bool ModemEmulator::SetAtCSMPParameters(int f, int v, int p, int d) {
  // SMS-SUBMIT with no validity period or a relative one.
  if (f != -1 && (f < 0 || f > 255 || (f & 0x0B) != 0x01)) return false;
  if (v < -1 || v > 255 || (p != -1 && p != 0) || (d != -1 && d != 0)) return false;
  zlb::os::mutex_guard g(lock_);
  if (f != -1) fo_.current = f;
  if (v != -1) vp_.current = v;
  if (p != -1) pid_.current = p;
  if (d != -1) dcs_.current = d;
  return true;
}

int ModemEmulator::GetAtCSMPParameter(int i) const {
  zlb::os::mutex_guard g(lock_);
  switch (i) {
    case 0: return fo_.current;
    case 1: return vp_.current;
    case 2: return pid_.current;
    case 3: return dcs_.current;
  }
  ZT_ASSERT(false);
  return -1;
}

SmsCharacterSet ModemEmulator::charset() const {
  zlb::os::mutex_guard g(lock_);
  return charset_;
}

void ModemEmulator::set_charset(SmsCharacterSet set) {
  zlb::os::mutex_guard g(lock_);
  charset_ = set;
}

zt::qnv::SMS::SmsMemory ModemEmulator::store() const {
  zlb::os::mutex_guard g(lock_);
  return store_;
}

void ModemEmulator::set_store(zt::qnv::SMS::SmsMemory memory) {
  zlb::os::mutex_guard g(lock_);
  store_ = memory;
}

// --- the service's side

void Service::initialise_custom_at_commands(zlb::serial::controller& c, int ports) {
  // A port with no stub or no emulator still gets an entry, since the position in the list is the
  // port number.
  std::vector<emulator_port> list;
  for (int i = 0; i < ports; ++i) {
    emulator_port p;
    if (zlb::serial::serial_stub* stub = c.get_serial_stub(i)) p.name = stub->get_name();
    p.emulator = dynamic_cast<zm::emulator*>(c.get_serial_handler(i, 2));
    list.push_back(p);
  }
  attach_ports(list);
}

void Service::attach_ports(std::vector<emulator_port> const& ports) {
  // A second call would append the ports again and rebind handlers the emulators already hold, so
  // it returns without doing anything.
  if (!ZT_ASSERT(emulators_.empty() && port_names_.empty())) return;
  cmgs_ = zlb::callbacks::make(&cmgs_, *this, &Service::AtCommandCMGS);
  cmgf_ = zlb::callbacks::make(&cmgf_, *this, &Service::AtCommandCMGF);
  cnmi_ = zlb::callbacks::make(&cnmi_, *this, &Service::AtCommandCNMI);
  cscs_ = zlb::callbacks::make(&cscs_, *this, &Service::AtCommandCSCS);
  csmp_ = zlb::callbacks::make(&csmp_, *this, &Service::AtCommandCSMP);
  pending_sms_.resize(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    port_names_.push_back(ports[i].name);
    // Created even for a port without an emulator, so that emulators_ can be indexed by port
    // number; such a port skips Init and keeps the defaults here.
    emulators_.push_back(std::make_unique<ModemEmulator>(store_, static_cast<int>(i), mutex_));
    zm::emulator* em = ports[i].emulator;
    if (em == nullptr) continue;
    emulators_.back()->Init(*em);
    em->register_custom_command("+CMGS", &cmgs_);
    em->register_custom_command("+CMGF", &cmgf_);
    em->register_custom_command("+CNMI", &cnmi_);
    em->register_custom_command("+CSCS", &cscs_);
    em->register_custom_command("+CSMP", &csmp_);
  }
}

ModemEmulator* Service::port_settings(int port) {
  return port >= 0 && port < port_count() ? emulators_[static_cast<size_t>(port)].get() : nullptr;
}

int Service::port_index(char const* name) const {
  // Nameless ports are skipped, so an empty name finds nothing and gives -1; of two equal names
  // the first wins.
  for (size_t i = 0; i < port_names_.size(); ++i)
    if (!port_names_[i].empty() && port_names_[i] == name) return static_cast<int>(i);
  return -1;
}

int Service::AtCommandCMGF(command_context& c) {
  if (port_of(c) < 0) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  switch (zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used)) {
    case read:
      c.response = framed(c, "+CMGF: 1");
      return used;
    case test:
      c.response = framed(c, "+CMGF: (1)");
      return used;
    case set: {
      int value = -1;
      // Text mode, 1, is the one mode offered; "+CMGF=0", the PDU mode, is an error.
      if (!numbers(text.substr(static_cast<size_t>(used)), &value, 1) || value != 1) return zm::custom_error;
      return c.length;
    }
    default:
      return used;
  }
}

int Service::AtCommandCNMI(command_context& c) {
  ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  switch (zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used)) {
    case read: {
      char b[80];
      const ModemEmulator::indications n = e->unsolicited();
      std::snprintf(b, sizeof b, "+CNMI: %d,%d,%d,%d,%d", n.mode, n.mt, n.bm, n.ds, n.bfr);
      c.response = framed(c, b);
      return used;
    }
    case test:
      c.response = framed(c, "+CNMI: (0,1,2),(0,1,2),(0,2),(0,1),(1)");
      return used;
    case set: {
      int v[5];
      if (!numbers(text.substr(static_cast<size_t>(used)), v, 5)) return zm::custom_error;
      // numbers gives -1 or a value of 0 or more, so an upper limit is enough where the range has
      // no gap. "2,1,,0,1" becomes 2, 1, -1, 0, 1 and leaves bm as it was.
      if (v[0] > 2 || v[1] > 2 || (v[2] != -1 && v[2] != 0 && v[2] != 2) || v[3] > 1 || (v[4] != -1 && v[4] != 1))
        return zm::custom_error;
      e->SetUnsolSmsConfig(v[0], v[1], v[2], v[3], v[4]);
      return c.length;
    }
    default:
      return zm::custom_error;
  }
}

int Service::AtCommandCSCS(command_context& c) {
  ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  switch (zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used)) {
    case read: {
      const SmsCharacterSet set = e->charset();
      char const* name = set == SMS_CHARSET_UTF8 ? "UTF-8" : set == SMS_CHARSET_IRA ? "IRA" : "UNKNOWN";
      c.response = framed(c, std::string("+CSCS: \"") + name + "\"");
      return used;
    }
    case test:
      c.response = framed(c, "+CSCS: (\"IRA\",\"UTF-8\")");
      return used;
    case set: {
      std::string value = text.substr(static_cast<size_t>(used));
      // Quotes come off only as a pair, and the size test keeps a lone quote from counting as both
      // ends. IRA works with or without quotes, but the case must match.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value == "UTF-8")
        e->set_charset(SMS_CHARSET_UTF8);
      else if (value == "IRA")
        e->set_charset(SMS_CHARSET_IRA);
      else
        return zm::custom_error;
      return c.length;
    }
    default:
      return zm::custom_error;
  }
}

int Service::AtCommandCSMP(command_context& c) {
  ModemEmulator* e = port_settings(port_of(c));
  if (e == nullptr) return zm::custom_error;
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  switch (zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used)) {
    case read: {
      char b[80];
      std::snprintf(b, sizeof b, "+CSMP: %d,%d,%d,%d", e->GetAtCSMPParameter(0), e->GetAtCSMPParameter(1),
                    e->GetAtCSMPParameter(2), e->GetAtCSMPParameter(3));
      c.response = framed(c, b);
      return used;
    }
    case test:
      c.response = framed(c, "+CSMP: (),(),(0),(0)");
      return used;
    case set: {
      std::string params = text.substr(static_cast<size_t>(used));
      int v[4];
      if (!numbers(params, v, 4)) return zm::custom_error;
      // pid and dcs must be there, if only as empty fields.
      if (std::count(params.begin(), params.end(), ',') != 3) return zm::custom_error;
      // "17,167,0,0" sets all four values. "17,167,," also has its three commas, and leaves pid
      // and dcs unchanged.
      if (!e->SetAtCSMPParameters(v[0], v[1], v[2], v[3])) return zm::custom_error;
      return c.length;
    }
    default:
      return zm::custom_error;
  }
}

// One message takes several calls. The first parses the number, opens the prompt and returns
// custom_pending; while p.pending is set, later calls go to compose, until it sends, drops or
// refuses the message. A call with cancel set drops it without looking at the text.
int Service::AtCommandCMGS(command_context& c) {
  int port = port_of(c);
  ModemEmulator* e = port_settings(port);
  if (e == nullptr) return zm::custom_error;
  PendingSMS& p = pending_sms_[static_cast<size_t>(port)];
  if (c.cancel) {
    p.pending = false;
    p.message = TxMessage();
    return 0;
  }
  // Must come before the parsing: while a message is open the text is its body, not a command.
  if (p.pending) return compose(c, port);
  std::string text(c.text, static_cast<size_t>(c.length));
  int used = 0;
  int form = zm::AtParseCommand(5, text.c_str(), static_cast<unsigned>(text.size()), used);
  if (form != set) return used;
  std::string rest = text.substr(static_cast<size_t>(used));
  if (rest.size() < 2 || rest[0] != '"') return zm::custom_error;
  size_t close = rest.find('"', 1);
  if (close == std::string::npos || close == 2) return zm::custom_error;
  // "12345" in quotes has its closing quote at position 6 and gives five characters. What follows
  // that quote, such as an address type, is not read.
  std::string number = rest.substr(1, close - 1);
  TxMessage m;
  if (number.empty() || !m.add_destination(number)) return zm::custom_error;
  const int f = e->GetAtCSMPParameter(0), vp = e->GetAtCSMPParameter(1);
  // In the first octet 0x20 asks for a status report and 0x10 announces a relative validity
  // period. With 17 (0x11) vp is passed on and no report is asked for; with the default 1 the
  // period is given as -1.
  m.SetMetaData((f & 0x20) != 0, (f & 0x10) != 0 ? vp : -1, port, reference_);
  ++reference_;
  p.message = m;
  p.pending = true;
  c.response = std::string{c.S3, c.S4} + "> ";
  return zm::custom_pending;
}

// The text may arrive in pieces, so the message grows in p from call to call, and custom_pending
// is returned until it ends. On escape, or Ctrl-Z with a successful send, the result is i, the
// number of characters before the terminator in this piece.
int Service::compose(command_context& c, int port) {
  PendingSMS& p = pending_sms_[static_cast<size_t>(port)];
  for (int i = 0; i < c.length; ++i) {
    unsigned char ch = static_cast<unsigned char>(c.text[i]);
    if (ch == escape) {
      --reference_;
      p.pending = false;
      p.message = TxMessage();
      return i;
    }
    if (ch == ctrl_z) {
      // The port's state is cleared before SendSMS, so a failed send leaves it ready for a new
      // +CMGS rather than still composing.
      p.pending = false;
      TxMessage m = std::move(p.message);
      p.message = TxMessage();
      if (!SendSMS(m)) return zm::custom_error;
      c.response = framed(c, "+CMGS: " + std::to_string(m.reference));
      return i;
    }
    // Tested before appending: with 256 characters held one more goes in, and the next, with 257
    // held, is refused. The terminators are handled above, so a text of 257 can still be sent.
    if (p.message.text.size() > text_limit) {
      --reference_;
      p.pending = false;
      p.message = TxMessage();
      return zm::custom_error;
    }
    // Stored byte for byte: line ends are kept, and the +CSCS character set is not consulted here.
    p.message.text += static_cast<char>(ch);
  }
  return zm::custom_pending;
}

}  // namespace zt::qnv::WlsCommon::SMS
