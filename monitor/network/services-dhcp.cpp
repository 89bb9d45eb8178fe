// The DHCP server's settings and the lease table.
#include "monitor/network/services-dhcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "monitor/branding.h"
#include "monitor/network/mac-address.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::services {

namespace {

// Keeps the DHCP server's settings and fixed addresses in the configuration store, checks them
// against the LAN, and turns the server's lease database into table rows. Each settings class has
// one field table, used by update() to read its record and by finalise() to write it.
// validate_config() has to run before the lease times are used, since it also corrects them. The
// lease reader does not use the settings: it splits the file into lines and words, gathers one
// block at a time, keeps one lease per address, and only then writes the escaped cells.
constexpr int DEFAULT_LEASE_ENTRIES = 5;
// A default lease time below one minute becomes this many minutes.
constexpr int FALLBACK_LEASE_MINUTES = 3600;

std::string lease_key(int index) {
  char key[zlb::configs::element::max_key + 1];
  std::snprintf(key, sizeof key, "dhcp-server-lease-%d", index);
  return key;
}

// A lease time of the database, "YYYY/MM/DD HH:MM:SS;", as local time; 0 when
// it does not read.
std::time_t lease_time(const std::string& date, const std::string& time_of_day) {
  // The caller split the line at blanks, so date and time are joined again to fit the one format.
  std::string text = date + " " + time_of_day;
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y/%m/%d %H:%M:%S;", &tm);
  if (end == nullptr) return 0;
  // strptime() leaves this field alone; -1 makes mktime() work out daylight saving itself, where
  // the 0 from above would put summer times an hour off.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : t;
}

// The text without its first `front` and last `back` characters; empty when
// it is not longer than both together.
std::string trimmed(const std::string& word, std::size_t front, std::size_t back) {
  // The test also keeps the unsigned subtraction below from wrapping. A five-character word with
  // front 1 and back 2 keeps its two middle characters.
  if (word.size() <= front + back) return std::string();
  return word.substr(front, word.size() - front - back);
}

void add_lease(std::vector<dhcp_lease>& table, const dhcp_lease& lease) {
  if (!lease.active || !lease.address.is_valid_and_nonzero() || lease.mac.empty()) return;
  for (auto& known : table)
    if (known.address == lease.address) {
      // Of several records for one address the one ending last wins; on equal ends the earlier one
      // in the file stays.
      if (lease.end > known.end) known = lease;
      return;
    }
  table.push_back(lease);
}

// Only the text is escaped. The attributes go in as they are, so they must be the caller's own
// markup.
std::string cell(const char* attributes, const std::string& text) {
  return std::string(" <td ") + attributes + ">" + html_escape(text);
}

}  // namespace

// --- fixed addresses ----------------------------------------------------------

dhcpd_static_lease::dhcpd_static_lease(zlb::configs::agent& store, int index) : element(store, lease_key(index), "") {}

zlb::configs::field_table dhcpd_static_lease::fields() {
  using namespace zlb::configs;
  // Reading and writing share this table, so a field added here is covered both ways. The address
  // helper is spelled out in full because the member of the same name hides it.
  return {flag('v', in_use), flag('e', enabled), text('l', label), text('m', mac), zlb::configs::address('i', address)};
}

void dhcpd_static_lease::update() { zlb::configs::read_fields(element, fields()); }

void dhcpd_static_lease::finalise() { element.set(zlb::configs::fields_text(fields())); }

void dhcpd_static_lease::rekey(int index) { element.set_key(lease_key(index).c_str()); }

int dhcpd_static_lease::validate() {
  int code = 0;
  // The address is judged first: with both bad the code is 1 and the MAC is left as it was.
  if (!address.is_valid_and_nonzero())
    code = 1;
  else if (!validate_mac_address(mac))
    code = 2;
  in_use = code == 0;
  return code;
}

// --- the server's settings -------------------------------------------------------

dhcpd_data::dhcpd_data(zlb::configs::agent& store, const branding::manager& brand)
    : leases(store, "dhcp-server-lease-entries", DEFAULT_LEASE_ENTRIES), element(store, "dhcp-server", "") {
  // The call fills all four values, but only the pool's two ends are kept as defaults.
  unsigned long address = 0, gateway = 0, first = 0, last = 0;
  brand.get_default_ip_configuration(address, gateway, first, last);
  pool_start.set_address(first);
  pool_end.set_address(last);
}

void dhcpd_data::update(bool parse) {
  if (parse) {
    zlb::configs::read_fields(element, fields());
  }
  leases.update(parse);
}

zlb::configs::field_table dhcpd_data::fields() {
  using namespace zlb::configs;
  return {flag('e', enabled), address('s', pool_start), address('n', pool_end),
          number('d', default_lease, LEASE_MINUTES), number('m', max_lease, LEASE_MINUTES)};
}

void dhcpd_data::finalise() {
  element.set(zlb::configs::fields_text(fields()));
  leases.finalise();
}

bool dhcpd_data::validate_config(interface::data& lan) {
  bool valid = false;
  // A LAN without its address and netmask yet has no subnet to serve (under
  // a zero netmask every pool would seem to lie in it).
  if (pool_start.is_valid_and_nonzero() && pool_end.is_valid_and_nonzero() &&
      lan.current_address.is_valid_and_nonzero() && lan.current_netmask.get_host_address() != 0) {
    unsigned long mask = lan.current_netmask.get_host_address();
    unsigned long net = lan.current_address.get_host_address() & mask;
    valid = (pool_start.get_host_address() & mask) == net && (pool_end.get_host_address() & mask) == net;
  }
  if (valid) {
    // The default is settled first because the maximum is measured against it: 0 and 1440 become
    // 3600 and 3600.
    if (default_lease < 1) default_lease = FALLBACK_LEASE_MINUTES;
    if (max_lease <= 0 || max_lease < default_lease) max_lease = default_lease;
  }
  config_valid.store(valid);
  return valid;
}

// --- the lease table ---------------------------------------------------------------

void dhcp_lease::clear() {
  address.set_address(0UL);
  mac.clear();
  hostname.clear();
  start = 0;
  end = 0;
  // A block that has no binding state line therefore counts as active.
  active = true;
}

void tokenise(const std::string& text, std::vector<std::string>& words, char const* separators) {
  std::size_t i = text.find_first_not_of(separators);
  while (i != std::string::npos) {
    std::size_t end = text.find_first_of(separators, i);
    words.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? end : text.find_first_not_of(separators, end);
  }
}

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the ampersand of a reference just added is not
    // escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

void parse_dhcp_leases_file(std::string& table, char const* attributes) {
  int fd = ::open(zt::platform::unit_path(DHCPD_LEASES_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<dhcp_lease> leases;
  dhcp_lease lease;
  // A lease enters the list only at its closing brace, so a block cut off by the end of the file
  // is dropped.
  bool in_block = false;
  std::string buffer;
  std::string line;
  char piece[64];
  bool at_eof = false;
  while (true) {
    if (!read_line_until_eof(at_eof, buffer, line)) {
      if (at_eof) break;
      // A line may span several pieces, so they collect in buffer until a whole line is there. A
      // read error counts as the end of the file, and the leases found so far are still shown.
      ssize_t n = ::read(fd, piece, sizeof piece);
      if (n <= 0)
        at_eof = true;
      else
        buffer.append(piece, static_cast<std::size_t>(n));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> w;
    tokenise(line, w, " \t");
    if (w.empty()) continue;
    if (!in_block) {
      if (w[0] == "lease" && w.size() >= 2) {
        // The same object serves every block; without this a lease with no host name would show
        // the one before it.
        lease.clear();
        // A dotted address, never a name; anything else leaves none.
        if (!zlb::configs::read_dotted(w[1].c_str(), lease.address)) lease.address.invalidate();
        in_block = true;
      }
      continue;
    }
    if (w[0] == "hardware" && w.size() >= 3 && w[1] == "ethernet") {
      // Drops the semicolon that ends the statement.
      lease.mac = trimmed(w[2], 0, 1);
    } else if (w[0] == "client-hostname" && w.size() >= 2) {
      // Drops the opening quote, and the closing quote with its semicolon.
      lease.hostname = trimmed(w[1], 1, 2);
    } else if (w[0] == "binding" && w.size() >= 3 && w[1] == "state") {
      if (w[2] == "free;") lease.active = false;
    } else if ((w[0] == "starts" || w[0] == "ends") && w.size() >= 4) {
      (w[0] == "starts" ? lease.start : lease.end) = lease_time(w[2], w[3]);
    } else if (w[0] == "}") {
      add_lease(leases, lease);
      in_block = false;
    }
  }
  ::close(fd);

  for (const auto& l : leases) {
    std::tm tm{};
    std::time_t end = l.end;
    ::localtime_r(&end, &tm);
    char ends[64];
    std::snprintf(ends, sizeof ends, "%02d:%02d:%02d %02d/%02d/%04d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                  tm.tm_mon + 1, tm.tm_year + 1900);
    table += "<tr>";
    table += cell(attributes, l.address.get_address_str());
    table += cell(attributes, l.mac);
    table += cell(attributes, l.hostname);
    table += cell(attributes, ends);
  }
}

}  // namespace zt::qnv::services
