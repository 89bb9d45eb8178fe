// A GRE tunnel's keepalive: a client of the GRE manager's event loop that
// sends a keepalive to the peer every idle period on a raw protocol-47
// socket, answers the peer's own keepalives, counts what it sees and
// publishes the link state. With no accepted packet the link goes down at
// the (m + 2)-th period; any GRE traffic from the peer brings it up again.
//
// Everything runs on the loop's thread but Start and Stop, which park the
// loop. The tunnel's settings come as a copy handed to Start, so a page
// changing the tunnel never races the loop; a change takes effect at the
// tunnel's next reload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "monitor/vpn/gre-packet.h"
#include "monitor/vpn/monitorable.h"
#include "zlb/async/client.h"
#include "zlb/log/statistics.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::Gre {

// What the keepalive and the link-state change read of their tunnel.
struct TunnelSnapshot {
  int id = 0;
  std::string device;
  std::string label;
  bool enabled = false;
  zlb::tcpip::address local;
  zlb::tcpip::address remote;
  zlb::tcpip::address interface_address;
  zlb::tcpip::address peer;
  int mask_bits = 32;
  int ttl = 0;
  int idle = 0;
  int retry = 0;
};

class KeepaliveStatistics {
 public:
  enum Index : int { Replies, PacketsReceived, BadPacketsReceived, Sent, RepliesSent, InternalErrors, COUNT };
  // The web names, in the order above.
  static const char* const NAMES[COUNT];

  void Increment(Index i);
  void Clear();
  std::uint32_t Count(Index i) const;
  std::string ReportStr(Index i, bool html) const;
  // The index of a web name, or -1.
  static int Find(const char* name);

 private:
  // The loop counts, the pages read.
  mutable zlb::os::mutex lock_;
  Statistics::TimestampCounter counters_[COUNT];
};

// The raw socket; tests put a fake in its place.
class KeepaliveIo {
 public:
  virtual ~KeepaliveIo() = default;
  // A raw IPv4 socket for GRE with the IP header included, bound to local,
  // non-blocking; -1 with the failing step's line in error.
  virtual int Open(const zlb::tcpip::address& local, const std::string& label, std::string& error) = 0;
  virtual void Close(int fd) = 0;
  // The count sent, or -1 with errno.
  virtual long Send(int fd, const std::uint8_t* bytes, std::size_t len, const zlb::tcpip::address& to) = 0;
  // The count read, or -1 with errno (EAGAIN when nothing waits).
  virtual long Receive(int fd, std::uint8_t* bytes, std::size_t len) = 0;
};

class Keepalive : public zlb::async::client {
 public:
  // debug: the tunnel's flag, read at each message.
  explicit Keepalive(const std::atomic<bool>& debug);
  ~Keepalive() override;

  // Replaces the socket (tests); null puts the raw socket back.
  void SetIo(KeepaliveIo* io);

  void Start(const TunnelSnapshot& settings);
  void Stop();
  void ClearStats() { statistics.Clear(); }
  // The copy taken by the last Start.
  const TunnelSnapshot& Settings() const { return settings_; }

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

  MonitoredObject<bool> link{false};
  KeepaliveStatistics statistics;

 private:
  void open_socket();
  void close_socket();
  void rearm();
  // One datagram judged; true when it is accepted.
  bool parse(const std::uint8_t* bytes, std::size_t len);
  bool send(const std::uint8_t* bytes, std::size_t len);
  bool debug() const { return debug_.load(); }
  std::string prefix() const { return "GRE " + settings_.label + ": "; }

  const std::atomic<bool>& debug_;
  std::unique_ptr<KeepaliveIo> raw_;
  KeepaliveIo* io_;
  TunnelSnapshot settings_;
  int socket_ = -1;
  bool keepalive_due_ = false;
  std::uint8_t reply_[REPLY_SIZE] = {};
  bool reply_pending_ = false;
  int missed_ = 0;
};

}  // namespace zt::qnv::Gre
