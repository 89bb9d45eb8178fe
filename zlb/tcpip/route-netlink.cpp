// The routing netlink client: opening, requests, the walks over the
// kernel's answers, route attributes and the link cache.
#include "zlb/tcpip/route-netlink.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "zlb/tcpip/error.h"

namespace zlb::tcpip {

namespace {

constexpr int HEADER = NLMSG_HDRLEN;  // 16
// An error message holds the header, the code and the offending header.
constexpr int ERROR_MESSAGE = HEADER + static_cast<int>(sizeof(nlmsgerr));  // 36
// 16 bytes of netlink header plus 16 of ifinfomsg. The attributes of a link message start at this
// offset, so parse_links subtracts it from the message length to learn how many attribute bytes
// follow.
constexpr int LINK_MESSAGE = NLMSG_LENGTH(sizeof(ifinfomsg));           // 32
// ROOT and MATCH together are the kernel's dump flag: it answers with its whole table as many
// messages, closed by NLMSG_DONE, which is what walk_dump waits for.
constexpr std::uint16_t DUMP_FLAGS = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;  // 0x0301

// Port 0 names the kernel in a netlink address, so the zeroed nl_pid is already the right
// destination.
sockaddr_nl kernel_address() {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  return a;
}

// The system's number for a kernel error code (negative in the message).
int negated(std::int32_t code) { return code == INT_MIN ? INT_MAX : -code; }

// Copied out because a byte pointer promises no alignment for nlmsghdr.
nlmsghdr header_at(const unsigned char* p) {
  nlmsghdr h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// Walks the messages of one datagram while whole ones remain. Only the
// kernel's messages to this port with the awaited sequence count: the end
// of the answer gives true, an error message throws (code 0 gives true when
// it acknowledges), every other one goes to each. False when the datagram
// is used up.
template <typename F>
bool walk_answer(const unsigned char* data, int length, std::uint32_t sender, std::uint32_t port,
                 std::uint32_t sequence, const char* where, bool zero_acknowledges, F&& each) {
  long remaining = length;
  while (remaining >= HEADER) {
    nlmsghdr h = header_at(data);
    // A length of 0 would give a step of 0 and loop forever, and one past the remaining bytes
    // would let the reads below leave the datagram. Either ends the walk, with false as the
    // result.
    if (h.nlmsg_len < static_cast<std::uint32_t>(HEADER) || h.nlmsg_len > remaining) break;
    if (sender == 0 && h.nlmsg_pid == port && h.nlmsg_seq == sequence) {
      if (h.nlmsg_type == NLMSG_DONE) return true;
      if (h.nlmsg_type == NLMSG_ERROR) {
        // The size is checked before the code is read, so a short error message is reported as
        // truncated instead of yielding a code from the bytes of whatever follows.
        if (h.nlmsg_len < static_cast<std::uint32_t>(ERROR_MESSAGE)) throw error(where, "error truncated");
        std::int32_t code;
        std::memcpy(&code, data + HEADER, sizeof code);
        // walk_ack passes true, since code 0 is how the kernel accepts a change. walk_dump passes
        // false, so there code 0 is thrown like any other.
        if (code == 0 && zero_acknowledges) return true;
        throw error(where, negated(code));
      }
      // The pointer leads into the receive buffer, which the next datagram overwrites; a callee
      // that keeps the message must copy it.
      each(data, h.nlmsg_len);
    }
    // Messages start on multiples of four: one of 33 bytes is stepped over as 36. If the last one
    // comes without its padding, remaining falls below zero, so it has to be signed for the loop
    // to end.
    const long step = NLMSG_ALIGN(h.nlmsg_len);
    data += step;
    remaining -= step;
  }
  return false;
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure after the socket exists
// closes it here first.
route_netlink::route_netlink(int protocol, unsigned groups) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd_ < 0) throw error("route_netlink:open");
  auto fail = [this](const char* where) {
    // Built before the close, because close() may overwrite the errno of the call that failed.
    error e(where);
    close_socket();
    return e;
  };
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer_size_, sizeof send_buffer_size_) < 0)
    throw fail("route_netlink:SO_SNDBUF");
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_size_, sizeof receive_buffer_size_) < 0)
    throw fail("route_netlink:SO_RCVBUF");
  local_.nl_family = AF_NETLINK;
  // With port 0 the kernel picks a free one at bind; getsockname then writes it into local_, where
  // the walks compare it with nlmsg_pid.
  local_.nl_pid = 0;
  local_.nl_groups = groups;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) < 0) throw fail("route_netlink:bind");
  socklen_t length = sizeof local_;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length) < 0) throw fail("route_netlink:getsockname");
  if (length != sizeof local_) {
    close_socket();
    throw error("route_netlink:getsockname", "Wrong address length");
  }
  if (local_.nl_family != AF_NETLINK) {
    close_socket();
    throw error("route_netlink:getsockname", "Wrong address family");
  }
  // Both send and post increment before use, so the first request carries this value plus one.
  sequence_ = static_cast<std::uint32_t>(std::time(nullptr));
}

route_netlink::~route_netlink() {
  close_socket();
  for (auto*& head : links_) {
    while (head != nullptr) {
      link_record* next = head->next;
      delete head;
      head = next;
    }
  }
}

void route_netlink::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets the constructor's failure path and the destructor share this without
  // closing a descriptor number twice.
  fd_ = -1;
}

void route_netlink::send(int family, int type) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
    unsigned char pad[3];
  } request{};
  // 16 bytes of header, one of family and three of zero padding: the request ends on a multiple of
  // four.
  static_assert(sizeof request == 20);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = static_cast<std::uint16_t>(type);
  request.header.nlmsg_flags = DUMP_FLAGS;
  // From here on the walks pass over answers to earlier requests still queued on the socket, as
  // their sequence no longer matches.
  request.header.nlmsg_seq = awaited_ = ++sequence_;
  request.header.nlmsg_pid = 0;
  request.body.rtgen_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel = kernel_address();
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    throw error("route_netlink:send");
}

int route_netlink::receive_datagram(unsigned char* buffer, const char* where, std::uint32_t& sender) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer, RECEIVE_BUFFER_SIZE};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n < 0) {
      // A signal that interrupts the wait is no failure; the receive is simply started again.
      if (errno == EINTR) continue;
      throw error(where);
    }
    if (n == 0) throw error(where, "EOF on netlink");
    if (message.msg_namelen != sizeof from) throw error(where, "Wrong sender address length");
    // The rest of a cut datagram is gone: half an answer is no answer.
    if (message.msg_flags & MSG_TRUNC) throw error(where, "Message truncated");
    sender = from.nl_pid;
    return static_cast<int>(n);
  }
}

// A dump usually spans several datagrams. They share one buffer, and the loop returns only when
// walk_dump has met the end message; a datagram with nothing for this request just leads to the
// next receive.
void route_netlink::recieve(std::list<nlmsghdr*>& out) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[RECEIVE_BUFFER_SIZE]);
  for (;;) {
    std::uint32_t sender = 0;
    int n = receive_datagram(buffer.get(), "route_netlink:recieve", sender);
    if (walk_dump(buffer.get(), n, sender, out)) return;
  }
}

bool route_netlink::walk_dump(const unsigned char* data, int length, std::uint32_t sender,
                              std::list<nlmsghdr*>& out) {
  return walk_answer(data, length, sender, local_.nl_pid, awaited_, "route_netlink:recieve", false,
                     [&](const unsigned char* message, std::uint32_t size) {
                       // The copy is exactly nlmsg_len bytes, without padding, and belongs to the
                       // list once pushed. It is pushed before parsing, so the caller can free it
                       // whatever parse_links does.
                       auto* copy = new unsigned char[size];
                       std::memcpy(copy, message, size);
                       out.push_back(reinterpret_cast<nlmsghdr*>(copy));
                       parse_links(out.back());
                     });
}

void route_netlink::post(nlmsghdr& request) {
  const char* where = "route_netlink:post";
  sockaddr_nl kernel = kernel_address();
  iovec iov{&request, request.nlmsg_len};
  msghdr message{};
  message.msg_name = &kernel;
  message.msg_namelen = sizeof kernel;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  // The vector above points at the request itself, so the sequence and flag set here still go out.
  // The caller's header stays changed afterwards.
  awaited_ = ++sequence_;
  request.nlmsg_flags |= NLM_F_ACK;
  request.nlmsg_seq = sequence_;
  if (::sendmsg(fd_, &message, 0) < 0) throw error(where);

  std::unique_ptr<unsigned char[]> buffer(new unsigned char[RECEIVE_BUFFER_SIZE]());
  for (;;) {
    std::uint32_t sender = 0;
    int n = receive_datagram(buffer.get(), where, sender);
    if (walk_ack(buffer.get(), n, sender)) return;
  }
}

bool route_netlink::walk_ack(const unsigned char* data, int length, std::uint32_t sender) {
  return walk_answer(data, length, sender, local_.nl_pid, awaited_, "route_netlink:post", true,
                     [](const unsigned char*, std::uint32_t) {});
}

bool route_netlink::attrib_add(nlmsghdr& n, int maxlen, int type, const void* data, int len) {
  // rta_len has 16 bits and counts its own 4-byte header, so the largest payload is 65535 - 4 =
  // 65531.
  if (len < 0 || len > 0xffff - static_cast<int>(RTA_LENGTH(0))) return false;
  const long attribute = RTA_LENGTH(len);
  const long at = NLMSG_ALIGN(n.nlmsg_len);
  // The padded size is tested before anything is written, which keeps n unchanged on refusal. With
  // nlmsg_len 34 and 4 bytes of data, at is 36 and the end 44, too much for a maxlen of 40.
  if (at + static_cast<long>(RTA_ALIGN(attribute)) > maxlen) return false;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&n) + at);
  rta->rta_type = static_cast<unsigned short>(type);
  rta->rta_len = static_cast<unsigned short>(attribute);
  if (len > 0) std::memcpy(RTA_DATA(rta), data, len);
  // The padding goes out as zeros.
  std::memset(reinterpret_cast<unsigned char*>(rta) + attribute, 0, RTA_ALIGN(attribute) - attribute);
  // The message grows by the padded size while rta_len keeps the true one: 3 bytes of data give
  // rta_len 7 and 8 more bytes of message.
  n.nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(attribute));
  return true;
}

// The table points into the caller's bytes and copies nothing, so its entries last only as long as
// the message does.
void route_netlink::parse_rta(rtattr** table, rtattr* first, int len) {
  for (int i = 0; i < MAX_ATTRIBUTES; ++i) table[i] = nullptr;
  long remaining = len;
  auto* p = reinterpret_cast<unsigned char*>(first);
  while (remaining >= static_cast<long>(sizeof(rtattr))) {
    auto* rta = reinterpret_cast<rtattr*>(p);
    // The same guard as in walk_answer: too small a length could stall the walk, too large a one
    // would run past the end. Entries found before it stay in the table.
    if (rta->rta_len < sizeof(rtattr) || rta->rta_len > remaining) break;
    if (rta->rta_type < MAX_ATTRIBUTES) table[rta->rta_type] = rta;
    long step = RTA_ALIGN(rta->rta_len);
    p += step;
    remaining -= step;
  }
}

void route_netlink::parse_links(nlmsghdr* message) {
  // Shorter messages have no whole link header to read.
  if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < static_cast<std::uint32_t>(LINK_MESSAGE)) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  rtattr* table[MAX_ATTRIBUTES];
  parse_rta(table, IFLA_RTA(info), static_cast<int>(message->nlmsg_len) - LINK_MESSAGE);
  const rtattr* name = table[IFLA_IFNAME];
  // Returns before the cache is touched, so a nameless message neither adds a record nor alters an
  // existing one.
  if (name == nullptr) return;

  // The low four bits choose the bucket: 3, 19 and 35 all land in bucket 3. The reference lets a
  // new record replace the head in the array itself.
  link_record*& head = links_[info->ifi_index & (BUCKETS - 1)];
  link_record* record = head;
  while (record != nullptr && record->index != info->ifi_index) record = record->next;
  if (record == nullptr) {
    record = new link_record{};
    record->index = info->ifi_index;
    record->next = head;
    head = record;
  }
  record->type = info->ifi_type;
  record->flags = info->ifi_flags;
  std::memset(record->address, 0, sizeof record->address);
  // Cleared first, so an update without an address does not keep the old one.
  record->address_length = 0;
  if (const rtattr* address = table[IFLA_ADDRESS]; address != nullptr) {
    // The full length is recorded though at most 8 bytes are copied: a 20-byte address gives
    // address_length 20 and its first 8 bytes.
    record->address_length = static_cast<int>(RTA_PAYLOAD(address));
    std::memcpy(record->address, RTA_DATA(address),
                std::min<std::size_t>(RTA_PAYLOAD(address), sizeof record->address));
  }
  // The kernel's name may come without its terminator; it never runs past
  // the record.
  const auto* text = static_cast<const char*>(RTA_DATA(name));
  // At most 15 characters are taken, leaving room for the terminator. The memset below supplies it
  // and wipes the rest of a longer earlier name.
  std::size_t n = std::min<std::size_t>(RTA_PAYLOAD(name), sizeof record->name - 1);
  n = strnlen(text, n);
  std::memcpy(record->name, text, n);
  std::memset(record->name + n, 0, sizeof record->name - n);
}

int route_netlink::find_link(const std::string& name) const {
  // The buckets are keyed by index, so a search by name has to go through all of them.
  for (const link_record* head : links_)
    for (const link_record* r = head; r != nullptr; r = r->next)
      if (name == r->name) return r->index;
  return -1;
}

const route_netlink::link_record* route_netlink::get_link(int index) const {
  // The mask also keeps a negative index inside the array: -1, find_link's answer for an unknown
  // name, looks in bucket 15.
  for (const link_record* r = links_[index & (BUCKETS - 1)]; r != nullptr; r = r->next)
    if (r->index == index) return r;
  return nullptr;
}

}  // namespace zlb::tcpip
