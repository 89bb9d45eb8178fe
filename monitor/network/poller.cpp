// Making and unmaking pollers.
#include "monitor/network/poller.h"

#include "monitor/network/icmp-poller.h"
#include "monitor/network/tcp-poller.h"
#include "zlb/log/report.h"

namespace zt::qnv::ConnectionTester {

// Makes the poller that fits a protocol and starts it on the loop, and later stops and deletes it.
// The caller owns the poller in between and hands it back with the same loop.
PollerIf* NewPoller(Protocol protocol, FactoryConfig::Parser& factory, zlb::async::core& loop,
                    const std::string& address) {
  PollerIf* poller = nullptr;
  switch (protocol) {
    case PROTOCOL_ICMP:
      poller = new ICMPPoller(NextICMPIdentifier(factory), address);
      break;
    case PROTOCOL_TCP:
      poller = new TCPPoller(address);
      break;
    case PROTOCOL_DISABLED:
      poller = new DisabledPoller(address);
      break;
    default:
      ZT_ASSERT(false);
      // Reached when the assertion above lets execution go on; the caller then still gets a usable
      // poller.
      poller = new DisabledPoller(address);
      break;
  }
  poller->Start(loop);
  return poller;
}

void DeletePoller(PollerIf* poller, zlb::async::core& loop) {
  if (poller == nullptr) return;
  poller->Stop(loop);
  delete poller;
}

}  // namespace zt::qnv::ConnectionTester
