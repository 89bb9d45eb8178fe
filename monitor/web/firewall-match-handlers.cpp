// The packet match's web keys and the address and port texts.
#include "monitor/web/firewall-match-handlers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/network/interface-data.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::web {

namespace {

using firewall::packet_match;

// Counts characters of the stored text, since the get handler cuts before the result is escaped. A
// MAC taken by the set handler has 17 characters and is never cut.
constexpr std::size_t MAC_TEXT = 31;

// strtoul in base 10, kept in a 32-bit field ("-1" gives -1).
int decimal(char const* text) { return static_cast<int>(static_cast<unsigned>(std::strtoul(text, nullptr, 10))); }

std::string address_text(const zlb::tcpip::address& a, int prefix) {
  std::string text = a.get_address_str();
  if (prefix != -1) text += "/" + std::to_string(prefix);
  return text;
}

std::string ports_text(int low, int high) {
  char out[32];
  format_port_range(out, low, high);
  return out;
}

// One row ties a web key to the one bit it switches in the match's bits.
struct criterion {
  const char* key;
  int bit;
};

// Both handlers look their keys up here, and the bit then selects the case in their switches. A
// new row needs a case in each: without one the get answers -100, while the set switches the bit,
// stores no value and still answers 0.
constexpr criterion CRITERIA[] = {
    {"inc-iface", firewall::MATCH_INPUT},   {"out-iface", firewall::MATCH_OUTPUT},
    {"proto", firewall::MATCH_PROTOCOL},    {"src-mac", firewall::MATCH_MAC},
    {"src-addr", firewall::MATCH_SOURCE},   {"src-port", firewall::MATCH_SOURCE_PORTS},
    {"dest-addr", firewall::MATCH_DESTINATION}, {"dest-port", firewall::MATCH_DESTINATION_PORTS},
};

// Matches whole keys only, so the get handler has to take off "-edit" or "-m" first. The result
// points into the constant table, and is null for an unknown key.
const criterion* find(const std::string& key) {
  for (const auto& c : CRITERIA)
    if (key == c.key) return &c;
  return nullptr;
}

}  // namespace

// The longest result is two times -2147483648 with a dash between: 11 + 1 + 11 characters and the
// NUL make exactly 24. The order of low and high is not checked.
void format_port_range(char* out, int low, int high) {
  if (high == -1)
    std::snprintf(out, 24, "%d", low);
  else
    std::snprintf(out, 24, "%d-%d", low, high);
}

// Works on locals and assigns address and prefix together at the end, so each early false leaves
// the caller's values whole. The prefix is read as well as written, so callers must set it before
// the call.
bool parse_ip_mask(char* text, zlb::tcpip::address& address, int& prefix) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  char* slash = std::strchr(text, '/');
  std::string host = slash == nullptr ? std::string(text) : std::string(text, slash);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.pop_back();
  // A text that is no address is refused, never taken as 0.0.0.0 (which
  // would match every packet); an empty one is no address.
  zlb::tcpip::address parsed;
  if (!host.empty() && !interface::parse_dotted(host.c_str(), parsed)) return false;
  int bits_set = prefix;
  if (slash == nullptr) {
    bits_set = -1;
  } else {
    char* rest = slash + 1;
    while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (*rest != '\0') {
      // A dot tells a dotted mask from a plain bit count.
      if (std::strchr(rest, '.') != nullptr) {
        zlb::tcpip::address mask;
        if (!interface::parse_dotted(rest, mask)) return false;
        unsigned long bits = mask.get_host_address() & 0xFFFFFFFFUL;
        int ones = 0;
        bool zero_seen = false;
        for (int bit = 31; bit >= 0; --bit) {
          if (bits & (1UL << bit)) {
            if (zero_seen) {
              ones = -1;
              break;
            }
            ++ones;
          } else {
            zero_seen = true;
          }
        }
        bits_set = ones;
      } else {
        bits_set = decimal(rest);
      }
    }
    // The unsigned comparison catches negative numbers too: -1 becomes 4294967295, which is above
    // 32.
    if (static_cast<unsigned>(bits_set) > 32) bits_set = -1;
  }
  if (bits_set != -1 && parsed.is_valid()) {
    unsigned long mask = bits_set == 0 ? 0 : (0xFFFFFFFFUL << (32 - bits_set)) & 0xFFFFFFFFUL;
    parsed.set_address(parsed.get_host_address() & mask);
  }
  address = parsed;
  prefix = bits_set;
  return true;
}

// Never refuses a text, which is why the set handler can call it after switching the bit. The
// caller must pass a buffer it can lose, as the separator is overwritten.
void parse_port_range(char* text, int& low, int& high) {
  bool digit = false;
  // One digit anywhere is enough to go on; a text such as "any" has none and gives -1 for both.
  for (char* p = text; *p != '\0'; ++p) digit = digit || std::isdigit(static_cast<unsigned char>(*p));
  if (!digit) {
    low = high = -1;
    return;
  }
  char* separator = std::strchr(text, ':');
  // A colon is looked for first, so a dash separates only when there is no colon.
  if (separator == nullptr) separator = std::strchr(text, '-');
  if (separator == nullptr) {
    low = decimal(text);
    high = -1;
    return;
  }
  *separator = '\0';
  // The number ends at the first character that is no digit, so "1000 - 2000" gives 1000 in spite
  // of the space before the dash.
  low = decimal(text);
  char* rest = separator + 1;
  while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  // With the spaces skipped, an empty rest means no high port: "443-" gives 443 and -1, not 443
  // and 0.
  high = *rest != '\0' ? decimal(rest) : -1;
}

// Takes the form off the key, looks up the base key, then lets the criterion's bit decide whether
// the stored value is shown at all.
bool firewall_match_get_handler(packet_match& match, zlb::web::request& request, int argc, char const** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    request.set_result(-100);
    return true;
  }
  std::string key = argv[0];
  std::string base = key;
  enum { plain, edit, matched } form = plain;
  // The size test leaves a key that is nothing but the suffix as it is; the lookup then refuses
  // it.
  if (base.size() > 5 && base.compare(base.size() - 5, 5, "-edit") == 0) {
    form = edit;
    base.resize(base.size() - 5);
  } else if (base.size() > 2 && base.compare(base.size() - 2, 2, "-m") == 0) {
    form = matched;
    base.resize(base.size() - 2);
  }
  const criterion* c = find(base);
  // Only the addresses and ports have an edit form.
  bool editable = c != nullptr && (c->bit & (firewall::MATCH_SOURCE | firewall::MATCH_SOURCE_PORTS |
                                             firewall::MATCH_DESTINATION | firewall::MATCH_DESTINATION_PORTS));
  if (c == nullptr || (form == edit && !editable)) {
    request.set_result(-100);
    return true;
  }
  const bool on = (match.bits & c->bit) != 0;
  if (form == matched) {
    request.set_result(on ? 1 : 0);
    return true;
  }
  // A criterion that is off hides its stored value. The edit form answers an empty text in place
  // of "Any", so that an input field stays blank.
  if (!on) {
    if (editable)
      request.set_result(form == edit ? "" : "Any", true);
    else
      request.set_result(-1);
    return true;
  }
  switch (c->bit) {
    case firewall::MATCH_INPUT: request.set_result(static_cast<int>(match.input)); break;
    case firewall::MATCH_OUTPUT: request.set_result(static_cast<int>(match.output)); break;
    case firewall::MATCH_PROTOCOL: request.set_result(match.protocol); break;
    // The true asks for escaping, which turns a "<" in the text into "&lt;".
    case firewall::MATCH_MAC: request.set_result(match.mac.substr(0, MAC_TEXT), true); break;
    case firewall::MATCH_SOURCE: request.set_result(address_text(match.source, match.source_prefix), true); break;
    case firewall::MATCH_SOURCE_PORTS:
      request.set_result(ports_text(match.source_first, match.source_last), true);
      break;
    case firewall::MATCH_DESTINATION:
      request.set_result(address_text(match.destination, match.destination_prefix), true);
      break;
    case firewall::MATCH_DESTINATION_PORTS:
      request.set_result(ports_text(match.destination_first, match.destination_last), true);
      break;
    default: request.set_result(-100); break;
  }
  return true;
}

// All refusals come before the first write to the match. Keep that order: a check placed after the
// bit is switched could leave a refused call half done.
bool firewall_match_set_handler(packet_match& match, zlb::web::request& request, int argc, char const** argv) {
  if (argc < 3 || argv[0] == nullptr || argv[1] == nullptr || argv[2] == nullptr) {
    request.set_result(-25);
    return true;
  }
  const criterion* c = find(argv[0]);
  if (c == nullptr) {
    request.set_result(-10);
    return true;
  }
  // The MAC text reaches the packet filter's command lines: only an
  // Ethernet address, in one form; an empty one may switch the criterion off.
  std::string mac;
  // An empty MAC passes only with flag 0. The local text then stays empty, which later tells the
  // switch to keep the stored one.
  if (c->bit == firewall::MATCH_MAC && !canonical_mac(argv[1], mac) && !(*argv[1] == '\0' && decimal(argv[2]) == 0)) {
    request.set_result(-10);
    return true;
  }
  // An address criterion that does not parse is refused like a bad MAC,
  // the match as it was.
  zlb::tcpip::address address;
  int prefix = -1;
  const bool address_key = c->bit == firewall::MATCH_SOURCE || c->bit == firewall::MATCH_DESTINATION;
  if (address_key) {
    // Seeds the parser with the prefix of the side being set, for a text that ends in a bare
    // slash.
    prefix = c->bit == firewall::MATCH_SOURCE ? match.source_prefix : match.destination_prefix;
    std::string copy = argv[1];
    if (!parse_ip_mask(copy.data(), address, prefix)) {
      request.set_result(-10);
      return true;
    }
  }
  // A flag without digits reads as 0 and switches the criterion off. The value below is stored
  // either way, so it is there when the criterion is switched on again.
  if (decimal(argv[2]) != 0)
    match.bits |= c->bit;
  else
    match.bits &= ~c->bit;
  // The parsers cut their text: a copy of the value.
  std::string value = argv[1];
  switch (c->bit) {
    case firewall::MATCH_INPUT: match.input = static_cast<interface::interfaces>(decimal(value.c_str())); break;
    case firewall::MATCH_OUTPUT: match.output = static_cast<interface::interfaces>(decimal(value.c_str())); break;
    case firewall::MATCH_PROTOCOL: match.protocol = decimal(value.c_str()); break;
    case firewall::MATCH_MAC:
      if (!mac.empty()) match.mac = mac;
      break;
    case firewall::MATCH_SOURCE:
      match.source = address;
      match.source_prefix = prefix;
      break;
    case firewall::MATCH_SOURCE_PORTS: parse_port_range(value.data(), match.source_first, match.source_last); break;
    case firewall::MATCH_DESTINATION:
      match.destination = address;
      match.destination_prefix = prefix;
      break;
    case firewall::MATCH_DESTINATION_PORTS:
      parse_port_range(value.data(), match.destination_first, match.destination_last);
      break;
    default: break;
  }
  request.set_result(0);
  return true;
}

}  // namespace zt::qnv::web
