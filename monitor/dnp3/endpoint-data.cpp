// Reading and writing the endpoint's and the masters' records.
#include "monitor/dnp3/endpoint-data.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zlb/configs/field-table.h"

namespace zt::qnv::dnp3 {

namespace {

// Unsigned decimal; false for text that is not a number.
bool to_number(const char* text, unsigned long& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && end != text;
}

// Dotted text, optionally with ":port": reading a record never waits on the
// name service. A port, when given, comes back in `port`; text that is not
// of this form leaves the address as it was.
void parse_dotted(const char* text, zlb::tcpip::address& out, long& port) {
  std::string host = text;
  long given = -1;
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    unsigned long n = 0;
    if (!to_number(host.c_str() + colon + 1, n) || n > 65535 ||
        host.find_first_not_of("0123456789", colon + 1) != std::string::npos)
      return;
    given = static_cast<long>(n);
    host.resize(colon);
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return;
  out.set_address(static_cast<unsigned long>(ntohl(a.s_addr)));
  port = given;
}

std::string master_key(int index) { return "dnp3-os-mast-" + std::to_string(index); }

// A setting given as an unsigned decimal, kept to the bits given; text that
// is no such number leaves it as it is.
template <class T>
zlb::configs::field setting(char letter, std::atomic<T>& member, zlb::configs::field_range range = {},
                            unsigned long bits = ~0UL) {
  zlb::configs::field f = zlb::configs::other(
      letter,
      [&member, bits](const char* v) {
        unsigned long n = 0;
        if (to_number(v, n)) member = static_cast<T>(n & bits);
      },
      [&member] { return std::to_string(static_cast<int>(member.load())); });
  f.range = range;
  return f;
}

// A master's record as it is read and written: the address with its port
// given apart ("p", 0 for none) or after it ("i", in records of other makers).
struct master_record {
  zlb::tcpip::address address;
  bool have_address = false;
  long port = -1;
  long address_port = -1;
};

zlb::configs::field_table master_fields(master& m, master_record& r) {
  using namespace zlb::configs;
  return {setting('e', m.enabled),
          other(
              'i',
              [&r](const char* v) {
                r.have_address = true;
                parse_dotted(v, r.address, r.address_port);
              },
              [&r] { return r.address.is_valid() ? r.address.get_address_str() : std::string(); }),
          other(
              'p',
              [&r](const char* v) {
                unsigned long n = 0;
                if (to_number(v, n) && n <= 65535) r.port = static_cast<long>(n);
              },
              [&r] { return std::to_string(r.port); }),
          setting('d', m.link_address),
          setting('u', m.unsolicited)};
}

zlb::configs::field_table endpoint_fields(endpoint_data& d) {
  return {setting('m', d.mode, MODES),
          setting('d', d.local_address),
          setting('e', d.default_master),
          setting('o', d.use_loopback),
          setting('p', d.port, LISTEN_PORTS, 0xFFFF),
          setting('l', d.limit_master),
          setting('t', d.keepalive, KEEPALIVE_SECONDS),
          setting('c', d.confirm_timeout, CONFIRM_SECONDS),
          setting('r', d.confirm_resends, CONFIRM_RESENDS),
          setting('n', d.unsol_default),
          setting('u', d.use_local_time)};
}

}  // namespace

master::master(zlb::configs::agent& store, int i) : index(i), element_(store, master_key(i), "") {
  address_.invalidate();
}

zlb::tcpip::address master::address() const {
  zlb::os::mutex_guard g(lock_);
  return address_;
}

void master::address(const zlb::tcpip::address& a) {
  zlb::os::mutex_guard g(lock_);
  address_ = a;
}

bool master::configured() const {
  zlb::os::mutex_guard g(lock_);
  return address_.is_valid_and_nonzero();
}

void master::update() {
  master_record r;
  r.address.invalidate();
  zlb::configs::read_fields(element_, master_fields(*this, r));
  // A port in "i" stands unless "p" gives another (our own records keep
  // the port in "p" alone, and its 0 means none).
  long port = r.port;
  if (r.address_port > 0 && port <= 0) port = r.address_port;
  zlb::os::mutex_guard g(lock_);
  if (r.have_address) address_ = r.address;
  if (port >= 0 && address_.is_valid()) address_.set_port(static_cast<int>(port));
}

void master::finalise() {
  master_record r;
  r.address = address();
  r.port = r.address.is_valid() ? r.address.get_host_port() : 0;
  zlb::configs::write_fields(element_, master_fields(*this, r));
}

endpoint_data::endpoint_data(zlb::configs::agent& store) : element_(store, "dnp3-os-config", "") {
  for (int i = 0; i < MASTERS; ++i) masters.push_back(std::make_unique<master>(store, i));
}

void endpoint_data::update() {
  // f-k, q, s and any other key of older releases are skipped.
  zlb::configs::read_fields(element_, endpoint_fields(*this));
  for (auto& m : masters) m->update();
}

void endpoint_data::finalise() {
  zlb::configs::write_fields(element_, endpoint_fields(*this));
  for (auto& m : masters) m->finalise();
}

zlb::tcpip::address endpoint_data::listen_address() const {
  return zlb::tcpip::address(0UL, static_cast<unsigned short>(port.load()));
}

std::vector<master*> endpoint_data::unsolicited_masters() {
  std::vector<master*> out;
  for (auto& m : masters)
    if (m->configured() && m->unsolicited) out.push_back(m.get());
  return out;
}

}  // namespace zt::qnv::dnp3
