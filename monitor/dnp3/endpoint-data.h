// The settings of the unit's own DNP3 outstation: one record of endpoint
// settings ("dnp3-os-config") and four master records ("dnp3-os-mast-N").
// The web thread changes them while the endpoint's thread reads them, so
// every field is an atomic, and the master's IP address is under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>
#include <memory>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::dnp3 {

class master {
 public:
  master(zlb::configs::agent& store, int index);
  master(const master&) = delete;
  master& operator=(const master&) = delete;

  void update();
  void finalise();

  zlb::tcpip::address address() const;
  void address(const zlb::tcpip::address& a);
  // A valid, non-zero address: the master takes part.
  bool configured() const;

  const int index;
  std::atomic<bool> enabled{false};
  std::atomic<std::uint16_t> link_address{1};
  std::atomic<bool> unsolicited{false};

 private:
  mutable zlb::os::mutex lock_{false};
  zlb::tcpip::address address_;
  zlb::configs::element element_;
};

// The endpoint settings the pages take: values outside would leave the
// outstation unusable.
inline constexpr zlb::configs::field_range MODES{0, 3};
inline constexpr zlb::configs::field_range KEEPALIVE_SECONDS{1, 86400};
inline constexpr zlb::configs::field_range CONFIRM_SECONDS{1, 86400};
inline constexpr zlb::configs::field_range CONFIRM_RESENDS{0, 255};
inline constexpr zlb::configs::field_range LISTEN_PORTS{1, 65535};

class endpoint_data {
 public:
  static constexpr int MASTERS = 4;
  enum modes : int { mode_off = 0, mode_tcp = 1, mode_tcp_dial = 2, mode_udp = 3 };

  explicit endpoint_data(zlb::configs::agent& store);
  endpoint_data(const endpoint_data&) = delete;
  endpoint_data& operator=(const endpoint_data&) = delete;

  // Reads the endpoint record, then the four masters.
  void update();
  void finalise();

  // 0.0.0.0 with the port.
  zlb::tcpip::address listen_address() const;
  // The configured masters with unsolicited set, in index order: the
  // position in this list is the master's channel.
  std::vector<master*> unsolicited_masters();

  std::atomic<int> mode{0};
  std::atomic<std::uint16_t> local_address{10};
  std::atomic<std::uint16_t> default_master{1};
  std::atomic<bool> use_loopback{false};
  std::atomic<int> port{20000};
  std::atomic<bool> limit_master{false};
  std::atomic<int> keepalive{30};
  std::atomic<int> confirm_timeout{30};
  std::atomic<int> confirm_resends{3};
  std::atomic<bool> unsol_default{false};
  std::atomic<bool> use_local_time{true};
  std::vector<std::unique_ptr<master>> masters;

 private:
  zlb::configs::element element_;
};

}  // namespace zt::qnv::dnp3
