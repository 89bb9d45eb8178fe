// A link poller: one kind of probe to one remote address, reporting whether a
// reply came back. The ICMP and TCP pollers do their socket work as clients
// of an event loop; owners call SendData and HasNewReply from their threads.
// A poller is destroyed by Stop(loop), then delete.
#pragma once

#include <string>

#include "monitor/network/connection-tester-types.h"
#include "zlb/async/core.h"

namespace zt::qnv::FactoryConfig {
class Parser;
}

namespace zt::qnv::ConnectionTester {

class PollerIf {
 public:
  virtual ~PollerIf() = default;
  virtual void Start(zlb::async::core& loop) = 0;
  virtual void Stop(zlb::async::core& loop) = 0;
  // Starts one poll.
  virtual void SendData() = 0;
  // True once for each reply that came since the last call.
  virtual bool HasNewReply() = 0;
  virtual Protocol GetProtocol() const = 0;
  // The address text "host[:port]" as configured.
  virtual const std::string& RemoteAddress() const = 0;
  // What the poller does, for the log and the pages.
  virtual std::string Identity() const = 0;
  virtual const PollerStatistics& Stats() const = 0;
  virtual void ClearStats() = 0;
};

// A poller that never sends and never answers.
class DisabledPoller : public PollerIf {
 public:
  explicit DisabledPoller(const std::string& address) : address_(address) {}
  void Start(zlb::async::core&) override {}
  void Stop(zlb::async::core&) override {}
  void SendData() override {}
  bool HasNewReply() override { return false; }
  Protocol GetProtocol() const override { return PROTOCOL_DISABLED; }
  const std::string& RemoteAddress() const override { return address_; }
  std::string Identity() const override { return "disabled"; }
  const PollerStatistics& Stats() const override { return stats_; }
  void ClearStats() override { stats_.Clear(); }

 private:
  std::string address_;
  PollerStatistics stats_;
};

// A started poller of the protocol: ICMP (with a fresh identifier), TCP, or
// disabled; any other protocol is an assertion failure and gives a disabled
// poller.
PollerIf* NewPoller(Protocol protocol, FactoryConfig::Parser& factory, zlb::async::core& loop,
                    const std::string& address);

// Stops and deletes a poller (null is ignored).
void DeletePoller(PollerIf* poller, zlb::async::core& loop);

}  // namespace zt::qnv::ConnectionTester
