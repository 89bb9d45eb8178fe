// The GRE tunnel manager: up to five tunnels (ids 0 to 4) read from the
// records "gre-tunn-<id>" in two passes (the second puts each record into
// the slot of its id), their own event loop for the keepalives, the
// firewall's opening for protocol 47, and the operations the monitor thread
// and the pages call. Every operation but the constructor, Import and
// ConfigChanged holds the manager's mutex; the pages hold it (Lock) while
// they read or change a tunnel.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "monitor/network/firewall-service-access.h"
#include "monitor/vpn/gre-tunnel.h"
#include "zlb/async/core.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::Gre {

class GreManager {
 public:
  static constexpr int MAX_TUNNELS = 5;
  static constexpr int LOOP_PRIORITY = 100;

  explicit GreManager(arena& a);
  ~GreManager();
  GreManager(const GreManager&) = delete;
  GreManager& operator=(const GreManager&) = delete;

  void Update(bool second_pass);
  void Import();
  void Finalise();
  void Start();
  void Stop();
  void Reload();
  bool ConfigChanged() const;

  // The new tunnel's id, or -1 when all five are taken.
  int TunnelAdd(const std::string& label, bool enabled, const char* local, const char* remote,
                const char* interface_address, int mask_bits, const char* peer);
  void TunnelRemove(int id);
  GreTunnel* Tunnel(int id);
  int TunnelCount() const;
  // Every tunnel's record as its settings stand, by identifier; and the
  // tunnels made to be those again: a tunnel added since goes, one removed
  // since is made anew, the others read their records (a page's changes
  // put back).
  std::map<int, std::string> Records() const;
  void Restore(const std::map<int, std::string>& records);

  zlb::os::mutex& Lock() const { return lock_; }
  zlb::async::core& Loop() { return loop_; }

  // The id a record names after its first ";i=", or -1.
  static int RecordId(const char* text);

 private:
  static std::string key_of(int id);
  void order_slots();

  arena& arena_;
  zlb::async::core loop_{LOOP_PRIORITY};
  firewall::service_access access_;
  std::map<int, std::unique_ptr<GreTunnel>> tunnels_;
  zlb::configs::element count_;
  std::unique_ptr<zlb::configs::element> slots_[MAX_TUNNELS];
  mutable zlb::os::mutex lock_;
};

}  // namespace zt::qnv::Gre
