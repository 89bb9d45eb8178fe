// The GRE manager: the two-pass read with its re-ordering of the records
// into the slots of their ids, and the tunnels' lifecycle.
#include "monitor/vpn/gre-manager.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "zlb/configs/lookup.h"
#include "zlb/log/report.h"

namespace zt::qnv::Gre {

// Turns the stored records into at most five tunnels and passes the service's lifecycle calls on
// to them. Update(false) puts an empty element under each tunnel key, to be filled with the stored
// text; Update(true) sorts those texts into the slots of their ids and hands each matching element
// to a new tunnel. Finalise, Start, Stop and Reload then walk the same map, which TunnelAdd,
// TunnelRemove and Restore change later. The event loop starts here, before a tunnel exists, and
// is passed to each one made.
GreManager::GreManager(arena& a) : arena_(a), access_(a.store, "GRE"), count_(a.store, "gre-count", "0") {
  access_.add_rule(GRE_PROTOCOL, 0);
  access_.enabled.store(true);
  a.firewall.register_service_access(&access_);
  loop_.start();
}

GreManager::~GreManager() {
  zlb::os::mutex_guard g(lock_);
  tunnels_.clear();
}

std::string GreManager::key_of(int id) { return "gre-tunn-" + std::to_string(id); }

int GreManager::RecordId(const char* text) {
  if (text == nullptr) return -1;
  const char* at = std::strstr(text, ";i=");
  if (at == nullptr) return -1;
  at += 3;
  // strtol would also take blanks and a sign, so ";i= 3" and ";i=-1" are turned away here as
  // naming no id.
  if (*at < '0' || *at > '9') return -1;
  char* end = nullptr;
  const long id = std::strtol(at, &end, 10);
  // Clamped before the cast: with a 64-bit long, 4294967297 would narrow to id 1. 1000 lies
  // outside the slots, so such a record is dropped later.
  return id > 1000 ? 1000 : static_cast<int>(id);
}

// Makes one change per scan and then starts over, because a swap can bring a misplaced record into
// a slot already passed. It ends because a swap puts a record into its own slot for good and a
// duplicate is emptied. With i=3 in slot 0 and i=1 in slots 1 and 2, the first scan swaps slots 0
// and 3, the second empties slot 2 and the third finds nothing to do.
void GreManager::order_slots() {
  bool again = true;
  while (again) {
    again = false;
    for (int i = 0; i < MAX_TUNNELS && !again; ++i) {
      const int j = RecordId(slots_[i]->peek());
      if (j < 0 || j >= MAX_TUNNELS || j == i) continue;
      if (RecordId(slots_[j]->peek()) == j) {
        slots_[i]->set("");
        slots_[i]->commit();
        std::cout << "GRE: Duplicate ID " << j << ", rejecting tunnel configuration" << std::endl;
      } else {
        const std::string mine = slots_[i]->peek();
        const std::string theirs = slots_[j]->peek();
        slots_[i]->set(theirs);
        slots_[j]->set(mine);
        slots_[i]->commit();
        slots_[j]->commit();
      }
      again = true;
    }
  }
}

void GreManager::Update(bool second_pass) {
  zlb::os::mutex_guard g(lock_);
  if (!second_pass) {
    ZT_ASSERT(tunnels_.empty());
    for (int i = 0; i < MAX_TUNNELS; ++i)
      slots_[i] = std::make_unique<zlb::configs::element>(arena_.store, key_of(i), std::string());
    return;
  }
  // Without a first pass there is nothing to read. A repeated second pass ends here too, as the
  // loop below moves every element out of its slot.
  for (auto& s : slots_)
    if (!s) return;
  order_slots();
  for (int i = 0; i < MAX_TUNNELS; ++i) {
    std::unique_ptr<zlb::configs::element> e = std::move(slots_[i]);
    if (RecordId(e->peek()) != i) continue;  // discarded with its element
    auto t = std::make_unique<GreTunnel>(std::move(e), arena_, loop_, i);
    t->Update();
    tunnels_[i] = std::move(t);
  }
}

void GreManager::Import() {
  for (int i = 0; i < MAX_TUNNELS; ++i)
    if (arena_.store.get(key_of(i).c_str()) == nullptr) zlb::configs::make_element(arena_.store, key_of(i).c_str(), "");
}

void GreManager::Finalise() {
  zlb::os::mutex_guard g(lock_);
  for (auto& [id, t] : tunnels_) t->Finalise();
  // The highest id plus one, not the number of tunnels: ids 1 and 3 give 4, so a reader counting
  // up from 0 reaches every id in use.
  count_.formatted_set("%d", tunnels_.empty() ? 0 : tunnels_.rbegin()->first + 1);
}

void GreManager::Start() {
  zlb::os::mutex_guard g(lock_);
  for (auto& [id, t] : tunnels_) t->Start();
}

void GreManager::Stop() {
  zlb::os::mutex_guard g(lock_);
  for (auto& [id, t] : tunnels_) t->Stop();
}

void GreManager::Reload() {
  zlb::os::mutex_guard g(lock_);
  for (auto& [id, t] : tunnels_) t->Reload();
}

bool GreManager::ConfigChanged() const {
  zlb::os::mutex_guard g(lock_);
  for (auto& [id, t] : tunnels_)
    if (t->Changed()) return true;
  return false;
}

int GreManager::TunnelAdd(const std::string& label, bool enabled, const char* local, const char* remote,
                          const char* interface_address, int mask_bits, const char* peer) {
  zlb::os::mutex_guard g(lock_);
  int id = 0;
  while (id < MAX_TUNNELS && tunnels_.count(id) != 0) ++id;
  if (id == MAX_TUNNELS) {
    std::cout << "GRE: Unable to create tunnel, limit exceeded" << std::endl;
    return -1;
  }
  auto e = std::make_unique<zlb::configs::element>(arena_.store, key_of(id), std::string());
  auto t = std::make_unique<GreTunnel>(std::move(e), arena_, loop_, id);
  t->Setup(label, enabled, local, remote, interface_address, mask_bits, peer);
  tunnels_[id] = std::move(t);
  return id;
}

void GreManager::TunnelRemove(int id) {
  zlb::os::mutex_guard g(lock_);
  tunnels_.erase(id);
}

std::map<int, std::string> GreManager::Records() const {
  zlb::os::mutex_guard g(lock_);
  std::map<int, std::string> out;
  for (auto const& [id, t] : tunnels_) out.emplace(id, t->Record());
  return out;
}

void GreManager::Restore(const std::map<int, std::string>& records) {
  zlb::os::mutex_guard g(lock_);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (records.count(it->first) == 0)
      it = tunnels_.erase(it);
    else
      ++it;
  }
  // A record without a tunnel gets one first, then takes the same Reload as the tunnels that
  // stayed.
  for (auto const& [id, record] : records) {
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) {
      auto e = std::make_unique<zlb::configs::element>(arena_.store, key_of(id), record);
      it = tunnels_.emplace(id, std::make_unique<GreTunnel>(std::move(e), arena_, loop_, id)).first;
    }
    it->second->Reload(record);
  }
}

// The mutex is released on return, so the pointer is good until TunnelRemove or Restore drops that
// tunnel; a caller that must exclude this holds Lock while using it.
GreTunnel* GreManager::Tunnel(int id) {
  zlb::os::mutex_guard g(lock_);
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : it->second.get();
}

int GreManager::TunnelCount() const {
  zlb::os::mutex_guard g(lock_);
  return static_cast<int>(tunnels_.size());
}

}  // namespace zt::qnv::Gre
