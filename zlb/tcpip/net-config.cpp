// The start-up network files and routing rules. Every file is a path of the
// unit, under the platform root; every rewrite goes through "<file>.new",
// which replaces the file only once it is complete.
#include "zlb/tcpip/net-config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/root.h"
#include "zlb/os/write-all.h"

namespace zlb::tcpip {

namespace {

// Reads and rewrites the start-up files rc.conf, resolv.conf, dhclient.conf and the interface
// files, and keeps routing rules as text records in a configuration store. Readers pass a file
// line by line through one shared line_reader and let the tests in net_files decide which line
// counts. Setters check their input first, then copy the old file without the lines of one key,
// add the new ones and rename the result into place. The public readers and setters of files and
// rules take lock_, which also guards the shared reader; the private rc_value relies on its caller
// holding it.
constexpr const char* RC_CONF = "/etc/rc.conf";
constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
constexpr const char* DHCLIENT_CONF = "/etc/dhclient.conf";
constexpr const char* IFCONFIG_FILE = "/etc/ifconfig.";
constexpr const char* ROUTE_RECORD = "net-config-route-c-%d";
// Ample for a rule: with dotted addresses the longest text is 11 characters of type, 3 times 15 of
// address and 3 semicolons, 59 in all.
constexpr int ROUTE_TEXT = 128;
constexpr int HOST_NAME_SIZE = 64;
constexpr mode_t FILE_MODE = 0644;

// String literals, so the pointers that get_timezones hands out stay valid for the whole run and
// must not be freed.
constexpr const char* TIME_ZONES[] = {
    "Australia - ACT/NSW/VIC", "Australia - NT",  "Australia - QLD", "Australia - SA",
    "Australia - Tas",         "Australia - WA", "New Zealand",
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// Stops at the terminator too, as 0 is not a blank, so it can be used on a line's very end.
const char* skip_blanks(const char* p) {
  while (blank(*p)) ++p;
  return p;
}

// The run of characters up to the next blank or the end.
std::string word_at(const char* p) {
  const char* end = p;
  while (*end != 0 && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  return std::string(p, end);
}

std::string unit(const std::string& path) { return zt::platform::unit_path(path); }

// An open descriptor, closed at the end of its scope.
struct descriptor {
  int fd;
  explicit descriptor(int f) : fd(f) {}
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  bool ok() const { return fd >= 0; }
  // The close's own result counts: a full disk may show only there.
  bool close_now() {
    int r = ::close(fd);
    // Forgets the number so that the destructor does not close it again; by then it could belong
    // to another file.
    fd = -1;
    return r == 0;
  }
};

int open_read(const std::string& unit_path) { return ::open(unit(unit_path).c_str(), O_RDONLY | O_CLOEXEC); }

bool read_all(int fd, std::string& text) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal has failed without reading and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// A file written whole beside the one it replaces ("<file>.new"), put in
// its place by commit; removed when it is never committed.
class replacement {
 public:
  explicit replacement(const std::string& unit_path) : path_(unit(unit_path)), fresh_(path_ + ".new") {}
  ~replacement() {
    // Nothing is removed unless this object opened the new file itself, and after a commit the
    // name no longer belongs to it.
    if (written_ && !committed_) ::unlink(fresh_.c_str());
  }
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  bool write(const std::string& text) {
    descriptor out(::open(fresh_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE));
    if (!out.ok()) return false;
    // Set as soon as the file exists, before its content is written, so that a failed write also
    // gets its partial file removed.
    written_ = true;
    return zlb::os::write_all(out.fd, text) && out.close_now();
  }
  bool commit() {
    // Both names are in the same directory, so rename swaps the file in one step: a reader opens
    // either the old content or the complete new one.
    committed_ = ::rename(fresh_.c_str(), path_.c_str()) == 0;
    return committed_;
  }

 private:
  // Must stay declared before fresh_, whose initialiser reads it.
  std::string path_;
  std::string fresh_;
  bool written_ = false;
  bool committed_ = false;
};

// The key file's replacement: every line of the old file but those that
// set key, in order, then the added lines. False when the old file cannot
// be read or the new one written.
bool prepare_rewrite(replacement& r, const char* unit_path, const char* key, const std::string& added) {
  std::string old;
  {
    descriptor in(open_read(unit_path));
    if (!in.ok() || !read_all(in.fd, old)) return false;
  }
  std::string text;
  std::size_t start = 0;
  while (start < old.size()) {
    std::size_t end = old.find('\n', start);
    // A last line without a newline is handled like the others and gets one when kept, so that the
    // added text starts on a line of its own.
    if (end == std::string::npos) end = old.size();
    std::string line = old.substr(start, end - start);
    std::string bare = line;
    // Only the copy used for the test loses its carriage return; a kept line goes out with it.
    // Without this a line holding just the key and "\r" would not be seen as setting it.
    if (!bare.empty() && bare.back() == '\r') bare.pop_back();
    if (!net_files::line_sets(bare.c_str(), key)) text += line + "\n";
    start = end + 1;
  }
  text += added;
  return r.write(text);
}

bool rewrite(const char* unit_path, const char* key, const std::string& added) {
  // When either step fails, the destructor of r takes the unfinished file away and the old one
  // stays as it was.
  replacement r(unit_path);
  return prepare_rewrite(r, unit_path, key, added) && r.commit();
}

// The name goes into the path unchecked; callers have to put it through device_name first.
std::string interface_file(const std::string& device) { return IFCONFIG_FILE + device; }

}  // namespace

// --- the line reader ---------------------------------------------------------

int line_reader::fill(int fd, int held, char** line) {
  // held bytes already stand at the front of the buffer, and reading goes on behind them until it
  // is full or the file ends, since one read may give less than asked for. One byte is kept back
  // for the terminator.
  while (held < SIZE - 1) {
    ssize_t n = ::read(fd, buffer_ + held, static_cast<std::size_t>(SIZE - 1 - held));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // After a failed read the buffer holds no data and the caller's line pointer is left
      // unchanged.
      held_ = 0;
      std::memset(buffer_, 0, SIZE);
      return static_cast<int>(n);
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    held += static_cast<int>(n);
  }
  held_ = held;
  // Clears everything behind the data, so no bytes of an earlier fill can be taken for text and
  // the last byte is 0.
  std::memset(buffer_ + held, 0, static_cast<std::size_t>(SIZE - held));
  // Ends only the first line here. Later newlines stay in the buffer, where read_line finds and
  // cuts them one call at a time.
  for (int i = 0; i < held; ++i) {
    if (buffer_[i] == '\r' || buffer_[i] == '\n') {
      buffer_[i] = 0;
      break;
    }
  }
  *line = buffer_;
  return 1;
}

int line_reader::read_line(int fd, char** line) {
  // The caller's pointer is the position in the file: null, or one outside the buffer, starts a
  // new file. Callers therefore begin each file with a null pointer, because the reader is shared
  // and still holds the previous file's data.
  if (*line == nullptr || *line < buffer_ || *line >= buffer_ + SIZE) {
    eof_ = false;
    return fill(fd, 0, line);
  }
  // The last byte of the buffer is always a terminator, so this stays inside.
  char* p = *line + std::strlen(*line);
  char* const data_end = buffer_ + held_;
  while (p < data_end && (*p == 0 || *p == '\r' || *p == '\n')) ++p;
  if (p >= data_end) {
    // Returns 0 only when the data is used up and the end was seen; otherwise the buffer was full
    // and the file may go on.
    if (eof_) return 0;
    return fill(fd, 0, line);
  }
  for (char* q = p; q < data_end; ++q) {
    if (*q == '\r' || *q == '\n') {
      *q = 0;
      *line = p;
      return 1;
    }
  }
  // An incomplete line: to the front, and the rest of it after it.
  const int piece = static_cast<int>(data_end - p);
  std::memmove(buffer_, p, static_cast<std::size_t>(piece));
  return fill(fd, piece, line);
}

// --- the line tests ------------------------------------------------------------

namespace net_files {

// True for a key that is followed by "=", a blank or the end of the line. With the key hostname, "
// hostname=x" counts, but "hostname_alias=x", "myhostname=x" and "#hostname=x" do not. An empty
// key matches nothing, which keeps a rewrite from dropping every line.
bool line_sets(const char* line, const char* key) {
  const char* p = skip_blanks(line);
  if (*p == '#') return false;
  const std::size_t n = std::strlen(key);
  if (n == 0 || std::strncmp(p, key, n) != 0) return false;
  const char next = p[n];
  return next == '=' || blank(next) || next == 0;
}

bool quoted_value(const char* line, const char* key, std::string& value) {
  if (!line_sets(line, key)) return false;
  const char* p = skip_blanks(line) + std::strlen(key);
  // The quote has to follow the equals sign directly. What stands after the closing quote, such as
  // a comment or "\r", is ignored, and value is left alone when the result is false.
  if (*p != '=' || p[1] != '"') return false;
  const char* text = p + 2;
  const char* close = std::strchr(text, '"');
  if (close == nullptr) return false;
  value.assign(text, close);
  return true;
}

bool inet_line(const char* line, std::string& address, std::string& netmask) {
  address.clear();
  netmask.clear();
  // Only the first five characters are searched, so the word has to start the line or follow a
  // single character. That is also enough to tell inet6 at the start of a line from inet.
  const std::string head(line, strnlen(line, 5));
  const std::size_t at = head.find("inet");
  if (at == std::string::npos || head.find("inet6") != std::string::npos) return false;
  if (std::strstr(line, "alias") != nullptr) return false;
  const char* p = skip_blanks(line + at + 4);
  address = word_at(p);
  // Still an inet line, so the answer is true with empty texts; the caller stops at it and does
  // not take a later line instead.
  if (address.empty()) return true;
  // The search begins behind the address, so the netmask may follow after any number of blanks or
  // other words. If it is missing, netmask stays empty.
  const char* mask = std::strstr(p + address.size(), "netmask");
  if (mask != nullptr) netmask = word_at(skip_blanks(mask + 7));
  return true;
}

bool nameserver_line(const char* line, std::string& server) {
  if (!line_sets(line, "nameserver")) return false;
  const char* p = skip_blanks(line) + std::strlen("nameserver");
  // line_sets also accepts "=", the form of rc.conf, but here the server has to be separated by a
  // blank.
  if (*p == '=') return false;
  server = word_at(skip_blanks(p));
  return !server.empty();
}

bool route_fields(const char* record, unsigned long& type, std::string& destination, std::string& netmask,
                  std::string& gateway) {
  const std::string text(record);
  std::string fields[4];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t semi = text.find(';', start);
    if (semi == std::string::npos) return false;
    fields[i] = text.substr(start, semi - start);
    start = semi + 1;
  }
  fields[3] = text.substr(start);
  for (const auto& f : fields)
    if (f.empty()) return false;
  type = std::strtoul(fields[0].c_str(), nullptr, 10);
  destination = fields[1];
  netmask = fields[2];
  gateway = fields[3];
  return true;
}

// Accepts letters, digits, dots and hyphens, none of which ends a double-quoted value. Empty text
// passes too: the setters use it to remove a line.
bool rc_safe(const char* text) {
  for (const char* p = text; *p != 0; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-') return false;
  return true;
}

bool device_name(const std::string& name) {
  // Linux keeps interface names in 16 bytes with the terminator, hence 15. The refused slash and
  // dot names matter because the name becomes part of a path.
  if (name.empty() || name.size() > 15 || name.find("..") != std::string::npos || name == ".") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' && c != ':') return false;
  return true;
}

}  // namespace net_files

// --- the object ----------------------------------------------------------------

net_config::net_config(zlb::configs::agent& store) : store_(store) {
  // Each record is tied to its own key in the store, net-config-route-c-0 upwards, with empty text
  // as its default. Empty text marks a free record throughout this class.
  for (int i = 0; i < ROUTE_RECORDS; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, ROUTE_RECORD, i);
    routes_[i] = std::make_unique<zlb::configs::element>(store_, key, "");
  }
  platform_constructor();
}

net_config::~net_config() {
  for (auto& r : routes_) r.reset();
  platform_destructor();
}

void net_config::platform_constructor() { reader_ = std::make_unique<line_reader>(); }

void net_config::platform_destructor() { reader_.reset(); }

void net_config::init() {
  exec_route_config();
  platform_init();
  std::list<const char*> names;
  get_timezones(names);
}

bool net_config::rc_value(const char* key, std::string& value) {
  // Takes no lock itself: its callers already hold lock_, which also keeps others off the shared
  // reader during the loop.
  descriptor in(open_read(RC_CONF));
  if (!in.ok()) return false;
  char* line = nullptr;
  while (reader_->read_line(in.fd, &line) > 0) {
    // Only the first line that sets the key counts, quoted or not.
    if (net_files::line_sets(line, key) && skip_blanks(line)[std::strlen(key)] == '=')
      return net_files::quoted_value(line, key, value);
  }
  return false;
}

int net_config::read_quoted(const char* key, char* buffer, int size) {
  zlb::os::mutex_guard g(lock_);
  if (buffer == nullptr || size <= 0) return 1;
  // Emptied before the search, so a missing file, a missing key or an unquoted value gives an
  // empty string. The result is 1 in these cases as well.
  buffer[0] = 0;
  std::string value;
  if (rc_value(key, value)) {
    std::strncpy(buffer, value.c_str(), static_cast<std::size_t>(size));
    // strncpy writes no terminator when the value fills the buffer. With size 8, "example.com"
    // becomes "example".
    buffer[size - 1] = 0;
  }
  return 1;
}

int net_config::get_hostname(char* buffer, int size) { return read_quoted("hostname", buffer, size); }

int net_config::get_domain(char* buffer, int size) { return read_quoted("domainname", buffer, size); }

int net_config::set_hostname(const char* name) {
  zlb::os::mutex_guard g(lock_);
  if (name == nullptr || !net_files::rc_safe(name)) return 0;
  // An empty name adds no line, so the rewrite only takes the old one out.
  return rewrite(RC_CONF, "hostname", *name ? std::string("hostname=\"") + name + "\"\n" : std::string()) ? 1 : 0;
}

int net_config::set_domain(const char* name) {
  zlb::os::mutex_guard g(lock_);
  if (name == nullptr || !net_files::rc_safe(name)) return 0;
  return rewrite(RC_CONF, "domainname", *name ? std::string("domainname=\"") + name + "\"\n" : std::string()) ? 1
                                                                                                                : 0;
}

int net_config::get_default_gateway(address& gateway) {
  zlb::os::mutex_guard g(lock_);
  gateway.set_address(0u);
  std::string value;
  if (rc_value("defaultroute", value)) gateway.set_address(value);
  return 1;
}

int net_config::set_default_gateway(address& gateway) {
  zlb::os::mutex_guard g(lock_);
  if (!gateway.is_valid()) return 0;
  const std::string dotted = gateway.get_address_str();
  const std::string added = dotted == "0.0.0.0" ? std::string() : "defaultroute=\"" + dotted + "\"\n";
  return rewrite(RC_CONF, "defaultroute", added) ? 1 : 0;
}

int net_config::get_iface_config(ip_config& cfg) {
  zlb::os::mutex_guard g(lock_);
  cfg.addr.set_address(0u);
  cfg.netmask.set_address(0u);
  if (net_files::device_name(cfg.name)) {
    descriptor in(open_read(interface_file(cfg.name)));
    char* line = nullptr;
    std::string a, m;
    while (in.ok() && reader_->read_line(in.fd, &line) > 0) {
      if (!net_files::inet_line(line, a, m)) continue;
      if (!a.empty() && !m.empty()) {
        cfg.addr.set_address(a);
        cfg.netmask.set_address(m);
      }
      break;
    }
  }
  cfg.mode = ip_config::static_address;
  descriptor rc(open_read(RC_CONF));
  // A fresh null pointer makes the shared reader start on rc.conf; the one used for the interface
  // file would continue in its old data.
  char* line = nullptr;
  while (rc.ok() && reader_->read_line(rc.fd, &line) > 0) {
    std::string value;
    if (!net_files::line_sets(line, "dhclient")) continue;
    const char* p = skip_blanks(line) + std::strlen("dhclient");
    // line_sets also lets through the bare word and one followed by a blank, which assign nothing.
    if (*p != '=') continue;
    value = word_at(p + 1);
    if (value == "YES" || value == "\"YES\"") cfg.mode = ip_config::dhcp_on;
  }
  return 1;
}

int net_config::set_iface_config(ip_config& cfg) {
  zlb::os::mutex_guard g(lock_);
  // The name becomes part of a file name and of the DHCP client's file.
  if (!net_files::device_name(cfg.name)) return 0;
  // A zero or invalid address means that the interface file is neither opened nor changed; only
  // the DHCP switch and, for DHCP, the client's file are written.
  const bool write_address = cfg.addr.is_valid_and_nonzero();
  // The interface file must exist; it is only opened here, and changed once
  // everything else is ready.
  descriptor iface_file(write_address ? ::open(unit(interface_file(cfg.name)).c_str(), O_WRONLY | O_CLOEXEC, FILE_MODE)
                                      : -1);
  if (write_address && !iface_file.ok()) return 0;

  // Both replacements are first written beside their targets and committed only at the end. A
  // return before that destroys them, which removes the ".new" files and leaves rc.conf and
  // dhclient.conf as they were.
  replacement rc(RC_CONF);
  if (!prepare_rewrite(rc, RC_CONF, "dhclient", cfg.mode == ip_config::static_address ? "dhclient=NO\n"
                                                                                     : "dhclient=YES\n"))
    return 0;

  replacement dhclient(DHCLIENT_CONF);
  const bool dhcp = cfg.mode == ip_config::dhcp || cfg.mode == ip_config::dhcp_on;
  if (dhcp) {
    std::string text;
    // One byte longer than gethostname is told, and zeroed, so the name is terminated even if it
    // fills all 64.
    char host[HOST_NAME_SIZE + 1] = {};
    // A host name the client's file could not hold as it stands is left out.
    if (::gethostname(host, HOST_NAME_SIZE) == 0 && host[0] != 0 && net_files::rc_safe(host))
      text += std::string("send host-name \"") + host + "\";\n";
    text += "lease {\n\tinterface \"" + cfg.name + "\";\n}\n";
    if (!dhclient.write(text)) return 0;
  }

  if (write_address) {
    const std::string line = "inet " + cfg.addr.get_address_str() + " netmask " + cfg.netmask.get_address_str() + "\n";
    // This file is changed in place, not through a ".new" file. It was opened without truncating,
    // so its old lines must be cut off first or the end of a longer text would remain. A failure
    // here returns before rc.conf is replaced.
    if (::ftruncate(iface_file.fd, 0) != 0 || !zlb::os::write_all(iface_file.fd, line) || !iface_file.close_now()) return 0;
  }
  if (!rc.commit()) return 0;
  if (dhcp && !dhclient.commit()) return 0;
  return 1;
}

int net_config::get_dns_servers(std::list<address*>& servers) {
  zlb::os::mutex_guard g(lock_);
  // Drops the pointers without deleting what they point to; a list filled by an earlier call has
  // to go through dns_cleanup first.
  servers.clear();
  descriptor in(open_read(RESOLV_CONF));
  if (!in.ok()) return 0;
  char* line = nullptr;
  while (reader_->read_line(in.fd, &line) > 0) {
    std::string text;
    if (!net_files::nameserver_line(line, text)) continue;
    auto server = std::make_unique<address>();
    // The list takes ownership only of an address that parsed; otherwise the unique_ptr frees it
    // and the line is skipped.
    if (server->set_address(text)) servers.push_back(server.release());
  }
  return 1;
}

int net_config::set_dns_servers(std::list<address*>& servers) {
  zlb::os::mutex_guard g(lock_);
  std::string added;
  // Null, invalid and zero entries add nothing. If no entry is left, the rewrite still removes the
  // old nameserver lines.
  for (const address* a : servers)
    if (a != nullptr && a->is_valid_and_nonzero()) added += "nameserver " + a->get_address_str() + "\n";
  return rewrite(RESOLV_CONF, "nameserver", added) ? 1 : 0;
}

void net_config::dns_cleanup(std::list<address*>& servers) {
  for (address* a : servers) delete a;
  servers.clear();
}

int net_config::get_timezones(std::list<const char*>& names) {
  names.clear();
  for (const char* name : TIME_ZONES) names.push_back(name);
  return 1;
}

int net_config::get_route_config(std::list<route_config*>& rules) {
  zlb::os::mutex_guard g(lock_);
  rules.clear();
  for (auto& record : routes_) {
    // Free records are passed over, so the list holds the rules in record order without gaps.
    if (*record->peek() == 0) continue;
    unsigned long type = 0;
    std::string d, m, gw;
    auto rule = std::make_unique<route_config>();
    if (net_files::route_fields(record->peek(), type, d, m, gw) && rule->destination.set_address(d) &&
        rule->netmask.set_address(m) && rule->gateway.set_address(gw)) {
      rule->type = static_cast<int>(type);
      rules.push_back(rule.release());
    } else {
      // A record that cannot be turned into a rule is cleared, so this getter can change the
      // store, and the record becomes free for set_route_config.
      record->set("");
    }
  }
  return 1;
}

int net_config::set_route_config(route_config& rule) {
  zlb::os::mutex_guard g(lock_);
  for (auto& record : routes_) {
    // The rule goes into the first free record. When none is free the loop runs out and the result
    // is 0, with the stored rules unchanged.
    if (*record->peek() != 0) continue;
    char text[ROUTE_TEXT];
    std::snprintf(text, sizeof text, "%d;%s;%s;%s", rule.type, rule.destination.get_address_str().c_str(),
                  rule.netmask.get_address_str().c_str(), rule.gateway.get_address_str().c_str());
    record->set(text);
    return 1;
  }
  return 0;
}

int net_config::del_route_config(int index) {
  zlb::os::mutex_guard g(lock_);
  // No rule there is nothing deleted.
  if (index < 1 || index > ROUTE_RECORDS || *routes_[index - 1]->peek() == 0) return 0;
  routes_[index - 1]->set("");
  // Closes the gap and keeps the order. Deleting rule 2 of five clears record 1, then copies 2 to
  // 1, 3 to 2 and 4 to 3; the last record, now held twice, is cleared after the loop.
  for (int k = index - 1; k < ROUTE_RECORDS - 1; ++k) {
    const std::string next = routes_[k + 1]->peek();
    routes_[k]->set(next.c_str());
  }
  routes_[ROUTE_RECORDS - 1]->set("");
  return 1;
}

void net_config::route_config_cleanup(std::list<route_config*>& rules) {
  // The counterpart of get_route_config, which releases each rule to the caller. The list is
  // emptied afterwards so that no deleted pointer stays in it.
  for (route_config* r : rules) delete r;
  rules.clear();
}

}  // namespace zlb::tcpip
