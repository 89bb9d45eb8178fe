// The ICMP echo poller: a raw socket served by an event loop, one 8-byte echo
// request per poll repeated every second (at most five) until the reply with
// the poll's identifier comes from the remote address. Identifiers come from
// one process-wide generator seeded from the unit's first MAC address, so
// that units on one network do not share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "monitor/network/poller.h"
#include "zlb/async/client.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::ConnectionTester {

// The nrand48 state filled from a MAC address: byte k shifted into word k mod 3.
class ICMPIdentifierGenerator {
 public:
  // State zero.
  ICMPIdentifierGenerator() = default;
  explicit ICMPIdentifierGenerator(const unsigned char mac[6]);
  // The low 16 bits of the next nrand48 value.
  unsigned short Next();

 private:
  std::mutex lock_;
  unsigned short state_[3] = {0, 0, 0};
};

// The next identifier of the process's generator, seeded from MAC address 0
// of the factory data on first use ("unable to generate a random ICMP
// identifier" and state zero when there is none).
unsigned short NextICMPIdentifier(FactoryConfig::Parser& factory);

// The echo request: type 8, code 0, checksum, identifier and sequence (most
// significant byte first), no data.
constexpr std::size_t ECHO_REQUEST_SIZE = 8;
void BuildEchoRequest(unsigned short identifier, unsigned short sequence, unsigned char out[ECHO_REQUEST_SIZE]);

// Whether a datagram received on the raw socket (IPv4 header first) is the
// echo reply from remote (host order) carrying the awaited identifier, with
// sound lengths and checksums.
bool IsAwaitedEchoReply(const unsigned char* datagram, std::size_t length, unsigned long remote,
                        unsigned short awaited);

class ICMPPoller : public PollerIf, public zlb::async::client {
 public:
  // Requests per poll, and their spacing.
  static constexpr unsigned MAX_REQUESTS = 5;
  static constexpr int REPEAT_MS = 1000;
  static constexpr int UNREACHABLE_RETRY_MS = 200;
  static constexpr std::size_t MAX_DATAGRAM = 1500;

  ICMPPoller(unsigned short identifier, const std::string& address);
  ~ICMPPoller() override;

  void Start(zlb::async::core& loop) override;
  void Stop(zlb::async::core& loop) override;
  void SendData() override;
  bool HasNewReply() override;
  Protocol GetProtocol() const override { return PROTOCOL_ICMP; }
  const std::string& RemoteAddress() const override { return remote_text_; }
  std::string Identity() const override;
  const PollerStatistics& Stats() const override { return stats_; }
  void ClearStats() override { stats_.Clear(); }

  // The loop's.
  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

  // A received datagram, as the socket gave it: counted and noted when it
  // is the awaited reply.
  void CheckPacket(const unsigned char* datagram, std::size_t length);
  // The identifier of the poll under way.
  unsigned short RequestIdentifier();

 private:
  // Under lock_.
  void open_socket();
  void close_socket();
  void reset_socket();

  int socket_ = -1;
  zlb::os::mutex lock_{false};
  bool write_wanted_ = false;
  unsigned short request_identifier_;
  unsigned sends_ = 0;
  unsigned short sequence_ = 0;
  unsigned short awaited_identifier_;
  unsigned long reply_time_ = 0;
  unsigned long reply_time_seen_ = 0;
  PollerStatistics stats_;
  const std::string remote_text_;
  zlb::tcpip::address remote_;
};

}  // namespace zt::qnv::ConnectionTester
