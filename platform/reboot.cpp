// The host's restart of the unit: recorded, then the daemon ends.
#include "platform/reboot.h"

#include "platform/host-record.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

namespace zt::platform {

namespace {

std::mutex& hook_lock() {
  static std::mutex* m = new std::mutex;  // lives as long as the process
  return *m;
}

std::function<void()>& hook() {
  static auto* h = new std::function<void()>;
  return *h;
}

}  // namespace

void restart_unit() {
  host_record("reboot");
  std::function<void()> caught;
  {
    std::lock_guard<std::mutex> g(hook_lock());
    caught = hook();
  }
  if (caught) {
    caught();
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(HOST_REBOOT_EXIT_STATUS);
}

void set_restart_hook(std::function<void()> h) {
  std::lock_guard<std::mutex> g(hook_lock());
  hook() = std::move(h);
}

}  // namespace zt::platform
