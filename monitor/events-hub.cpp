// The event hub's table and its trigger.
#include "monitor/events-hub.h"

namespace zt::qnv::events {

int EventHub::RegisterActionOnEvent(Events e, Actions a, ActionCallback& cb) {
  zlb::os::mutex_guard hold(lock_);
  table_[{e, a}] = &cb;
  return 1;
}

int EventHub::UnregisterActionOnEvent(Events e, Actions a) {
  zlb::os::mutex_guard hold(lock_);
  table_[{e, a}] = nullptr;
  return 1;
}

void EventHub::EventTrigger(Events e, bool) {
  // Each look-up is made just before its run, so a callback that changes
  // the table is seen by the next one.
  for (Actions a : {ConnectLink, DisconnectLink}) {
    ActionCallback* cb = nullptr;
    {
      zlb::os::mutex_guard hold(lock_);
      auto it = table_.find({e, a});
      if (it != table_.end()) cb = it->second;
    }
    if (cb != nullptr) cb->Run();
  }
}

}  // namespace zt::qnv::events
