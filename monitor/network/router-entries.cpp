// The router's entries: records and validation codes.
#include "monitor/network/router-entries.h"

#include <cstdio>
#include <cstdlib>

#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::router {

namespace {

using firewall::MATCH_INPUT;
using firewall::MATCH_OUTPUT;

std::string key(const char* format, int index) {
  char name[zlb::configs::element::max_key + 1];
  std::snprintf(name, sizeof name, format, index);
  return name;
}

std::string format(const char* f, auto... values) {
  char buffer[zlb::configs::element::max_value + 1];
  std::snprintf(buffer, sizeof buffer, f, values...);
  return buffer;
}

// Numbers as the router reads them: unsigned decimal, kept as int.
int number(const char* text) { return static_cast<int>(std::strtoul(text, nullptr, 10)); }

bool contiguous(const zlb::tcpip::address& mask) {
  std::uint32_t m = static_cast<std::uint32_t>(mask.get_host_address());
  // The ones from the top, then only zeros: ~m + 1 is a power of two.
  std::uint32_t inverted = ~m;
  return (inverted & (inverted + 1)) == 0;
}

template <typename Entry>
int refuse(Entry& e, int code) {
  e.in_use = false;
  return code;
}

template <typename Entry>
int accept(Entry& e) {
  e.in_use = true;
  return 0;
}

}  // namespace

// --- static routes ---------------------------------------------------------------

static_route::static_route(zlb::configs::agent& store, int index) : element(store, key("static-route-%d", index), "") {}

void static_route::rekey(int index) { element.set_key(key("static-route-%d", index).c_str()); }

void static_route::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char k = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (k) {
      case 'v': in_use = number(value) != 0; break;
      case 'e': enabled = number(value) != 0; break;
      case 't': record::address(value, target); break;
      case 'n': record::address(value, netmask); break;
      case 'i': iface = static_cast<interface::interfaces>(number(value)); break;
      case 'g': record::address(value, gateway); break;
      case 'm': metric = number(value) < 0 ? 0 : number(value); break;
      default: break;
    }
  }
}

void static_route::finalise() {
  element.formatted_set("v=%d;e=%d;t=%s;n=%s;m=%d;i=%d;g=%s", in_use ? 1 : 0, enabled ? 1 : 0,
                        target.get_address_str().c_str(), netmask.get_address_str().c_str(), metric,
                        static_cast<int>(iface), gateway.get_address_str().c_str());
}

int static_route::validate() {
  if (!contiguous(netmask)) return refuse(*this, 1);
  if (!target.is_valid_and_nonzero()) return refuse(*this, 2);
  target.set_address(target.get_host_address() & netmask.get_host_address());
  if (iface == interface::IFACE_NONE && !gateway.is_valid_and_nonzero()) return refuse(*this, 3);
  return accept(*this);
}

// --- policy routes ---------------------------------------------------------------

policy_route::policy_route(zlb::configs::agent& store, int index) : element(store, key("policy-route-%d", index), "") {}

void policy_route::rekey(int index) { element.set_key(key("policy-route-%d", index).c_str()); }

void policy_route::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char k = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (k) {
      case 'o': in_use = number(value) != 0; break;
      case 'z': enabled = number(value) != 0; break;
      case 'p': iface = static_cast<interface::interfaces>(number(value)); break;
      case 'r': chain = number(value); break;
      case 'q': record::address(value, gateway); break;
      default: break;
    }
  }
  match.update(element);
}

void policy_route::finalise() {
  match.finalise(element, format("o=%d;z=%d;p=%d;r=%d;q=%s", in_use ? 1 : 0, enabled ? 1 : 0,
                                 static_cast<int>(iface), chain, gateway.get_address_str().c_str()));
}

int policy_route::validate() {
  if (chain != CHAIN_FORWARDED && chain != CHAIN_FROM_UNIT) return refuse(*this, 1);
  if (chain == CHAIN_FROM_UNIT) match.bits &= ~MATCH_INPUT;
  match.drop_ports_unless_tcp_or_udp();
  // The table decides where the traffic goes out.
  match.bits &= ~MATCH_OUTPUT;
  if (!match.source_ok()) return refuse(*this, 2);
  if (!match.source_ports_ok()) return refuse(*this, 3);
  if (!match.destination_ok()) return refuse(*this, 4);
  if (!match.destination_ports_ok()) return refuse(*this, 5);
  if (iface == interface::IFACE_NONE && !gateway.is_valid_and_nonzero()) return refuse(*this, 6);
  if (match.bits == 0) return refuse(*this, 7);
  return accept(*this);
}

// --- QoS routes ------------------------------------------------------------------

qos_route::qos_route(zlb::configs::agent& store, int index) : element(store, key("qos-route-%d", index), "") {}

void qos_route::rekey(int index) { element.set_key(key("qos-route-%d", index).c_str()); }

void qos_route::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char k = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (k) {
      case 'o': in_use = number(value) != 0; break;
      case 'z': enabled = number(value) != 0; break;
      case 'p': queue = number(value); break;
      default: break;
    }
  }
  match.update(element);
}

void qos_route::finalise() {
  match.finalise(element, format("o=%d;p=%d;z=%d", in_use ? 1 : 0, queue, enabled ? 1 : 0));
}

int qos_route::validate() {
  match.drop_ports_unless_tcp_or_udp();
  if (!match.source_ok()) return refuse(*this, 1);
  if (!match.source_ports_ok()) return refuse(*this, 2);
  if (!match.destination_ok()) return refuse(*this, 3);
  if (!match.destination_ports_ok()) return refuse(*this, 4);
  const int interfaces_only = MATCH_INPUT | MATCH_OUTPUT;
  const bool nothing_else = (match.bits & ~interfaces_only) == 0;
  match.bits &= ~MATCH_INPUT;
  if (nothing_else) return refuse(*this, 5);
  return accept(*this);
}

}  // namespace zt::qnv::router
