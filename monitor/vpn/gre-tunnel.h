// One GRE tunnel: its record "gre-tunn-<id>", its device gre<id+1> made and
// removed with ip, its interface record (id 15 + id, class GRE, evaluated
// here), and its keepalive, whose link state brings the device up (with its
// address) or down.
//
// The settings are the manager's: every caller holds the manager's mutex.
// The event loop never reads them; it works on the copy Start hands to the
// keepalive.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "monitor/network/command-runner.h"
#include "monitor/network/interface-data.h"
#include "monitor/vpn/gre-keepalive.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}
namespace zlb::async {
class core;
}

namespace zt::qnv::Gre {

class GreTunnel;

// The tunnel's observer of its keepalive's link state.
class InterfaceUpDown : public MonitorIf<bool> {
 public:
  InterfaceUpDown(GreTunnel& tunnel, MonitoredObject<bool>& link);
  ~InterfaceUpDown() override;
  void Start();
  void Stop();
  void MonitorCbNotify(bool up) override;
  void MonitorCbUnRegister(MonitorableIf<bool> const& value) override;

 private:
  GreTunnel& tunnel_;
  MonitoredObject<bool>* link_;
  bool registered_ = false;
};

class GreTunnel {
 public:
  static constexpr int MAX_MASK_BITS = 32;

  // element: "gre-tunn-<id>", owned from here on. Registers the interface
  // and inserts the keepalive into the loop.
  GreTunnel(std::unique_ptr<zlb::configs::element> element, arena& a, zlb::async::core& loop, int id);
  // Stops the tunnel, takes the keepalive out of the loop, deletes the
  // interface record and discards the element.
  ~GreTunnel();
  GreTunnel(const GreTunnel&) = delete;
  GreTunnel& operator=(const GreTunnel&) = delete;

  // Addresses are dotted texts (anything else leaves one unset); mask bits
  // above 32 are stored as 32.
  void Setup(const std::string& label, bool enabled, const char* local, const char* remote,
             const char* interface_address, int mask_bits, const char* peer);
  void Enabled(bool on);
  void Ttl(int ttl);
  void KeepaliveMaxIdleSecond(int seconds);
  void KeepaliveRetry(int retries);
  void Debug(bool on) { debug_.store(on); }
  void ClearStats() { keepalive_->ClearStats(); }
  // 0 disabled, 1 link up, 2 link down.
  int ServiceState() const;

  void Update();
  void Finalise();
  void Start();
  void Stop();
  void Reload();

  int Id() const { return id_; }
  const std::string& Device() const { return device_; }
  bool IsEnabled() const { return enabled_; }
  bool IsDebug() const { return debug_.load(); }
  bool Changed() const { return changed_; }
  bool Started() const { return started_; }
  const std::string& Label() const { return label_; }
  const zlb::tcpip::address& Local() const { return local_; }
  const zlb::tcpip::address& Remote() const { return remote_; }
  const zlb::tcpip::address& InterfaceAddress() const { return interface_address_; }
  const zlb::tcpip::address& Peer() const { return peer_; }
  int MaskBits() const { return mask_bits_; }
  int GetTtl() const { return ttl_; }
  int GetKeepaliveMaxIdleSecond() const { return idle_; }
  int GetKeepaliveRetry() const { return retry_; }
  const KeepaliveStatistics& Statistics() const { return keepalive_->statistics; }
  Keepalive& GetKeepalive() { return *keepalive_; }
  interface::data* Interface() { return iface_; }
  // The record's text as Finalise writes it.
  std::string Record() const;
  // The settings of a record of that text (its element takes it).
  void Reload(const std::string& record);

 private:
  friend class InterfaceUpDown;

  // The record's fields; reading tells whether it gave the mask bits.
  zlb::configs::field_table fields(bool& mask_given);
  void publish();
  void run(const std::string& line);
  TunnelSnapshot snapshot() const;
  // The link-state change, on whichever thread the keepalive tells it.
  void TunnelUp(const TunnelSnapshot& s);
  void TunnelDown(const TunnelSnapshot& s);

  const int id_;
  const std::string device_;
  bool enabled_ = true;
  std::atomic<bool> debug_{false};
  std::string label_;
  zlb::tcpip::address local_;
  zlb::tcpip::address remote_;
  zlb::tcpip::address interface_address_;
  int mask_bits_ = 32;
  zlb::tcpip::address peer_;
  int ttl_ = 0;
  int idle_ = 0;
  int retry_ = 0;
  bool started_ = false;
  bool changed_ = false;
  arena& arena_;
  zlb::async::core& loop_;
  command_runner runner_{"GRE: "};
  interface::data* iface_ = nullptr;
  std::unique_ptr<Keepalive> keepalive_;
  std::unique_ptr<InterfaceUpDown> switch_;
  std::unique_ptr<zlb::configs::element> element_;
  // A failed create is logged once per tunnel.
  bool add_failure_logged_ = false;
};

}  // namespace zt::qnv::Gre
