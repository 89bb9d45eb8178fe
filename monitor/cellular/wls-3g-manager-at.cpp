// The cellular manager's commands on every serial port's modem emulator:
// registration, signal, operating mode, the packet session's access point,
// the SIM's state and the few SMS settings with one value; and the
// registration of the identification and SMS command sets beside them.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "monitor/arena.h"
#include "monitor/cellular/csv-parser.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/cellular/wls-common-at.h"
#include "monitor/service.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"

namespace zt::qnv::wls_3g {

namespace zm = zlb::serial::modem;

namespace {

// form_of passes the parser's result straight through, so these values have to equal the ones
// AtParseCommand returns. For "+CREG" the four forms are "+CREG", "+CREG=", "+CREG?" and
// "+CREG=?".
enum forms : int { execute = 1, set = 2, read = 3, test = 4 };

// The line end comes from the emulator's own S3 and S4 characters, so replies follow the
// terminal's settings instead of a fixed CR LF.
std::string crlf(zm::command_context const& c) { return std::string{c.S3, c.S4}; }

// These words are the same ones "!MODE=" accepts, so a reply can be sent back as a setting. Any
// value other than the two named modes reads as DISABLED.
char const* mode_name(WlsCommon::operating_modes m) {
  switch (m) {
    case WlsCommon::packet_data: return "PKT";
    case WlsCommon::circuit_switched: return "CSD";
    default: return "DISABLED";
  }
}

// The name length includes the prefix character: 5 for "+CREG", 8 for "+CGDCONT". On return, used
// is the number of characters taken so far, so a set form's value starts at c.text + used;
// handlers return that count, plus any value characters they accept.
int form_of(zm::command_context const& c, unsigned name_length, int& used) {
  used = 0;
  return zm::AtParseCommand(name_length, c.text, static_cast<unsigned>(c.length), used);
}

// An optional decimal field: empty gives -1; anything else but digits is
// false.
bool optional_number(CommaParser::Parser& p, int& out) {
  std::string field;
  if (!CommaParser::GetNextOptional(p, field)) return false;
  // Signs are refused below, so -1 can only mean an empty field and stays distinct from a given 0.
  out = -1;
  if (field.empty()) return true;
  // At most five digits (99999) reach std::stoi, which would throw on a number too large for an
  // int.
  if (field.size() > 5) return false;
  for (char ch : field)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  out = std::stoi(field);
  return true;
}

}  // namespace

// The handlers bound to the manager, and the identification commands.
struct manager::emulator_commands {
  // One set of handlers is bound to the manager and shared by all ports: the emulators are handed
  // the addresses of these members, and at_commands_ keeps them alive.
  explicit emulator_commands(manager& m) : identification(m.arena_) {
    mode = zlb::callbacks::make(&mode, m, &manager::at_command_wls_switch_mode);
    creg = zlb::callbacks::make(&creg, m, &manager::AtCommandCREG);
    cgreg = zlb::callbacks::make(&cgreg, m, &manager::AtCommandCGREG);
    csq = zlb::callbacks::make(&csq, m, &manager::at_command_wls_rssi);
    csms = zlb::callbacks::make(&csms, m, &manager::AtCommandCSMS);
    cmee = zlb::callbacks::make(&cmee, m, &manager::AtCommandCMEE);
    cgdcont = zlb::callbacks::make(&cgdcont, m, &manager::AtCommandCGDCONT);
    cpin = zlb::callbacks::make(&cpin, m, &manager::AtCommandCPIN);
  }
  zm::command_handler mode, creg, cgreg, csq, csms, cmee, cgdcont, cpin;
  WlsCommon::AtCommand::Commands identification;
};

void manager::initialise_emulator_commands(int ports) {
  at_commands_ = std::make_shared<emulator_commands>(*this);
  zlb::serial::controller& c = arena_.serial.get_controller();
  // A port with no handler, or with one that is not a modem emulator, gives a null cast and is
  // passed over.
  for (int i = 0; i < ports; ++i)
    if (auto* em = dynamic_cast<zm::emulator*>(c.get_serial_handler(i, 2))) register_cellular_commands(*em);
  sms.initialise_custom_at_commands(c, ports);
  sms.set_serial_loop(c.get_core());
  at_commands_->identification.initialise_custom_at_commands(c, ports);
}

void manager::register_cellular_commands(zm::emulator& em) {
  // This may run without initialise_emulator_commands, so the first call creates the set and later
  // ones reuse it.
  if (!at_commands_) at_commands_ = std::make_shared<emulator_commands>(*this);
  emulator_commands& a = *at_commands_;
  em.register_custom_command("!MODE", &a.mode);
  em.register_custom_command("+CREG", &a.creg);
  em.register_custom_command("+CGREG", &a.cgreg);
  em.register_custom_command("+CSQ", &a.csq);
  em.register_custom_command("+CSMS", &a.csms);
  em.register_custom_command("+CMEE", &a.cmee);
  em.register_custom_command("+CGDCONT", &a.cgdcont);
  em.register_custom_command("+CPIN", &a.cpin);
}

// Like the other handlers, it returns how many characters of the command it took, or custom_error.
// "!MODE=PKT" has 6 characters taken by the parser and 3 by the value, so 9 is returned.
int manager::at_command_wls_switch_mode(zm::command_context& c) {
  int used = 0;
  switch (form_of(c, 5, used)) {
    case execute:
      return c.length == 5 ? 5 : zm::custom_error;
    case read:
      c.response = crlf(c) + "!MODE: " + mode_name(configured_mode()) + crlf(c);
      return used;
    case test:
      c.response = crlf(c) + "!MODE: (PKT, CSD, DISABLED)" + crlf(c);
      return used;
    case set: {
      std::string value(c.text + used, static_cast<size_t>(c.length - used));
      WlsCommon::operating_modes mode;
      // Only the start of the value is compared: "PKTX" selects PKT and counts three characters,
      // while a shortened "DIS" matches nothing and is refused.
      if (value.compare(0, 8, "DISABLED") == 0) {
        mode = WlsCommon::disabled;
        used += 8;
      } else if (value.compare(0, 3, "PKT") == 0) {
        mode = WlsCommon::packet_data;
        used += 3;
      } else if (value.compare(0, 3, "CSD") == 0) {
        mode = WlsCommon::circuit_switched;
        used += 3;
      } else {
        return zm::custom_error;
      }
      // Repeating the current mode neither touches the module nor writes the configuration. On a
      // change the mode is set first, so that the saved record holds the new one.
      if (configured_mode() != mode) {
        set_operating_mode(mode);
        arena_.owner.write_config();
      }
      c.response = crlf(c) + "!MODE: " + mode_name(configured_mode()) + crlf(c);
      return used;
    }
    default:
      return zm::custom_error;
  }
}

// Serves both registration queries, which differ only in name and in which status they report. The
// first field is a fixed 0, and set and test forms are refused; a circuit status of 1 reads
// "+CREG: 0,1".
int manager::registration_command(zm::command_context& c, char const* name, bool packet) {
  unsigned length = static_cast<unsigned>(std::char_traits<char>::length(name));
  int used = 0;
  switch (form_of(c, length, used)) {
    case execute:
      return static_cast<unsigned>(c.length) == length ? used : zm::custom_error;
    case read: {
      observed o = snapshot();
      c.response = crlf(c) + name + ": 0," + std::to_string(static_cast<int>(packet ? o.packet : o.circuit)) + crlf(c);
      return used;
    }
    default:
      return zm::custom_error;
  }
}

int manager::AtCommandCREG(zm::command_context& c) { return registration_command(c, "+CREG", false); }

int manager::AtCommandCGREG(zm::command_context& c) { return registration_command(c, "+CGREG", true); }

// Parses its own forms without form_of. Anything not followed by "=" gets the reading and counts
// only the four name characters; a bare "+CSQ=" is refused, and "=" with a character other than
// "?" is accepted without a reply.
int manager::at_command_wls_rssi(zm::command_context& c) {
  char b[64];
  if (c.length <= 4 || c.text[4] != '=') {
    std::snprintf(b, sizeof b, "%c%c+CSQ: %d,99%c%c", c.S3, c.S4, snapshot().rssi, c.S3, c.S4);
    c.response = b;
    return 4;
  }
  if (c.length == 5) return zm::custom_error;
  if (c.text[5] == '?') {
    std::snprintf(b, sizeof b, "%c%c+CSQ: (0-31,99),(99)%c%c", c.S3, c.S4, c.S3, c.S4);
    c.response = b;
  }
  return 6;
}

int manager::AtCommandCSMS(zm::command_context& c) {
  int used = 0;
  switch (form_of(c, 5, used)) {
    case read:
      // No line end is added here, because the final result begins with its own; adding one would
      // put an empty line before OK.
      c.response = crlf(c) + "+CSMS: 0,1,1,1";
      return used;
    case test:
      c.response = crlf(c) + "+CSMS: (0)" + crlf(c);
      return used;
    case set:
      // Exactly one character may follow "=". Checking the length first keeps the index within the
      // command.
      if (c.length != used + 1 || c.text[used] != '0') return zm::custom_error;
      c.response = crlf(c) + "+CSMS: 1,1,1";
      return used + 1;
    default:
      return zm::custom_error;
  }
}

int manager::AtCommandCMEE(zm::command_context& c) {
  int used = 0;
  switch (form_of(c, 5, used)) {
    case read:
      c.response = crlf(c) + "+CMEE: 0";
      return used;
    case test:
      c.response = crlf(c) + "+CMEE: (0)" + crlf(c);
      return used;
    // Setting 0 is accepted but changes nothing, as it is the only value on offer.
    case set:
      if (c.length != used + 1 || c.text[used] != '0') return zm::custom_error;
      return used + 1;
    default:
      return zm::custom_error;
  }
}

// Reads or replaces the access point in the current SIM's profile. A set is checked completely
// before the profile is touched, so a refused command leaves the old access point in place.
int manager::AtCommandCGDCONT(zm::command_context& c) {
  int used = 0;
  int form = form_of(c, 8, used);
  if (form == test) {
    c.response = crlf(c) + "+CGDCONT: (1),\"IP\",,,(0,1),(0,1)" + crlf(c);
    return used;
  }
  if (form != read && form != set) return zm::custom_error;
  ppp::data& d = ppp.get_data();
  // A negative index, meaning no current SIM, falls back to the first SIM's profile.
  int sim = std::max(0, current_sim_index());
  if (form == read) {
    std::string apn;
    bool valid = false;
    {
      // The lock covers only the copy of the access point; the reply is built from that copy
      // afterwards.
      zlb::os::mutex_guard g(d.profiles.lock());
      ppp::profile* p = d.profiles.GetSimProfile(sim);
      valid = p != nullptr && p->in_use;
      if (valid) apn = p->apn.peek();
    }
    // Without a profile in use, the type and access point are empty strings. The closing zeros are
    // fixed, since the set form checks its compression values but does not store them.
    c.response = crlf(c) + "+CGDCONT: 1,\"" + (valid ? "IP" : "") + "\",\"" + apn + "\",0,0";
    return used;
  }
  std::string params(c.text + used, static_cast<size_t>(c.length - used));
  // A quote left open (the line split at a ";" inside it) is no value.
  if (std::count(params.begin(), params.end(), '"') % 2 != 0) return zm::custom_error;
  CommaParser::Parser parser(params, 0, false);
  int cid = -1, d_comp = -1, h_comp = -1;
  std::string type, apn, address;
  // The fields are taken strictly in order, each call moving the parser on. 1,"IP","NEW.APN",,0,1
  // gives context 1, the type, the name, an empty address, then 0 and 1; a seventh field leaves
  // characters unconsumed and is refused.
  if (!optional_number(parser, cid) || !CommaParser::GetNextOptional(parser, type) ||
      !CommaParser::GetNextOptional(parser, apn) || !CommaParser::GetNextOptional(parser, address) ||
      !optional_number(parser, d_comp) || !optional_number(parser, h_comp) ||
      parser.CharactersConsumed() < params.size())
    return zm::custom_error;
  // The context must be given as 1, because an empty field is -1. The type and both compression
  // fields may be empty, as -1 passes their upper limits.
  if (cid != 1 || (!type.empty() && type != "IP") || d_comp >= 2 || h_comp > 1 || apn.size() > ppp::APN_MAX ||
      !ppp::apn_acceptable(apn))
    return zm::custom_error;
  {
    zlb::os::mutex_guard g(d.profiles.lock());
    ppp::profile* p = d.profiles.GetSimProfile(sim);
    if (p == nullptr) return zm::custom_error;
    p->apn.set(apn.c_str());
    p->validate();
    p->changed = true;
  }
  // Only the session's own debug lines, which carry no secrets.
  d.debug = true;
  // Called once the profile lock has been released, so the restart does not run under it.
  ppp.restart_with_settings();
  return c.length;
}

int manager::AtCommandCPIN(zm::command_context& c) {
  int used = 0;
  switch (form_of(c, 5, used)) {
    case read: {
      // Stays null for any SIM state not listed, such as 0, which leads to the error reply below.
      char const* state = nullptr;
      switch (snapshot().sim_state) {
        case 1: state = "READY"; break;
        case 2:
        case 3: state = "SIM PIN"; break;
        case 4: state = "SIM PUK"; break;
        case 5: state = "SIM PIN2"; break;
        case 6: state = "SIM PUK2"; break;
      }
      if (state == nullptr) {
        // No SIM: the error is the line's final result.
        c.response = crlf(c) + "+CME ERROR: 10" + crlf(c);
        // Tells the emulator to add neither OK nor ERROR after the reply already built.
        return zm::custom_no_result;
      }
      c.response = crlf(c) + "+CPIN: " + state;
      return used;
    }
    case test:
      c.response = crlf(c);
      return used;
    // Setting is refused, so a PIN cannot be entered through this command.
    default:
      return zm::custom_error;
  }
}

}  // namespace zt::qnv::wls_3g
