// The daemon's side of the serial device server: it owns the one controller
// of the unit's serial ports, whose event loop (thread "core") serves the
// ports and the clients other managers put on it, and starts it with the
// daemon. Other managers reach the serial server only through it.
#pragma once

#include "zlb/serial/controller.h"

namespace zt::qnv {

class arena;

namespace serial {

class service {
 public:
  // The controller over the arena's configuration store; no ports yet.
  explicit service(arena& a);
  service(service const&) = delete;
  service& operator=(service const&) = delete;

  // Starts the controller and its loop.
  void start();

  zlb::serial::controller& get_controller() { return controller_; }

 private:
  arena& arena_;
  zlb::serial::controller controller_;
};

}  // namespace serial
}  // namespace zt::qnv
