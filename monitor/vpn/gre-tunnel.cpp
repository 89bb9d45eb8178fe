// A GRE tunnel's record, device and interface, and the link-state switch.
// Every value that reaches an ip line is a parsed address, a number or the
// device name made here: the label never does.
#include "monitor/vpn/gre-tunnel.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "zlb/async/core.h"
#include "zlb/log/report.h"

namespace zt::qnv::Gre {

namespace {

// Turns one stored tunnel record into a kernel GRE device by running ip commands, and mirrors the
// settings into an interface record. Setup and the single-value setters only raise changed_; the
// Reload without arguments then does Stop and Start. Start makes the device and hands the
// keepalive a copy of the settings. From there the keepalive's link value drives InterfaceUpDown,
// which calls TunnelUp or TunnelDown with that copy, so the link side never needs the manager's
// mutex. Stop works from the same copy, because the members may already hold newer values.
constexpr unsigned long SIOCGETTUNNEL_REQUEST = 0x89F0;

// Id 0 gives gre1, which keeps clear of gre0, the device the Linux GRE module makes for itself.
std::string device_of(int id) { return "gre" + std::to_string(id + 1); }

// The netmask of a prefix length 0 to 32.
unsigned long mask_of(int bits) {
  // The ends are handled apart: a length of 0 would shift by 32, which is undefined where unsigned
  // long has 32 bits.
  if (bits <= 0) return 0;
  if (bits >= 32) return 0xFFFFFFFFUL;
  // For 24 the shift is 8 and the result 0xFFFFFF00; the final mask drops the bits that a 64-bit
  // unsigned long keeps above the 32nd.
  return (0xFFFFFFFFUL << (32 - bits)) & 0xFFFFFFFFUL;
}

// Whether the kernel already has the tunnel device: its parameters can be
// read.
bool kernel_has_tunnel(const std::string& device) {
  // The socket serves only to carry the ioctl. If it cannot be opened the answer is false, and
  // Start then tries "add".
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, device.c_str(), IFNAMSIZ - 1);
  // The kernel copies its parameter structure in here, so the buffer must be no smaller than that.
  // The content is not looked at, only whether the call succeeds.
  unsigned char parameters[64] = {};
  req.ifr_ifru.ifru_data = reinterpret_cast<char*>(parameters);
  const bool found = ::ioctl(fd, SIOCGETTUNNEL_REQUEST, &req) == 0;
  ::close(fd);
  return found;
}

std::string text_of(const zlb::tcpip::address& a) { return a.is_valid() ? a.get_address_str() : std::string(); }

// A dotted address; anything else leaves it unset.
void parse_address(const char* text, zlb::tcpip::address& out) {
  // Invalidating matters when a tunnel is set up again: the address held before must not outlive a
  // text that cannot be read.
  if (!zlb::configs::read_dotted(text, out)) out.invalidate();
}

// An address of the record: written empty while unset.
zlb::configs::field address_row(char letter, zlb::tcpip::address& member) {
  // Both functions hold a reference to the member, so a table built from these rows must not
  // outlive its tunnel.
  return zlb::configs::other(
      letter, [&member](const char* v) { parse_address(v, member); }, [&member] { return text_of(member); });
}

}  // namespace

// ------------------------------------------------------ interface switch

InterfaceUpDown::InterfaceUpDown(GreTunnel& tunnel, MonitoredObject<bool>& link) : tunnel_(tunnel), link_(&link) {}

InterfaceUpDown::~InterfaceUpDown() { Stop(); }

void InterfaceUpDown::Start() {
  if (link_ == nullptr || registered_) return;
  link_->MonitorRegister(*this);
  registered_ = true;
}

void InterfaceUpDown::Stop() {
  if (link_ == nullptr || !registered_) return;
  link_->MonitorUnRegister(*this);
  registered_ = false;
}

// Forgets the link without calling it. Start and Stop, and so the destructor, do nothing after
// this.
void InterfaceUpDown::MonitorCbUnRegister(MonitorableIf<bool> const&) {
  link_ = nullptr;
  registered_ = false;
}

void InterfaceUpDown::MonitorCbNotify(bool up) {
  // The copy given to the keepalive at Start, not the tunnel's members, which belong to the holder
  // of the manager's mutex.
  const TunnelSnapshot& s = tunnel_.keepalive_->Settings();
  if (up)
    tunnel_.TunnelUp(s);
  else
    tunnel_.TunnelDown(s);
  interface::data* d = tunnel_.iface_;
  if (d == nullptr) return;
  std::cout << "GRE " << s.label << ": interface is " << (up ? "up" : "down") << std::endl;
  // TunnelUp or TunnelDown has stored link_up by now, so whoever the signaler wakes finds the new
  // state with the event.
  d->post_events(interface::event_record::EVENT_STATE);
  tunnel_.arena_.interfaces.wake_signaler();
}

// ------------------------------------------------------------------ tunnel

GreTunnel::GreTunnel(std::unique_ptr<zlb::configs::element> element, arena& a, zlb::async::core& loop, int id)
    : id_(id), device_(device_of(id)), arena_(a), loop_(loop), element_(std::move(element)) {
  // May yield null; the tunnel then still runs its ip commands, and each use of iface_ tests for
  // it.
  iface_ = a.interfaces.register_interface(interface::IFACE_GRE + id, "", device_.c_str(), interface::CLASS_GRE,
                                           false);
  if (iface_ != nullptr) {
    iface_->owner_evaluated.store(true);
    iface_->route_by_device = true;
  }
  keepalive_ = std::make_unique<Keepalive>(debug_);
  // Made after the keepalive, since it keeps a pointer to the keepalive's link.
  switch_ = std::make_unique<InterfaceUpDown>(*this, keepalive_->link);
  zlb::async::core::guard parked(loop_);
  keepalive_->set_core(loop_);
  loop_.insert_client(*keepalive_);
}

GreTunnel::~GreTunnel() {
  Stop();
  {
    // The loop is parked only for the removal; the block ends before the objects are destroyed.
    zlb::async::core::guard parked(loop_);
    loop_.remove_client(*keepalive_);
  }
  // The switch goes first: its destructor may still unregister from the link, which is part of the
  // keepalive.
  switch_.reset();
  keepalive_.reset();
  arena_.interfaces.delete_interface(interface::IFACE_GRE + id_);
  element_.reset();
}

void GreTunnel::run(const std::string& line) { runner_.run(line); }

void GreTunnel::publish() {
  if (iface_ == nullptr) return;
  zlb::os::mutex_guard g(iface_->lock);
  iface_->label = label_;
  if (enabled_ && interface_address_.is_valid()) {
    iface_->current_address = interface_address_;
    iface_->current_netmask.set_address(peer_.is_valid_and_nonzero() ? 0xFFFFFFFFUL : mask_of(mask_bits_));
    if (peer_.is_valid_and_nonzero())
      iface_->peer_address = peer_;
    else
      iface_->peer_address.invalidate();
  } else {
    iface_->current_address.invalidate();
    iface_->current_netmask.invalidate();
  }
}

void GreTunnel::Setup(const std::string& label, bool enabled, const char* local, const char* remote,
                      const char* interface_address, int mask_bits, const char* peer) {
  label_ = label;
  enabled_ = enabled;
  parse_address(local, local_);
  parse_address(remote, remote_);
  parse_address(interface_address, interface_address_);
  parse_address(peer, peer_);
  mask_bits_ = mask_bits > MAX_MASK_BITS ? MAX_MASK_BITS : (mask_bits < 0 ? 0 : mask_bits);
  publish();
  changed_ = true;
}

void GreTunnel::Enabled(bool on) {
  // An unchanged value leaves changed_ alone, so it causes no restart.
  if (on == enabled_) return;
  enabled_ = on;
  publish();
  changed_ = true;
}

void GreTunnel::Ttl(int ttl) {
  ttl_ = ttl;
  changed_ = true;
}

void GreTunnel::KeepaliveMaxIdleSecond(int seconds) {
  idle_ = seconds;
  changed_ = true;
}

void GreTunnel::KeepaliveRetry(int retries) {
  retry_ = retries;
  changed_ = true;
}

int GreTunnel::ServiceState() const {
  if (!enabled_) return 0;
  return keepalive_->link.MonitorValue() ? 1 : 2;
}

zlb::configs::field_table GreTunnel::fields(bool& mask_given) {
  using namespace zlb::configs;
  // One table serves both Update and Record, so reading and writing agree on the letters. It
  // refers to mask_given, which must live as long as the table.
  return {flag('d', debug_),
          flag('e', enabled_),
          text('l', label_),
          // The id is the manager's: it finds the record's slot by it.
          other('i', [](const char*) {}, [this] { return std::to_string(id_); }),
          address_row('r', remote_),
          address_row('a', local_),
          address_row('t', interface_address_),
          other(
              'n',
              [this, &mask_given](const char* v) {
                mask_bits_ = read_number(v);
                mask_given = true;
              },
              [this] { return std::to_string(mask_bits_); }),
          address_row('p', peer_),
          number('x', ttl_),
          number('k', idle_),
          number('m', retry_)};
}

void GreTunnel::Update() {
  bool mask_given = false;
  zlb::configs::read_fields(*element_, fields(mask_given));
  // Decided only after all fields are read, because the default depends on the peer: 32 bits with
  // one, 24 without. A given value is brought into 0 to 32, so 40 becomes 32.
  if (mask_given)
    mask_bits_ = mask_bits_ > MAX_MASK_BITS ? MAX_MASK_BITS : (mask_bits_ < 0 ? 0 : mask_bits_);
  else
    mask_bits_ = peer_.is_valid_and_nonzero() ? 32 : 24;
  publish();
}

std::string GreTunnel::Record() const {
  bool unused = false;
  // Writing only reads the members the table names.
  return zlb::configs::whole_fields_text(const_cast<GreTunnel*>(this)->fields(unused));
}

void GreTunnel::Reload(const std::string& record) {
  // The element must take the text first, as Update reads from it.
  element_->set(record.c_str());
  Update();
  changed_ = true;
}

void GreTunnel::Finalise() {
  element_->set(Record());
  if (iface_ != nullptr) {
    zlb::os::mutex_guard g(iface_->lock);
    iface_->label = label_;
  }
}

TunnelSnapshot GreTunnel::snapshot() const {
  TunnelSnapshot s;
  s.id = id_;
  s.device = device_;
  s.label = label_;
  s.enabled = enabled_;
  s.local = local_;
  s.remote = remote_;
  s.interface_address = interface_address_;
  s.peer = peer_;
  s.mask_bits = mask_bits_;
  s.ttl = ttl_;
  s.idle = idle_;
  s.retry = retry_;
  return s;
}

void GreTunnel::Start() {
  if (!ZT_ASSERT(!started_)) Stop();
  // Cleared before the enabled test, so a disabled tunnel does not go through Stop and Start at
  // every Reload.
  changed_ = false;
  if (!enabled_) return;
  const std::string prefix = "GRE " + label_ + ": ";
  if (debug_.load()) std::cout << prefix << "Starting" << std::endl;
  // A device may already exist under this name, and "add" would fail on it; "change" gives it the
  // new parameters.
  const char* verb = kernel_has_tunnel(device_) ? "change" : "add";
  char line[200];
  std::snprintf(line, sizeof line, "ip tunnel %s %s remote %s local %s ttl %d", verb, device_.c_str(),
                remote_.get_address_str().c_str(), local_.get_address_str().c_str(), ttl_);
  run(line);
  if (std::strcmp(verb, "add") == 0 && runner_.last_status() != 0 && !add_failure_logged_) {
    add_failure_logged_ = true;
    std::cout << prefix << "unable to create tunnel device " << device_ << std::endl;
  }
  run("ip link set dev " + device_ + " multicast on");
  // Registered before the keepalive starts, so that its first link change is not missed.
  switch_->Start();
  started_ = true;
  keepalive_->Start(snapshot());
}

void GreTunnel::Stop() {
  if (!started_) return;
  if (debug_.load()) std::cout << "GRE " << label_ << ": Stopping" << std::endl;
  started_ = false;
  // Taken before anything is stopped: after a Setup, the route to remove is that of the old
  // address.
  const TunnelSnapshot s = keepalive_->Settings();
  // Stopped while the switch is still registered, so a link change made in stopping still reaches
  // TunnelDown.
  keepalive_->Stop();
  switch_->Stop();
  char line[200];
  if (!s.peer.is_valid()) {
    std::snprintf(line, sizeof line, "ip route del %s/%d dev %s",
                  s.interface_address.get_network_id_str(s.mask_bits).c_str(), s.mask_bits, device_.c_str());
    run(line);
  }
  run("ip addr flush dev " + device_);
  run("ip tunnel del " + device_);
}

void GreTunnel::Reload() {
  if (!changed_) return;
  Stop();
  Start();
}

void GreTunnel::TunnelUp(const TunnelSnapshot& s) {
  const std::string prefix = "GRE " + s.label + ": ";
  run("ip link set " + s.device + " up");
  char line[200];
  if (s.interface_address.is_valid_and_nonzero()) {
    const std::string address = s.interface_address.get_address_str();
    // With a peer the address is added as one end of a pair, without a prefix; otherwise mask_bits
    // gives the prefix.
    if (s.peer.is_valid_and_nonzero()) {
      std::snprintf(line, sizeof line, "ip addr add %s peer %s dev %s", address.c_str(),
                    s.peer.get_address_str().c_str(), s.device.c_str());
      if (debug_.load())
        std::cout << prefix << "Setting interface address to " << address << " with peer "
                  << s.peer.get_address_str() << std::endl;
    } else {
      std::snprintf(line, sizeof line, "ip addr add %s/%d dev %s", address.c_str(), s.mask_bits, s.device.c_str());
      if (debug_.load())
        std::cout << prefix << "Setting interface address to " << address << " with netmask " << s.mask_bits
                  << std::endl;
    }
    run(line);
  } else if (debug_.load()) {
    std::cout << prefix << "Cannot start tunnel, invalid interface address" << std::endl;
  }
  if (iface_ != nullptr) iface_->link_up.store(1);
}

// The address stays on the device here; Stop is what flushes it.
void GreTunnel::TunnelDown(const TunnelSnapshot& s) {
  run("ip link set dev " + s.device + " down");
  if (iface_ != nullptr) iface_->link_up.store(0);
}

}  // namespace zt::qnv::Gre
