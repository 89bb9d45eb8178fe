// The router's entries: records and validation codes.
#include "monitor/network/router-entries.h"

#include <cstdio>
#include <cstdlib>

#include "zlb/configs/field-table.h"

namespace zt::qnv::router {

namespace {

using firewall::MATCH_INPUT;
using firewall::MATCH_OUTPUT;

// The buffer takes the longest key an element allows plus the closing zero; snprintf cuts a longer
// name instead of writing past it. The format must hold one %d.
std::string key(const char* format, int index) {
  char name[zlb::configs::element::max_key + 1];
  std::snprintf(name, sizeof name, format, index);
  return name;
}

// The router reads its records' numbers as unsigned decimal, kept as int.
zlb::configs::field interface_row(char letter, interface::interfaces& member) {
  // The row keeps a reference to the entry's member, so a table built from it must not outlive the
  // entry; update and finalise build one for a single call and drop it.
  return zlb::configs::other(
      letter,
      [&member](const char* v) {
        member = static_cast<interface::interfaces>(zlb::configs::read_unsigned_number(v));
      },
      [&member] { return std::to_string(static_cast<int>(member)); });
}

bool contiguous(const zlb::tcpip::address& mask) {
  std::uint32_t m = static_cast<std::uint32_t>(mask.get_host_address());
  // The ones from the top, then only zeros: ~m + 1 is a power of two.
  std::uint32_t inverted = ~m;
  return (inverted & (inverted + 1)) == 0;
}

// A refused entry keeps its other fields and its place in the list; the cleared in_use is what
// makes the execution pass it over.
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

zlb::configs::field_table fields(static_route& r) {
  using namespace zlb::configs;
  // One table serves both reading and writing, so a letter added here is parsed and stored alike.
  return {unsigned_flag('v', r.in_use),
          unsigned_flag('e', r.enabled),
          address('t', r.target),
          address('n', r.netmask),
          other(
              'm',
              [&r](const char* v) {
                // Text such as "-4" can come out of the unsigned reading as a negative int, which
                // is held to 0.
                int metric = read_unsigned_number(v);
                r.metric = metric < 0 ? 0 : metric;
              },
              [&r] { return std::to_string(r.metric); }),
          interface_row('i', r.iface),
          address('g', r.gateway)};
}

// The policy and QoS routes' own fields; their match's follow them.
zlb::configs::field_table fields(policy_route& r) {
  using namespace zlb::configs;
  // The match keeps its fields in the same record, so letters here must not clash with its own;
  // the gateway is q here, while a static route has it under g.
  return {unsigned_flag('o', r.in_use), unsigned_flag('z', r.enabled), interface_row('p', r.iface),
          unsigned_number('r', r.chain), address('q', r.gateway)};
}

zlb::configs::field_table fields(qos_route& r) {
  using namespace zlb::configs;
  return {unsigned_flag('o', r.in_use), unsigned_number('p', r.queue), unsigned_flag('z', r.enabled)};
}

}  // namespace

// --- static routes ---------------------------------------------------------------

static_route::static_route(zlb::configs::agent& store, int index) : element(store, key("static-route-%d", index), "") {}

void static_route::rekey(int index) { element.set_key(key("static-route-%d", index).c_str()); }

void static_route::update() { zlb::configs::read_fields(element, fields(*this)); }

void static_route::finalise() { zlb::configs::write_fields(element, fields(*this)); }

int static_route::validate() {
  if (!contiguous(netmask)) return refuse(*this, 1);
  if (!target.is_valid_and_nonzero()) return refuse(*this, 2);
  target.set_address(target.get_host_address() & netmask.get_host_address());
  // A gateway is asked for only without an interface; with one, the execution takes the
  // interface's peer and leaves this field alone.
  if (iface == interface::IFACE_NONE && !gateway.is_valid_and_nonzero()) return refuse(*this, 3);
  return accept(*this);
}

// --- policy routes ---------------------------------------------------------------

policy_route::policy_route(zlb::configs::agent& store, int index) : element(store, key("policy-route-%d", index), "") {}

void policy_route::rekey(int index) { element.set_key(key("policy-route-%d", index).c_str()); }

void policy_route::update() {
  zlb::configs::read_fields(element, fields(*this));
  match.update(element);
}

void policy_route::finalise() { match.finalise(element, zlb::configs::fields_text(fields(*this))); }

// The first failed check gives the code. The match is trimmed on the way, and bits dropped before
// a refusal stay dropped. For chain 2 with bits 15, the input (1) and output (2) bits go and 12
// remains.
int policy_route::validate() {
  if (chain != CHAIN_FORWARDED && chain != CHAIN_FROM_UNIT) return refuse(*this, 1);
  // Traffic the unit sends itself came in on no interface, so an input match could not hold for
  // it.
  if (chain == CHAIN_FROM_UNIT) match.bits &= ~MATCH_INPUT;
  // This comes before the port checks, so that leftover port text cannot refuse an entry whose
  // protocol has no ports.
  match.drop_ports_unless_tcp_or_udp();
  // The table decides where the traffic goes out.
  match.bits &= ~MATCH_OUTPUT;
  if (!match.source_ok()) return refuse(*this, 2);
  if (!match.source_ports_ok()) return refuse(*this, 3);
  if (!match.destination_ok()) return refuse(*this, 4);
  if (!match.destination_ports_ok()) return refuse(*this, 5);
  if (iface == interface::IFACE_NONE && !gateway.is_valid_and_nonzero()) return refuse(*this, 6);
  // Tested last, because the drops above can empty a match: chain 2 with bits 3 ends at 0. An
  // empty match would take all the chain's traffic.
  if (match.bits == 0) return refuse(*this, 7);
  return accept(*this);
}

// --- QoS routes ------------------------------------------------------------------

qos_route::qos_route(zlb::configs::agent& store, int index) : element(store, key("qos-route-%d", index), "") {}

void qos_route::rekey(int index) { element.set_key(key("qos-route-%d", index).c_str()); }

void qos_route::update() {
  zlb::configs::read_fields(element, fields(*this));
  match.update(element);
}

void qos_route::finalise() { match.finalise(element, zlb::configs::fields_text(fields(*this))); }

int qos_route::validate() {
  match.drop_ports_unless_tcp_or_udp();
  if (!match.source_ok()) return refuse(*this, 1);
  if (!match.source_ports_ok()) return refuse(*this, 2);
  if (!match.destination_ok()) return refuse(*this, 3);
  if (!match.destination_ports_ok()) return refuse(*this, 4);
  const int interfaces_only = MATCH_INPUT | MATCH_OUTPUT;
  const bool nothing_else = (match.bits & ~interfaces_only) == 0;
  // Only the outgoing interface matters to a queue, so the input bit goes even when the entry is
  // refused: bits 3 give code 5 and leave 2.
  match.bits &= ~MATCH_INPUT;
  if (nothing_else) return refuse(*this, 5);
  return accept(*this);
}

}  // namespace zt::qnv::router
