// The TCP poller: each poll is a connection attempt to host:port on an event
// loop, answered when the peer accepts or actively refuses it within 60 s.
// Attempts stay with the poller until the next HasNewReply after they end.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "monitor/network/poller.h"
#include "zlb/async/client.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::ConnectionTester {

// One connection attempt. Its socket and reached flag change only on the
// loop's thread (and in Start and Stop, while the loop does not serve it);
// the flag is set before the socket is marked closed.
class TCPPollerCore : public zlb::async::client {
 public:
  static constexpr int LIMIT_MS = 60000;

  explicit TCPPollerCore(const std::string& address);
  ~TCPPollerCore() override;

  void Start(zlb::async::core& loop);
  void Stop(zlb::async::core& loop);
  // The attempt has ended (its socket is closed).
  bool Finished() const { return socket_.load() < 0; }
  bool Reached() const { return reached_.load(); }

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 private:
  // Judges connect's result; closes the socket when the attempt has ended.
  void attempt();
  void close_socket();

  zlb::tcpip::address remote_;
  std::atomic<int> socket_{-1};
  std::atomic<bool> reached_{false};
};

class TCPPoller : public PollerIf {
 public:
  explicit TCPPoller(const std::string& address);
  ~TCPPoller() override;

  void Start(zlb::async::core& loop) override;
  void Stop(zlb::async::core& loop) override;
  void SendData() override;
  bool HasNewReply() override;
  Protocol GetProtocol() const override { return PROTOCOL_TCP; }
  const std::string& RemoteAddress() const override { return address_; }
  std::string Identity() const override;
  const PollerStatistics& Stats() const override { return stats_; }
  void ClearStats() override { stats_.Clear(); }

  // Attempts not yet collected by HasNewReply.
  int Outstanding();

 private:
  std::atomic<zlb::async::core*> loop_{nullptr};
  const std::string address_;
  zlb::os::mutex lock_{false};
  std::list<TCPPollerCore*> attempts_;
  PollerStatistics stats_;
};

}  // namespace zt::qnv::ConnectionTester
