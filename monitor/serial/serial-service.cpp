// The serial service: the controller and its start.
#include "monitor/serial/serial-service.h"

#include "monitor/arena.h"

namespace zt::qnv::serial {

service::service(arena& a) : arena_(a), controller_(a.store) {}

void service::start() {
  // The ports bound to the loopback address use the Loopback interface's
  // address; until the interface registry gives one, it is invalid.
  controller_.start(zlb::tcpip::address());
}

}  // namespace zt::qnv::serial
