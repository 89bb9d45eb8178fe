// The kernel's interface ioctls and its traffic counters file.
#include "monitor/network/interface-probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zt::qnv::interface {

namespace {

// The kernel's file, not the unit root's.
constexpr const char* NET_DEV = "/proc/net/dev";
// A line may span several chunks, so this size bounds one read and not the length of a line.
constexpr std::size_t CHUNK = 64;
// Fields after the ':' that feed the totals.
constexpr int RX_BYTES = 0, RX_PACKETS = 1, TX_BYTES = 8, TX_PACKETS = 9;

// Clearing the request first leaves the copied name zero-terminated. A name of IFNAMSIZ characters
// or more is refused, not cut short, since a cut name could match another device.
bool request(int fd, unsigned long what, const std::string& device, ifreq& req) {
  std::memset(&req, 0, sizeof req);
  if (device.size() >= IFNAMSIZ) return false;
  std::memcpy(req.ifr_name, device.c_str(), device.size());
  return ::ioctl(fd, what, &req) == 0;
}

// Any other family gives 0, the same result as a failed request. The bytes are copied out so that
// the generic sockaddr is never accessed through a sockaddr_in pointer.
std::uint32_t address_of(const sockaddr& sa) {
  if (sa.sa_family != AF_INET) return 0;
  sockaddr_in sin;
  std::memcpy(&sin, &sa, sizeof sin);
  return ntohl(sin.sin_addr.s_addr);
}

// The ioctl's answers share one union inside ifreq, so the member read has to match the request
// sent.
std::uint32_t read_address(int fd, unsigned long what, const std::string& device) {
  ifreq req;
  if (!request(fd, what, device, req)) return 0;
  switch (what) {
    case SIOCGIFDSTADDR:
      return address_of(req.ifr_dstaddr);
    case SIOCGIFNETMASK:
      return address_of(req.ifr_netmask);
    default:
      return address_of(req.ifr_addr);
  }
}

// The kernel's counters are wider than the unit's: the low 32 bits are the
// reading, as the unit's own kernel would give it.
unsigned low_bits(const char* text) { return static_cast<unsigned>(std::strtoull(text, nullptr, 10)); }

}  // namespace

kernel_probe::~kernel_probe() { end(); }

// A socket already open is kept, so repeated calls leak no descriptor.
bool kernel_probe::begin() {
  if (socket_ >= 0) return true;
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return socket_ >= 0;
}

// Resetting to -1 makes a second call harmless, as when the destructor follows an explicit end,
// and lets begin open a new socket.
void kernel_probe::end() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void kernel_probe::read(const std::string& device, bool full, device_reading& out) {
  out = device_reading{};
  if (socket_ < 0) return;
  ifreq req;
  if (request(socket_, SIOCGIFFLAGS, device, req)) {
    out.flags_ok = true;
    // ifr_flags is a signed short: without the cast through unsigned short, 0x8000 would widen to
    // 0xffff8000.
    out.flags = static_cast<unsigned short>(req.ifr_flags);
  }
  out.address = read_address(socket_, SIOCGIFADDR, device);
  // This relies on the flags read above; if that request failed they are 0 and the peer is not
  // asked for.
  if (out.flags & POINT_TO_POINT) out.destination = read_address(socket_, SIOCGIFDSTADDR, device);
  if (!full) return;
  out.netmask = read_address(socket_, SIOCGIFNETMASK, device);
  if (request(socket_, SIOCGIFHWADDR, device, req)) std::memcpy(out.hw_address, req.ifr_hwaddr.sa_data, 6);
}

// Works without begin, as it opens its own descriptor. Whole lines are cut from pending as they
// complete, and an unfinished tail waits there for the next chunk.
bool kernel_probe::counters(const std::string& device, device_counters& out) {
  int fd = ::open(NET_DEV, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read a chunk at a time and stop at the device's line.
  std::string pending;
  char buffer[CHUNK];
  bool found = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (parse_net_dev_line(line, device, out)) {
        found = true;
        break;
      }
    }
    if (found || n <= 0) break;
  }
  // The last line may lack a line end and is then still in pending.
  if (!found && !pending.empty()) found = parse_net_dev_line(pending, device, out);
  ::close(fd);
  return found;
}

bool parse_net_dev_line(const std::string& line, const std::string& device, device_counters& out) {
  std::size_t colon = line.find(':');
  if (colon == std::string::npos || device.empty()) return false;
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || start >= colon) return false;
  // The check above guarantees a non-blank before the colon, so colon - 1 cannot wrap and a last
  // character is found.
  std::size_t stop = line.find_last_not_of(" \t", colon - 1);
  // The whole trimmed name must match: "eth1" does not take the line of "eth10".
  if (line.compare(start, stop + 1 - start, device) != 0) return false;

  std::string fields[TX_PACKETS + 1];
  int count = 0;
  // Starting right behind the colon also handles a first counter that touches it, as in
  // "eth0:123".
  std::size_t pos = colon + 1;
  while (count <= TX_PACKETS) {
    std::size_t b = line.find_first_not_of(" \t", pos);
    if (b == std::string::npos) break;
    std::size_t e = line.find_first_of(" \t", b);
    fields[count++] = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (e == std::string::npos) break;
    pos = e;
  }
  // All ten fields are needed before anything is stored, so a short line leaves out unchanged.
  if (count <= TX_PACKETS) return false;
  out.rx_bytes = low_bits(fields[RX_BYTES].c_str());
  out.rx_packets = low_bits(fields[RX_PACKETS].c_str());
  out.tx_bytes = low_bits(fields[TX_BYTES].c_str());
  out.tx_packets = low_bits(fields[TX_PACKETS].c_str());
  return true;
}

}  // namespace zt::qnv::interface
