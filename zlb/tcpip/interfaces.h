// A snapshot of the kernel's network interfaces with their link-layer and
// IPv4 addresses, taken over routing netlink, and the adding and removing of
// extra host addresses (aliases). Not locked: the owner serialises its use.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <list>
#include <string>
#include <vector>

namespace zlb::tcpip {

// One IPv4 address of an interface; every field in network byte order.
struct iface_address {
  int index = 0;
  // A host address: netmask 255.255.255.255 and no broadcast address.
  bool aliased = false;
  in_addr address{};
  // 0.0.0.0 for a point-to-point address whose peer is another address.
  in_addr netmask{};
  // 0.0.0.0 when the kernel gives none.
  in_addr broadcast{};
};

class iface {
 public:
  static constexpr int LINK_ADDRESS_SIZE = 16;

  iface(const std::string& name, int index);
  iface(const iface& other) = default;
  // Copies name, index and addresses; the link address stays as it is.
  iface& operator=(const iface& other);

  bool operator<(const iface& other) const { return name_ < other.name_; }
  bool operator==(const std::string& name) const { return name_ == name; }

  const std::string& get_name() const { return name_; }
  int get_index() const { return index_; }

  int address_count() const { return static_cast<int>(addresses_.size()); }
  // Fields of address i; an index outside the list throws zlb::tcpip::error.
  const in_addr& get_address(int i) const;
  const in_addr& get_netmask(int i) const;
  const in_addr& get_broadcast(int i) const;
  bool is_address_aliased(int i) const;
  // Of the first address that is not aliased; throws when there is none.
  const in_addr& get_local_address() const;
  const in_addr& get_local_netmask() const;

  // LINK_ADDRESS_SIZE bytes, zero-filled past the valid ones.
  const unsigned char* get_link_address() const { return link_address_; }
  int get_link_address_length() const { return link_address_length_; }

  // Filled by the scan: at most LINK_ADDRESS_SIZE bytes are kept.
  void set_link_address(const unsigned char* bytes, int length);
  void add_address(const iface_address& a) { addresses_.push_back(a); }

 private:
  std::string name_;
  int index_;
  unsigned char link_address_[LINK_ADDRESS_SIZE] = {};
  int link_address_length_ = 0;
  std::vector<iface_address> addresses_;
};

// Predicates of the look-ups.
struct iface_eq_name {
  const std::string& name;
  bool operator()(const iface* i) const { return *i == name; }
};
struct iface_eq_index {
  int index;
  bool operator()(const iface* i) const { return i->get_index() == index; }
};

// The request that adds or removes an address, laid out as the kernel
// reads it; zeroed by the constructor.
struct ifaddr_request {
  static constexpr int SPACE = 256;
  ifaddr_request();
  nlmsghdr n;
  ifaddrmsg ifa;
  unsigned char buf[SPACE];
};

class interfaces {
 public:
  using const_iterator = std::list<iface*>::const_iterator;

  interfaces() = default;
  virtual ~interfaces();
  interfaces(const interfaces&) = delete;
  interfaces& operator=(const interfaces&) = delete;

  // Replaces the snapshot with the kernel's links and IPv4 addresses, in the
  // kernel's order. Netlink failures throw zlb::tcpip::error and may leave
  // the snapshot empty or partial.
  void scan();
  // Replaces the snapshot with what link and address messages say (what
  // scan does with the kernel's answers).
  void build(const std::list<nlmsghdr*>& links, const std::list<nlmsghdr*>& addresses);
  void clean();
  int count() const { return static_cast<int>(list_.size()); }
  // The first interface of that name or index, or null; valid until the
  // next scan, build or clean.
  iface* get(const std::string& name);
  iface* get(int index);
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  // Adds or removes the host-scope address with the netmask's prefix on the
  // interface. An interface the kernel does not know, an address or netmask
  // that does not parse, or the kernel's refusal throw zlb::tcpip::error.
  void alias_insert(const std::string& name, const std::string& address, const std::string& netmask);
  void alias_erase(const std::string& name, const std::string& address, const std::string& netmask);

  // The prefix length a netmask stands for: 32 less the place of its lowest
  // set bit, 0 for 0.0.0.0 (255.255.255.0 gives 24). Host order.
  static int prefix_length(unsigned long host_order_netmask);

 private:
  void alias_change(const char* where, int type, const std::string& name, const std::string& address,
                    const std::string& netmask);

  std::list<iface*> list_;
};

}  // namespace zlb::tcpip
