// A client of the kernel's routing netlink socket: dump requests and their
// multi-part answers, change requests the kernel acknowledges, the route
// attributes of netlink messages, and a small cache of the links seen, so
// that an interface name gives its kernel index. One object per operation,
// used by one thread at a time; the socket is blocking.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <list>
#include <string>

namespace zlb::tcpip {

// Deletes every element of a container of pointers and empties it.
template <typename C>
void container_delete(C& c) {
  for (auto* p : c) delete p;
  c.clear();
}

// The same for messages handed out by route_netlink::recieve, each one
// array of bytes of the message's own length.
template <typename C>
void container_delete_array(C& c) {
  for (auto* p : c) delete[] reinterpret_cast<unsigned char*>(p);
  c.clear();
}

class route_netlink {
 public:
  // Entries of an attribute table; types from here on are not recorded.
  static constexpr int MAX_ATTRIBUTES = 20;
  static constexpr int BUCKETS = 16;
  static constexpr int RECEIVE_BUFFER_SIZE = 16384;
  static constexpr int SOCKET_BUFFER_SIZE = 32768;
  // Bytes of a link address and of a link name (with its terminator) kept.
  static constexpr int LINK_ADDRESS_SIZE = 8;
  static constexpr int LINK_NAME_SIZE = 16;

  // What the cache keeps of one kernel interface.
  struct link_record {
    link_record* next;
    int index;
    std::uint16_t type;  // ARPHRD_*
    // The payload length of the link's address attribute, which may be
    // more than the bytes kept.
    int address_length;
    std::uint32_t flags;
    unsigned char address[LINK_ADDRESS_SIZE];
    char name[LINK_NAME_SIZE];
  };

  // Opens and binds the socket (protocol 0 is NETLINK_ROUTE; groups 0 joins
  // no multicast group); throws zlb::tcpip::error when it cannot.
  route_netlink(int protocol, unsigned groups);
  ~route_netlink();
  route_netlink(const route_netlink&) = delete;
  route_netlink& operator=(const route_netlink&) = delete;

  // Sends a full-dump request of the message type for the address family.
  void send(int family, int type);
  // Reads the answer to the last send up to its end, appending a copy of
  // every message to out (free them with container_delete_array) and
  // feeding link messages to the cache. Throws on any failure, also an
  // error message of the kernel; what was appended stays in out.
  void recieve(std::list<nlmsghdr*>& out);
  // Sends a complete request with the acknowledgement flag and waits for
  // the kernel's answer; returns when it accepted, throws otherwise.
  void post(nlmsghdr& request);

  // Appends one attribute to n; false, with n unchanged, when the message
  // would grow past maxlen bytes.
  static bool attrib_add(nlmsghdr& n, int maxlen, int type, const void* data, int len);
  // Fills the MAX_ATTRIBUTES entries of table from the attributes in len
  // bytes from first: entry n is the last attribute of type n, or null.
  static void parse_rta(rtattr** table, rtattr* first, int len);

  // The index of the cached link with that name, or -1.
  int find_link(const std::string& name) const;
  // Records a link message in the cache; other messages are ignored.
  void parse_links(nlmsghdr* message);
  // The cached record of an interface index, or null.
  const link_record* get_link(int index) const;

  // The two walks over one datagram of an answer, from the sender port
  // given; only the kernel's messages to this socket with the awaited
  // sequence count. walk_dump copies messages into out and is true at the
  // end of the dump; walk_ack is true once the request was acknowledged.
  // Both throw on an error message.
  bool walk_dump(const unsigned char* data, int length, std::uint32_t sender, std::list<nlmsghdr*>& out);
  bool walk_ack(const unsigned char* data, int length, std::uint32_t sender);

  // The port the kernel gave this socket, and the sequence of the request
  // whose answer is awaited.
  std::uint32_t local_port() const { return local_.nl_pid; }
  std::uint32_t awaited_sequence() const { return awaited_; }

 private:
  // Receives one whole datagram into buffer; its length and sender port.
  int receive_datagram(unsigned char* buffer, const char* where, std::uint32_t& sender);
  void close_socket();

  int fd_ = -1;
  sockaddr_nl local_{};
  sockaddr_nl peer_{};
  std::uint32_t sequence_ = 0;
  std::uint32_t awaited_ = 0;
  int send_buffer_size_ = SOCKET_BUFFER_SIZE;
  int receive_buffer_size_ = SOCKET_BUFFER_SIZE;
  link_record* links_[BUCKETS] = {};
};

}  // namespace zlb::tcpip
