// Counting failed logins per peer and per user name, and the waits they call for.
#include "zlb/acl/login-throttle.h"

#include <algorithm>

namespace zlb::acl {

std::chrono::nanoseconds login_throttle::step(unsigned failures) {
  if (failures < FREE_FAILURES) return std::chrono::nanoseconds(0);
  // Three failures give 3 s and five give 9 s; 22 reach 60 s, from where the cap holds.
  auto wait = STEP * static_cast<long>(failures - FREE_FAILURES + 1);
  return std::min<std::chrono::nanoseconds>(wait, LONGEST);
}

// The pointer stays valid while other keys come and go, since a map does not move its nodes;
// callers hold lock_ for as long as they use it.
login_throttle::entry* login_throttle::find(table& t, std::string const& key, std::chrono::nanoseconds now,
                                            bool create) {
  auto it = t.find(key);
  if (it == t.end()) {
    if (!create) return nullptr;
    if (t.size() >= MAX_ENTRIES) {
      // Memory stays bounded whatever names and addresses come: the entry
      // left alone longest goes, never one with an attempt under way.
      auto idle = t.end();
      for (auto e = t.begin(); e != t.end(); ++e)
        if (e->second.under_way == 0 && (idle == t.end() || e->second.touched < idle->second.touched)) idle = e;
      // With attempts under way in every entry nothing can go, so the new key stays uncounted and
      // callers must cope with null.
      if (idle == t.end()) return nullptr;
      t.erase(idle);
    }
    it = t.emplace(key, entry{}).first;
  }
  it->second.touched = now;
  return &it->second;
}

void login_throttle::forget_if_clear(table& t, std::string const& key) {
  auto it = t.find(key);
  if (it != t.end() && it->second.failures == 0 && it->second.under_way == 0) t.erase(it);
}

std::chrono::nanoseconds login_throttle::admit(std::string const& peer, std::string const& user,
                                               std::chrono::nanoseconds now, bool may_wait) {
  std::lock_guard<std::mutex> g(lock_);
  std::chrono::nanoseconds start = now;
  entry* p = find(peers_, peer, now, false);
  if (p != nullptr) {
    unsigned counted = p->failures + p->under_way;
    // last_start may lie ahead, so simultaneous attempts queue: with three failures and a last
    // start at 0 s, two attempts made at once get 3 s and then, with four counted, 9 s.
    if (counted >= FREE_FAILURES) start = std::max(start, p->last_start + step(counted));
  }
  if (entry* u = find(users_, user, now, false); u != nullptr && u->failures >= FREE_FAILURES)
    start = std::max(start, u->last_failure + step(u->failures));
  // Must come before the counters change, because no finish follows for an attempt turned away
  // here.
  if (!may_wait && start > now) return start;
  if (p == nullptr) p = find(peers_, peer, now, true);
  if (p != nullptr) {
    ++p->under_way;
    p->last_start = start;
  }
  return start;
}

bool login_throttle::finish(std::string const& peer, std::string const& user, bool accepted, bool pending,
                            std::chrono::nanoseconds now) {
  std::lock_guard<std::mutex> g(lock_);
  entry* p = find(peers_, peer, now, false);
  // After clear() the entry can be missing or already at zero, and the unsigned count must not
  // wrap.
  if (p != nullptr && p->under_way > 0) --p->under_way;
  if (pending) {
    if (p != nullptr) forget_if_clear(peers_, peer);
    return false;
  }
  if (accepted) {
    if (p != nullptr) p->failures = 0;
    // May erase the entry, so p must not be used after this.
    forget_if_clear(peers_, peer);
    if (entry* u = find(users_, user, now, false)) u->failures = 0;
    forget_if_clear(users_, user);
    return false;
  }
  bool starts = false;
  if (p == nullptr) p = find(peers_, peer, now, true);
  if (p != nullptr) {
    ++p->failures;
    p->last_failure = now;
    // Equality, so that the third failure reports the slowing and the fourth does not.
    starts = p->failures == FREE_FAILURES;
  }
  if (entry* u = find(users_, user, now, true)) {
    ++u->failures;
    u->last_failure = now;
  }
  return starts;
}

void login_throttle::clear() {
  std::lock_guard<std::mutex> g(lock_);
  peers_.clear();
  users_.clear();
}

login_throttle& logins() {
  // Never destroyed: logins may still run while the program ends.
  static login_throttle* throttle = new login_throttle;
  return *throttle;
}

}  // namespace zlb::acl
