// The dynamic-DNS and routing-daemon settings, and the daemons' files.
#include "monitor/network/services-routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::services {

// --- dynamic DNS -------------------------------------------------------------------

dyndns_data::dyndns_data(zlb::configs::agent& store)
    : element(store, "dyndns-conf", ""), domain_element(store, "dyndns-dom", "") {}

// The password runs to the end of the record.
zlb::configs::field_table dyndns_data::fields() {
  using namespace zlb::configs;
  return {flag('e', enabled), unsigned_number('s', provider), text('u', user), text('p', password)};
}

void dyndns_data::update() {
  // Naming 'p' lets the password take the rest of the record: "p=se;cret" reads as "se;cret" and
  // is not cut at the ";".
  zlb::configs::read_fields(element, fields(), 'p');
  host = domain_element.peek();
}

void dyndns_data::finalise() {
  element.set(zlb::configs::fields_text(fields()));
  domain_element.set(host.c_str());
}

// --- routing daemons ----------------------------------------------------------------

zebra_data::zebra_data(arena& a) : access(a.store, "Dynamic routing"), element(a.store, "zebra-conf", "") {
  a.firewall.register_service_access(&access);
  // The first argument is the IP protocol number: 6 is TCP and 17 UDP, each with a port. OSPF is
  // itself protocol 89 and has no ports, so its rule carries 0.
  access.add_rule(6, 179);  // BGP
  access.add_rule(89, 0);   // OSPF
  access.add_rule(17, 520); // RIP
  access.enabled.store(true);
}

zlb::configs::field_table zebra_data::fields() {
  using namespace zlb::configs;
  // Reading and saving share this table, so its order is the order of the saved record.
  return {flag('e', rip_enabled),      flag('a', rip_operator_config), unsigned_number('v', rip_version, RIP_VERSIONS),
          flag('p', rip_passive),      unsigned_number('c', rip_classes), flag('b', bgp_enabled),
          flag('o', ospf_enabled)};
}

void zebra_data::update() { zlb::configs::read_fields(element, fields()); }

void zebra_data::finalise() { element.set(zlb::configs::fields_text(fields())); }

// --- files ---------------------------------------------------------------------------

bool file_compare(char const* first, char const* second) {
  int a = ::open(zt::platform::unit_path(first).c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as different, so a working copy without a previous one
  // reads as changed.
  if (a < 0) return false;
  int b = ::open(zt::platform::unit_path(second).c_str(), O_RDONLY | O_CLOEXEC);
  if (b < 0) {
    ::close(a);
    return false;
  }
  bool same = true;
  char x[4096], y[4096];
  while (same) {
    ssize_t n = ::read(a, x, sizeof x);
    if (n < 0) {
      same = false;
      break;
    }
    // Fill the same count from the second file.
    ssize_t m = 0;
    // One read may return fewer bytes than asked for, so this goes on until the block is level
    // with the first file's.
    while (m < n) {
      ssize_t r = ::read(b, y + m, static_cast<std::size_t>(n - m));
      if (r <= 0) break;
      m += r;
    }
    // A count below n means the second file ended early or failed; memcmp then does not run on the
    // unfilled part of y.
    if (m != n || std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) {
      same = false;
      break;
    }
    if (n == 0) break;
  }
  if (same) {
    // The loop ends with the first file, so a longer second one shows only here: against 5000
    // equal bytes, a file of 5001 still yields one. A read error gives -1 and also counts as
    // different.
    char extra;
    same = ::read(b, &extra, 1) == 0;
  }
  ::close(a);
  ::close(b);
  return same;
}

void log_errors(char const* name, char const* path) {
  int fd = ::open(zt::platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string buffer, line;
  char piece[256];
  bool at_eof = false;
  while (true) {
    // Lines already buffered go out before more is read. After the end of the file one more pass
    // hands over a last line that has no line end.
    if (read_line_until_eof(at_eof, buffer, line)) {
      std::cout << "ROUTING: " << name << ": " << line << std::endl;
      continue;
    }
    if (at_eof) break;
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n <= 0)
      at_eof = true;
    else
      buffer.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace zt::qnv::services
