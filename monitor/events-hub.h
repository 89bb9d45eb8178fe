// The event hub: binds an (event, action) pair to a callback of another
// manager, so that the VRRP check can drive the cellular link without
// either knowing the other.
#pragma once

#include <map>
#include <utility>

#include "zlb/os/mutex.h"

namespace zt::qnv::events {

class ActionCallback {
 public:
  virtual ~ActionCallback() = default;
  // The result is the implementation's own; the hub ignores it.
  virtual int Run() = 0;
};

class EventHub {
 public:
  enum Events : int {
    VrrpActive = 0,    // the VRRP status has become 3: this unit holds the address
    VrrpInactive = 1,  // the VRRP status has left 3
  };
  enum Actions : int {
    ConnectLink = 0,     // bring the cellular data link up
    DisconnectLink = 1,  // take the cellular data link down
  };

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Stores the callback under (e, a), replacing an earlier one; 1. The hub
  // does not own it: the owner keeps it alive while it is registered and for
  // as long as a trigger already running on another thread may still use it.
  int RegisterActionOnEvent(Events e, Actions a, ActionCallback& cb);
  // Leaves (e, a) without a callback; 1.
  int UnregisterActionOnEvent(Events e, Actions a);
  // Runs the callback of (e, ConnectLink), then that of (e, DisconnectLink),
  // each if there is one; no other action is ever run. The flag is unused.
  void EventTrigger(Events e, bool);

 private:
  // The link mode is set on whichever thread applies the cellular settings,
  // while the monitor thread triggers: the table is guarded, and callbacks
  // run outside the lock so that one may take its owner's lock, or change
  // the table, without an order between the two locks.
  zlb::os::mutex lock_;
  std::map<std::pair<Events, Actions>, ActionCallback*> table_;
};

}  // namespace zt::qnv::events
