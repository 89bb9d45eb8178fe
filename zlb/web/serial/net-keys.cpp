// The raw pipe's, telnet server's and Modbus gateway's keys: each record is
// described as a list of its keys and fields, which one getter and one
// setter serve.
#include "zlb/web/serial/net-keys.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zlb/configs/tokenise.h"
#include "zlb/web/arguments.h"
#include "zlb/web/serial/modem-keys.h"

namespace zlb::web::serial {

namespace {

using zt::qnv::web::check_argc_min;

// The setter gives this answer for get-only keys too, since its lookup passes over them.
constexpr char const* UNKNOWN_KEY = "-10";
constexpr char const* REFUSED_TEXT = "-1";

// Tells the getter and setter where a key's value lives: the flag, count and separator kinds use a
// pointer in the key itself, the address and port kinds use the record's listen, remote or backup.
enum kinds {
  flag,
  count,
  listen_addr,
  listen_port,
  connect_addr,
  connect_port,
  backup_addr,
  backup_port,
  separator,
  unsigned_count,
};

// Which calls see a key.
enum uses { get_and_set, get_only };

// The lists below fill this by position, so the order of the members matters. A count key passes
// nullptr for flag_field to reach count_field, and a separator has to spell out everything before
// char_field. The pointer that matches the kind must be set, as the getter and setter follow it
// unchecked.
struct key {
  char const* name;
  kinds kind;
  bool* flag_field = nullptr;
  int* count_field = nullptr;
  uses use = get_and_set;
  unsigned* unsigned_field = nullptr;
  unsigned char* char_field = nullptr;
};

// Owns the list of keys but merely points into the caller's data, which must outlive it. Whoever
// builds one must set listen, remote or backup whenever the list holds a key of that kind; those
// left null have no such keys.
struct record {
  std::vector<key> keys;
  zlb::tcpip::address* listen = nullptr;
  zlb::tcpip::FQDNAddress* remote = nullptr;
  zlb::tcpip::FQDNAddress* backup = nullptr;
};

// The result points into rec.keys and is good as long as that record lives. With setting true, a
// get-only key is treated as not found.
key const* find(record const& rec, char const* name, bool setting) {
  for (auto const& k : rec.keys)
    if (std::strcmp(k.name, name) == 0 && (!setting || k.use == get_and_set)) return &k;
  return nullptr;
}

bool get(zlb::web::request& r, int argc, char const** argv, record const& rec, char const* who) {
  if (!check_argc_min(r, argc, argv, who, 1)) return true;
  key const* k = find(rec, argv[0], false);
  if (k == nullptr) {
    r.set_result(UNKNOWN_KEY, false);
    return true;
  }
  switch (k->kind) {
    case flag: r.set_result(*k->flag_field ? 1 : 0); break;
    // The int goes through unsigned first, so a value comes back as it was sent: with a 32-bit
    // int, "4294967295" is stored as -1 and still reads 4294967295.
    case count: r.set_result(static_cast<unsigned long>(static_cast<unsigned>(*k->count_field))); break;
    case listen_addr: r.set_result(rec.listen->get_address_str(), true); break;
    case listen_port: r.set_result(static_cast<unsigned>(rec.listen->get_host_port())); break;
    case connect_addr: r.set_result(rec.remote->host, true); break;
    case connect_port: r.set_result(static_cast<unsigned>(rec.remote->port)); break;
    case backup_addr: r.set_result(rec.backup->host, true); break;
    case backup_port: r.set_result(static_cast<unsigned>(rec.backup->port)); break;
    // A zero character means no separator and must read as an empty text, not as a text of one
    // zero byte.
    case separator: {
      const char c = static_cast<char>(*k->char_field);
      r.set_result(c == '\0' ? std::string() : std::string(1, c), true);
      break;
    }
    case unsigned_count: r.set_result(*k->unsigned_field); break;
  }
  return true;
}

// The key is looked up before the value is asked for, so an unknown key is answered -10 even
// without a value. Each refusal returns before its field is written, and "0" is answered once the
// switch has stored the value.
bool set(zlb::web::request& r, int argc, char const** argv, record const& rec, char const* who) {
  if (!check_argc_min(r, argc, argv, who, 1)) return true;
  key const* k = find(rec, argv[0], true);
  if (k == nullptr) {
    r.set_result(UNKNOWN_KEY, false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, who, 2)) return true;
  char const* value = argv[1];
  // Read for every key but used by the flag and count kinds alone. Text that is no number gives 0,
  // which turns a flag off; ports have a stricter parser of their own.
  const unsigned long number = std::strtoul(value, nullptr, 10);
  unsigned short port = 0;
  switch (k->kind) {
    case flag:
      *k->flag_field = number != 0;
      break;
    case count:
      *k->count_field = static_cast<int>(number);
      break;
    case unsigned_count:
      *k->unsigned_field = static_cast<unsigned>(number);
      break;
    // Takes the first character and ignores the rest. An empty value stores its terminating zero,
    // which the getter shows as empty.
    case separator:
      *k->char_field = static_cast<unsigned char>(value[0]);
      break;
    case listen_addr: {
      if (!host_text_allowed(value)) {
        r.set_result(REFUSED_TEXT, false);
        return true;
      }
      // Parsed into a local copy, so an address that fails leaves the listening one as it was.
      zlb::tcpip::address parsed;
      if (!parsed.set_address(value)) {
        r.set_result(REFUSED_TEXT, false);
        return true;
      }
      // An address without a port of its own keeps the listening port.
      if (std::strchr(value, ':') == nullptr) parsed.set_port(rec.listen->get_host_port());
      *rec.listen = parsed;
      break;
    }
    case listen_port:
    case connect_port:
    case backup_port:
      // A port that does not fit is refused, never wrapped to 16 bits.
      if (!parse_port_number(value, port)) {
        r.set_result(REFUSED_TEXT, false);
        return true;
      }
      if (k->kind == listen_port) rec.listen->set_port(port);
      else if (k->kind == connect_port) rec.remote->port = port;
      else rec.backup->port = port;
      break;
    // The host is checked for its characters and stored as text; nothing is resolved here. The
    // port has a key of its own.
    case connect_addr:
    case backup_addr:
      if (!host_text_allowed(value)) {
        r.set_result(REFUSED_TEXT, false);
        return true;
      }
      (k->kind == connect_addr ? rec.remote : rec.backup)->SetHost(value);
      break;
  }
  r.set_result("0", false);
  return true;
}

// The keys point straight into d, so a set through this description changes the caller's record
// with no copying back.
record describe(zlb::serial::raw::net_data& d) {
  record rec;
  rec.listen = &d.local;
  rec.remote = &d.remote;
  rec.keys = {
      {"use-loopback", flag, &d.use_loopback},
      {"listen-addr", listen_addr},
      {"listen-port", listen_port},
      {"reply-to-last-source", flag, &d.reply_to_sender},
      {"connect-addr", connect_addr},
      {"connect-port", connect_port},
      {"net-type", count, nullptr, &d.transport},
      {"net-dir", count, nullptr, &d.mode},
      {"conn-retry", count, nullptr, &d.reconnect_s},
      {"conn-fails", count, nullptr, &d.connect_attempts},
      {"accept-new", flag, &d.accept_while_connected},
      {"keepalive", count, nullptr, &d.keepalive_minutes},
      {"tcp-nodelay", flag, &d.no_delay},
  };
  return rec;
}

// Takes the fields one by one because the telnet and Modbus records name them differently,
// take_over and takeover for instance. There is no remote or backup here, so a connect or backup
// key added to this list would follow a null pointer.
record describe_listener(zlb::tcpip::address& listen, bool& accept_new, int& keepalive, bool& no_delay) {
  record rec;
  rec.listen = &listen;
  rec.keys = {
      {"listen-addr", listen_addr},
      {"listen-port", listen_port},
      {"accept-new", flag, &accept_new},
      {"keepalive", count, nullptr, &keepalive},
      {"tcp-nodelay", flag, &no_delay},
  };
  return rec;
}

// Two members are easily confused: rec.listen points at listen_address, while d.listen is the flag
// behind "can-listen". The phone book is not in the list, since "pb" is dispatched before this
// description is built.
record describe(zlb::serial::modem::net_data& d) {
  record rec;
  rec.listen = &d.listen_address;
  rec.remote = &d.connect_address;
  rec.keys = {
      {"use-loopback", flag, &d.use_loopback},
      {"listen-addr", listen_addr},
      {"listen-port", listen_port},
      {"connect-addr", connect_addr},
      {"connect-port", connect_port},
      {"alternate-dial-string-port-separator", separator, nullptr, nullptr, get_and_set, nullptr,
       &d.address_separator},
      {"dial-mode", count, nullptr, &d.dial_mode},
      {"dial-connect-timeout", count, nullptr, &d.connect_timeout},
      {"can-listen", flag, &d.listen},
      {"use-cmep", flag, &d.handshake},
      {"delay-before-connect", count, nullptr, &d.connect_delay},
      {"keepalive", count, nullptr, &d.keepalive},
      {"tcp-nodelay", flag, &d.no_delay},
  };
  return rec;
}

// The "master" keys use remote and the "backup-master" keys use backup. "udp-dest" is a count,
// unlike the similar flag of the raw pipe, so a 2 stays 2 and is not reduced to 1.
record describe(zlb::serial::dnp3::data& d) {
  record rec;
  rec.listen = &d.listen;
  rec.remote = &d.primary;
  rec.backup = &d.backup;
  rec.keys = {
      {"use-loopback", flag, &d.use_loopback},
      {"listen-addr", listen_addr},
      {"listen-port", listen_port},
      {"master-addr", connect_addr},
      {"backup-master-port", backup_port},
      {"backup-master-addr", backup_addr},
      {"master-port", connect_port},
      {"station-type", count, nullptr, &d.mode},
      {"keepalive", count, nullptr, &d.idle_hold_s},
      {"tcp-nodelay", flag, &d.no_delay},
      {"tcp-accept-new", flag, &d.takeover},
      {"tcp-conn-timeout", count, nullptr, &d.period_s},
      {"tcp-conn-fails", count, nullptr, &d.cycles},
      {"address", count, nullptr, &d.kept},
      {"udp-dest", count, nullptr, &d.reply_to_sender},
      {"master-only", flag, &d.masters_only},
      {"debug", flag, &d.debug},
      // Set together through "backup-hold".
      {"backup-hold-seconds", unsigned_count, nullptr, nullptr, get_only, &d.backup_hold_s},
      {"backup-hold-type", unsigned_count, nullptr, nullptr, get_only, &d.backup_hold_mode},
  };
  return rec;
}

}  // namespace

// Accepts digits alone, so a sign, a space or an empty text is refused where strtoul would let it
// through. Leading zeros are fine: "0080" gives 80. On failure port is left untouched.
bool parse_port_number(char const* text, unsigned short& port) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long value = 0;
  for (char const* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    // Checked after every digit, so value never exceeds 655359 and cannot overflow however long
    // the text is. "70000" passes 7, 70, 700 and 7000 and is refused at the last digit.
    if (value > 65535) return false;
  }
  port = static_cast<unsigned short>(value);
  return true;
}

// Also applied to the phone book's descriptions and dial strings, so tightening it for host names
// would restrict those as well.
bool host_text_allowed(char const* text) {
  if (text == nullptr || !zlb::configs::is_field_text(text)) return false;
  for (char const* p = text; *p; ++p) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would be
    // refused as if they were control characters.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The description is a temporary that lives until get returns, which is as long as the key found
// in it is needed. The other wrappers rely on the same.
bool raw_serial_get(zlb::web::request& r, int argc, char const** argv, zlb::serial::raw::net_data& d) {
  return get(r, argc, argv, describe(d), "raw_serial_get");
}

bool raw_serial_set(zlb::web::request& r, int argc, char const** argv, zlb::serial::raw::net_data& d) {
  return set(r, argc, argv, describe(d), "raw_serial_set");
}

bool telnet_server_get(zlb::web::request& r, int argc, char const** argv, zlb::serial::telnet::telnet_data& d) {
  return get(r, argc, argv, describe_listener(d.listen, d.take_over, d.keepalive_minutes, d.no_delay),
             "telnet_server_get");
}

bool telnet_server_set(zlb::web::request& r, int argc, char const** argv, zlb::serial::telnet::telnet_data& d) {
  return set(r, argc, argv, describe_listener(d.listen, d.take_over, d.keepalive_minutes, d.no_delay),
             "telnet_server_set");
}

bool modbus_gateway_get(zlb::web::request& r, int argc, char const** argv, zlb::serial::modbus::data& d) {
  return get(r, argc, argv, describe_listener(d.listen, d.takeover, d.idle_s, d.no_delay), "modbus_gateway_get");
}

// "keepalive" sets idle_s here, the counterpart of keepalive_minutes in the telnet record.
bool modbus_gateway_set(zlb::web::request& r, int argc, char const** argv, zlb::serial::modbus::data& d) {
  return set(r, argc, argv, describe_listener(d.listen, d.takeover, d.idle_s, d.no_delay), "modbus_gateway_set");
}

}  // namespace zlb::web::serial

namespace zlb::web::serial {

bool modem_emul_net_get(zlb::web::request& r, int argc, char const** argv, zlb::serial::modem::net_data& d) {
  // The words are checked before argv[0] is read because a call may come with none; such a call
  // falls through to get, which answers it as too short. The book may be null, and phone_book_get
  // answers for that.
  if (argc >= 1 && argv != nullptr && std::strcmp(argv[0], "pb") == 0) return phone_book_get(r, argc, argv, d.book);
  return get(r, argc, argv, describe(d), "modem_emul_net_get");
}

bool modem_emul_net_set(zlb::web::request& r, int argc, char const** argv, zlb::serial::modem::net_data& d) {
  if (argc >= 1 && argv != nullptr && std::strcmp(argv[0], "pb") == 0) return phone_book_set(r, argc, argv, d.book);
  return set(r, argc, argv, describe(d), "modem_emul_net_set");
}

bool dnp3_gateway_get(zlb::web::request& r, int argc, char const** argv, zlb::serial::dnp3::data& d) {
  return get(r, argc, argv, describe(d), "dnp3_gateway_get");
}

// "backup-hold" takes the type and then the seconds: with 1 and 30 the mode becomes 1 and the hold
// 30. Both are written after the word count is checked, so a short call changes neither. They are
// read back through "backup-hold-type" and "backup-hold-seconds", as the getter does not know
// "backup-hold" itself.
bool dnp3_gateway_set(zlb::web::request& r, int argc, char const** argv, zlb::serial::dnp3::data& d) {
  if (argc >= 1 && argv != nullptr && std::strcmp(argv[0], "backup-hold") == 0) {
    if (!check_argc_min(r, argc, argv, "dnp3_gateway_set", 3)) return true;
    d.backup_hold_mode = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    d.backup_hold_s = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    r.set_result("0", false);
    return true;
  }
  return set(r, argc, argv, describe(d), "dnp3_gateway_set");
}

}  // namespace zlb::web::serial
