// The dynamic-DNS and routing-daemon settings, and the daemons' files.
#include "monitor/network/services-routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/record-fields.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::services {

namespace {

std::string format(const char* f, auto... values) {
  char buffer[zlb::configs::element::max_value + 1];
  std::snprintf(buffer, sizeof buffer, f, values...);
  return buffer;
}

unsigned unsigned_number(const char* text) { return static_cast<unsigned>(std::strtoul(text, nullptr, 10)); }

}  // namespace

// --- dynamic DNS -------------------------------------------------------------------

dyndns_data::dyndns_data(zlb::configs::agent& store)
    : element(store, "dyndns-conf", ""), domain_element(store, "dyndns-dom", "") {}

void dyndns_data::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 'p')) {
    switch (key) {
      case 'e': enabled = record::flag(value); break;
      case 's': provider = unsigned_number(value); break;
      case 'u': user = value; break;
      case 'p': password = value; break;
      default: break;
    }
  }
  host = domain_element.peek();
}

void dyndns_data::finalise() {
  element.set(format("e=%d;s=%d;u=%s;p=%s", enabled ? 1 : 0, static_cast<int>(provider), user.c_str(),
                     password.c_str())
                  .c_str());
  domain_element.set(host.c_str());
}

// --- routing daemons ----------------------------------------------------------------

zebra_data::zebra_data(arena& a) : access(a.store, "Dynamic routing"), element(a.store, "zebra-conf", "") {
  a.firewall.register_service_access(&access);
  access.add_rule(6, 179);  // BGP
  access.add_rule(89, 0);   // OSPF
  access.add_rule(17, 520); // RIP
  access.enabled.store(true);
}

void zebra_data::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (key) {
      case 'e': rip_enabled = record::flag(value); break;
      case 'a': rip_operator_config = record::flag(value); break;
      case 'v': rip_version = unsigned_number(value); break;
      case 'p': rip_passive = record::flag(value); break;
      case 'c': rip_classes = unsigned_number(value); break;
      case 'b': bgp_enabled = record::flag(value); break;
      case 'o': ospf_enabled = record::flag(value); break;
      default: break;
    }
  }
}

void zebra_data::finalise() {
  element.set(format("e=%d;a=%d;v=%d;p=%d;c=%d;b=%d;o=%d", rip_enabled ? 1 : 0, rip_operator_config ? 1 : 0,
                     static_cast<int>(rip_version), rip_passive ? 1 : 0, static_cast<int>(rip_classes),
                     bgp_enabled ? 1 : 0, ospf_enabled ? 1 : 0)
                  .c_str());
}

// --- files ---------------------------------------------------------------------------

bool file_compare(char const* first, char const* second) {
  int a = ::open(zt::platform::unit_path(first).c_str(), O_RDONLY | O_CLOEXEC);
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
    while (m < n) {
      ssize_t r = ::read(b, y + m, static_cast<std::size_t>(n - m));
      if (r <= 0) break;
      m += r;
    }
    if (m != n || std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) {
      same = false;
      break;
    }
    if (n == 0) break;
  }
  if (same) {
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
