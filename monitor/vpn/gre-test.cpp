// GRE tunnels: records in and out with the slot re-ordering, the device's
// command lines, the keepalive's packets as bytes, and its timing driven
// period by period (each timeout() is one idle period of the clock).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <deque>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/vpn/gre-keepalive.h"
#include "monitor/vpn/gre-manager.h"
#include "monitor/vpn/gre-packet.h"

namespace zg = zt::qnv::Gre;
namespace zif = zt::qnv::interface;
using namespace zt::qnv::testing;

namespace {

using bytes = std::vector<std::uint8_t>;

// 10.0.0.1 (local) to 192.168.200.2 (remote); checksums computed apart from
// the code under test.
const bytes KEEPALIVE_FIXTURE = {
    0x45, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0xff, 0x2f, 0x28, 0xf3, 0x0a, 0x00, 0x00, 0x01,  // outer IP
    0xc0, 0xa8, 0xc8, 0x02, 0x00, 0x00, 0x08, 0x00,                                                  // GRE, IPv4
    0x45, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0xff, 0x2f, 0x29, 0x0b, 0xc0, 0xa8, 0xc8, 0x02,  // inner IP
    0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};                                                 // GRE, type 0
// Checks the packet functions against fixed bytes, then the keepalive by calling its event
// handlers by hand, then the manager through a whole service whose ip commands are recorded as
// text. The keepalive tests replace the socket with a queue, so a period passes with one call of
// timeout() and no waiting. Only the last test needs the real event loop to deliver its datagrams,
// and it uses a socket pair for that. The two addresses here are in host byte order, as the packet
// functions take them, and match the fixture above.
constexpr std::uint32_t LOCAL = 0x0A000001;
constexpr std::uint32_t REMOTE = 0xC0A8C802;

// The same packet as the peer would send it: from remote to local, wrapping
// a packet from us back to the peer.
bytes peer_keepalive() {
  // Uses the builder under test with the addresses exchanged, so its bytes are only as good as the
  // fixture test that checks the builder.
  std::uint8_t p[zg::KEEPALIVE_SIZE];
  zg::BuildKeepalive(REMOTE, LOCAL, p);
  return bytes(p, p + sizeof p);
}
// Our keepalive as the peer returns it: the inner 24 bytes.
bytes returned_keepalive() { return bytes(KEEPALIVE_FIXTURE.begin() + 24, KEEPALIVE_FIXTURE.end()); }

// Compares with bytes not made by the builder; a mistake shared by building and parsing would
// otherwise pass unseen.
TEST(GrePacket, TheKeepaliveIsTheFixtureByteForByte) {
  std::uint8_t p[zg::KEEPALIVE_SIZE];
  zg::BuildKeepalive(LOCAL, REMOTE, p);
  EXPECT_EQ(bytes(p, p + sizeof p), KEEPALIVE_FIXTURE);
  // Both headers check out to zero with their checksum in place.
  EXPECT_EQ(zg::InternetChecksum(p, 20), 0);
  // The inner header begins at 24, after 20 bytes of outer IP and 4 of GRE.
  EXPECT_EQ(zg::InternetChecksum(p + 24, 20), 0);
}

// Each case changes just what its verdict needs, starting from a datagram that would be accepted.
// The edits leave the header checksum as it was, since the verdict does not depend on it.
TEST(GrePacket, VerdictsOnReceivedDatagrams) {
  bytes with_options = returned_keepalive();
  // Four bytes of options (NOPs) after the header: IHL 6, the GRE header
  // follows them.
  with_options.insert(with_options.begin() + 20, {1, 1, 1, 1});
  with_options[0] = 0x46;
  // The length grows from 24 to 28 and must be claimed as such, or the case would end as BadLength
  // before the options matter.
  with_options[3] = static_cast<std::uint8_t>(with_options.size());
  bytes other_protocol = returned_keepalive();
  other_protocol[9] = 17;
  bytes foreign = returned_keepalive();
  foreign[12] = 0xC0, foreign[15] = 0x09;
  bytes long_claim = returned_keepalive();
  // Byte 3 is the low half of the total length: 200 is claimed, 24 are there.
  long_claim[3] = 200;
  bytes huge_ihl = returned_keepalive();
  huge_ihl[0] = 0x4F;  // 60 bytes of header in a 24-byte datagram
  bytes traffic = peer_keepalive();
  // Byte 47 is the low byte of the inner GRE type. With type 1 the packet has the size and
  // addresses of a keepalive but counts as plain traffic.
  traffic[47] = 1;  // the inner packet is no keepalive
  struct row {
    const char* what;
    bytes datagram;
    zg::Verdict verdict;
  } rows[] = {
      {"20 bytes", bytes(20, 0x45), zg::Verdict::TooShort},
      {"total length beyond the datagram", long_claim, zg::Verdict::BadLength},
      {"header length beyond the datagram", huge_ihl, zg::Verdict::BadHeader},
      {"UDP", other_protocol, zg::Verdict::BadProtocol},
      {"another source", foreign, zg::Verdict::Foreign},
      {"our keepalive returned", returned_keepalive(), zg::Verdict::Reply},
      {"returned with IP options", with_options, zg::Verdict::Reply},
      {"the peer's keepalive", peer_keepalive(), zg::Verdict::PeerKeepalive},
      {"other traffic", traffic, zg::Verdict::Traffic},
  };
  for (const row& r : rows) {
    auto result = zg::ParseDatagram(r.datagram.data(), r.datagram.size(), LOCAL, REMOTE);
    EXPECT_EQ(static_cast<int>(result.verdict), static_cast<int>(r.verdict)) << r.what;
  }
  const bytes peer = peer_keepalive();
  auto answer = zg::ParseDatagram(peer.data(), peer.size(), LOCAL, REMOTE);
  const bytes inner(peer.begin() + 24, peer.end());
  // The answer is the inner packet unchanged, already addressed from us to the peer.
  EXPECT_EQ(bytes(answer.reply, answer.reply + zg::REPLY_SIZE), inner);
}

// ------------------------------------------------------------ keepalive

// The socket as a queue of datagrams to read and a list of those sent.
class fake_io : public zg::KeepaliveIo {
 public:
  int Open(const zlb::tcpip::address&, const std::string&, std::string&) override {
    ++opens;
    // The other methods here ignore the descriptor, so a non-negative number that stands for no
    // real file is enough.
    return 7;
  }
  void Close(int) override { ++closes; }
  long Send(int, const std::uint8_t* b, std::size_t len, const zlb::tcpip::address& to) override {
    // A failing send leaves no trace in sent, so the tests can tell attempts from packets that
    // went out.
    if (send_errno != 0) {
      errno = send_errno;
      return -1;
    }
    sent.emplace_back(b, b + len);
    destinations.push_back(to.get_address_str());
    return static_cast<long>(len);
  }
  long Receive(int, std::uint8_t* b, std::size_t len) override {
    if (incoming.empty()) {
      // An empty queue must look like a non-blocking socket with nothing waiting, as the interface
      // asks.
      errno = EAGAIN;
      return -1;
    }
    bytes d = incoming.front();
    incoming.pop_front();
    // As with a real datagram read, what does not fit the buffer is lost and is not kept for the
    // next call.
    const std::size_t n = std::min(len, d.size());
    std::memcpy(b, d.data(), n);
    return static_cast<long>(n);
  }
  int opens = 0, closes = 0, send_errno = 0;
  std::deque<bytes> incoming;
  std::vector<bytes> sent;
  std::vector<std::string> destinations;
};

// Counts what the link tells its observers.
class link_watch : public zg::MonitorIf<bool> {
 public:
  // Every call is kept, repeats included, so a test can see a notification too many as well as one
  // missing.
  void MonitorCbNotify(bool v) override { seen.push_back(v); }
  void MonitorCbUnRegister(zg::MonitorableIf<bool> const&) override { gone = true; }
  std::vector<bool> seen;
  bool gone = false;
};

class KeepaliveTest : public ::testing::Test {
 protected:
  // The fake goes in before any Start, which would otherwise open a raw socket. Registering tells
  // the watch nothing by itself, so seen begins with what Start reports.
  void SetUp() override {
    k.SetIo(&io);
    k.link.MonitorRegister(watch);
  }
  void start(int idle, int retry, bool enabled = true) {
    zg::TunnelSnapshot s;
    s.label = "hq";
    s.enabled = enabled;
    s.local.set_address(static_cast<unsigned long>(LOCAL));
    s.remote.set_address(static_cast<unsigned long>(REMOTE));
    s.idle = idle;
    s.retry = retry;
    k.Start(s);
  }
  // Calls the handler directly, as no loop runs here; the datagram has been judged when this
  // returns.
  void receive(const bytes& d) {
    io.incoming.push_back(d);
    k.readable();
  }
  std::uint32_t count(zg::KeepaliveStatistics::Index i) { return k.statistics.Count(i); }
  // The socket outlives the keepalive, which closes it last.
  fake_io io;
  link_watch watch;
  // Declared before k, which holds a reference to it and reads it at each message.
  std::atomic<bool> debug{true};
  zg::Keepalive k{debug};
};

// With an idle time of 0 no keepalive is sent that could prove the link, so it is reported up at
// Start. The socket is still opened and read, because the peer may be sending keepalives of its
// own.
TEST_F(KeepaliveTest, WithoutKeepalivesTheLinkIsUpAtOnceAndPeerKeepalivesAreStillAnswered) {
  start(0, 0);
  EXPECT_EQ(watch.seen, std::vector<bool>{true});
  int fd = -1, events = 0;
  ASSERT_TRUE(k.get_event_set(fd, events));
  EXPECT_EQ(events, zlb::async::readable_event);
  // Nothing is due and no reply is pending, so a writable event sends nothing.
  k.writable();
  EXPECT_TRUE(io.sent.empty());
  receive(peer_keepalive());
  k.get_event_set(fd, events);
  // Write interest appears only once a reply is waiting; asked for all the time, it would wake the
  // loop without pause on a socket that can take data.
  EXPECT_EQ(events, zlb::async::readable_event | zlb::async::writable_event);
  k.writable();
  ASSERT_EQ(io.sent.size(), 1u);
  const bytes peer = peer_keepalive();
  EXPECT_EQ(io.sent[0], bytes(peer.begin() + 24, peer.end()));
  EXPECT_EQ(io.destinations[0], "192.168.200.2");
  EXPECT_EQ(count(zg::KeepaliveStatistics::RepliesSent), 1u);
  EXPECT_EQ(count(zg::KeepaliveStatistics::PacketsReceived), 1u);
}

// With a retry of 3 the link falls at period 3 + 2 = 5, that is 50 seconds after the last accepted
// packet.
TEST_F(KeepaliveTest, ASilentPeerTakesTheLinkDownAtTheFifthPeriodOfTenSecondsWithOneLine) {
  start(10, 3);
  EXPECT_EQ(watch.seen, std::vector<bool>{false});
  // A first reply brings the link up, before the capture begins, so that line is not part of the
  // text compared below.
  receive(returned_keepalive());
  EXPECT_EQ(count(zg::KeepaliveStatistics::Replies), 1u);
  EXPECT_TRUE(k.link.MonitorValue());
  ::testing::internal::CaptureStdout();
  // 10, 20, 30 and 40 s: still up, a keepalive every period.
  for (int period = 1; period <= 4; ++period) {
    k.timeout();
    // timeout() marks the keepalive as due and the send happens here; both calls are needed for a
    // packet in each period.
    k.writable();
    EXPECT_TRUE(k.link.MonitorValue()) << period * 10 << " s";
  }
  k.timeout();  // 50 s
  EXPECT_FALSE(k.link.MonitorValue());
  k.writable();
  // A sixth silent period must add neither a second line nor a second false to what the watch has
  // seen.
  k.timeout();
  k.writable();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "GRE hq: link is down\n");
  EXPECT_EQ(watch.seen, (std::vector<bool>{false, true, false}));
  // Keepalives go on while the link is down.
  ASSERT_EQ(io.sent.size(), 6u);
  // Six packets went out: four while the link was up, one at the fifth period and one after it.
  EXPECT_EQ(io.sent[0], KEEPALIVE_FIXTURE);
  EXPECT_EQ(count(zg::KeepaliveStatistics::Sent), 6u);
  // A reply brings it back and restarts the count.
  receive(returned_keepalive());
  EXPECT_TRUE(k.link.MonitorValue());
  // Four more silent periods are one short of the limit again, which holds only if the reply set
  // the count of missed periods back.
  for (int period = 1; period <= 4; ++period) k.timeout();
  EXPECT_TRUE(k.link.MonitorValue());
}

// Three datagrams are refused in two ways: the short and the oversized one are counted as bad, the
// foreign one is counted nowhere. None of them brings the link up.
TEST_F(KeepaliveTest, BadAndForeignDatagramsAreCountedOrIgnoredAndNeverKeepTheLinkUp) {
  start(10, 0);
  receive(bytes(20, 0));
  EXPECT_EQ(count(zg::KeepaliveStatistics::BadPacketsReceived), 1u);
  bytes foreign = returned_keepalive();
  foreign[15] = 9;
  receive(foreign);
  // Its length field reads 0x4545, or 17733, while the read returns 1500 bytes, so it fails the
  // length check.
  bytes oversized(2000, 0x45);  // truncated to the buffer by the read
  receive(oversized);
  EXPECT_EQ(count(zg::KeepaliveStatistics::BadPacketsReceived), 2u);
  EXPECT_EQ(count(zg::KeepaliveStatistics::PacketsReceived), 0u);
  EXPECT_EQ(count(zg::KeepaliveStatistics::Replies), 0u);
  EXPECT_FALSE(k.link.MonitorValue());
}

// A missing route can come back by itself, so the socket is kept and nothing is counted. Another
// error counts as internal and replaces the socket.
TEST_F(KeepaliveTest, SendErrorsOfAMissingRouteCountNothingOthersReopenTheSocket) {
  start(10, 0);
  io.send_errno = ENETUNREACH;
  k.timeout();
  k.writable();
  EXPECT_EQ(count(zg::KeepaliveStatistics::InternalErrors), 0u);
  EXPECT_EQ(io.closes, 0);
  io.send_errno = EPERM;
  k.timeout();
  k.writable();
  EXPECT_EQ(count(zg::KeepaliveStatistics::InternalErrors), 1u);
  EXPECT_EQ(io.closes, 1);
  // One open by Start and one after the EPERM.
  EXPECT_EQ(io.opens, 2);
  // Both periods tried to send, but only a packet that went out counts as sent.
  EXPECT_EQ(count(zg::KeepaliveStatistics::Sent), 0u);
  k.ClearStats();
  EXPECT_EQ(count(zg::KeepaliveStatistics::InternalErrors), 0u);
}

// After Stop the keepalive must offer the loop no descriptor, since a closed one could by then
// belong to something else.
TEST_F(KeepaliveTest, StopTakesTheLinkDownAndADisabledTunnelNeverOpens) {
  start(0, 0);
  k.Stop();
  EXPECT_FALSE(k.link.MonitorValue());
  int fd = -1, events = 0;
  EXPECT_FALSE(k.get_event_set(fd, events));
  const int opens = io.opens;
  start(0, 0, false);
  EXPECT_FALSE(k.link.MonitorValue());
  // Compared with the number taken before the second start, because the first start did open the
  // socket.
  EXPECT_EQ(io.opens, opens);
}

// InitialValue(false) notifies although the value was false already; Set(false) after it is
// silent. The second watch leaves before the last change, so it misses the final false and is not
// told of the object's end, while the first gets both.
TEST(MonitoredObject, InitialValueAlwaysTellsSetOnlyOnChangeAndTheEndUnregisters) {
  link_watch a, b;
  {
    zg::MonitoredObject<bool> v(false);
    v.MonitorRegister(a);
    v.MonitorRegister(b);
    v.InitialValue(false);
    v.Set(false);
    v.Set(true);
    v.MonitorUnRegister(b);
    v.Set(false);
  }
  EXPECT_EQ(a.seen, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(b.seen, (std::vector<bool>{false, true}));
  EXPECT_TRUE(a.gone);
  EXPECT_FALSE(b.gone);
}

// --------------------------------------------------------------- manager

class GreManagerTest : public unit_fixture {
 protected:
  // A fresh service for each test, so no tunnel or record is carried over from the one before.
  void SetUp() override { s = std::make_unique<zt::qnv::service>("/web"); }
  void TearDown() override { s.reset(); }
  zt::qnv::arena& a() { return s->get_arena(); }
  zg::GreManager& m() { return a().gre; }
  // The five records as the store read them, then the second pass.
  void read(std::vector<std::string> records) {
    // The first pass creates the elements that the next line looks up, so the order is fixed. It
    // also asserts that no tunnel exists, which allows one read for each service and at most five
    // records.
    m().Update(false);
    for (std::size_t i = 0; i < records.size(); ++i) a().store.get("gre-tunn-" + std::to_string(i))->set(records[i]);
    m().Update(true);
  }
  std::string value(const std::string& key) {
    zlb::configs::element* e = a().store.get(key);
    return e == nullptr ? "(none)" : e->peek();
  }
  // The ip lines since the last call.
  std::vector<std::string> ip_lines() {
    // Splits the whole log anew at each call and skips the lines that earlier calls have counted.
    // A call whose result is dropped therefore just moves the starting point.
    std::vector<std::string> lines;
    std::string all = records();
    std::size_t at = 0;
    std::size_t line_no = 0;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      // The counter stands first in the condition so that it moves on for every line, commands
      // other than ip included; otherwise seen_ would fall behind the log.
      if (line_no++ >= seen_ && line.rfind("ip ", 0) == 0) lines.push_back(line.substr(3));
      at = end + 1;
    }
    seen_ = line_no;
    return lines;
  }
  // Before the unit, whose tunnels close it when they go.
  fake_io io;
  std::unique_ptr<zt::qnv::service> s;
  std::size_t seen_ = 0;
};

// Slot 0 holds the record of id 3 and must trade places with the one that has no id. Ids 1 and 1
// collide, and the one already in its slot wins, so "b" stays and "c" is emptied.
TEST_F(GreManagerTest, RecordsGoToTheSlotsOfTheirIdsDuplicatesAreEmptied) {
  ::testing::internal::CaptureStdout();
  read({"l=a;i=3;t=10.9.0.1", "l=b;i=1", "l=c;i=1", "l=d;e=1", ""});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GRE: Duplicate ID 1, rejecting tunnel configuration\n"), std::string::npos);
  EXPECT_EQ(m().TunnelCount(), 2);
  ASSERT_NE(m().Tunnel(3), nullptr);
  EXPECT_EQ(m().Tunnel(3)->Label(), "a");
  // Device names count from 1 and ids from 0, so id 3 is gre4.
  EXPECT_EQ(m().Tunnel(3)->Device(), "gre4");
  EXPECT_EQ(m().Tunnel(1)->Label(), "b");
  EXPECT_EQ(m().Tunnel(0), nullptr);  // "l=d" had no id
  zif::data* d = a().interfaces.find_interface(static_cast<zif::interfaces>(zif::IFACE_GRE + 3));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->label, "a");
  EXPECT_EQ(d->device, "gre4");
  EXPECT_EQ(d->if_class, zif::CLASS_GRE);
  EXPECT_TRUE(d->owner_evaluated.load());
  m().Finalise();
  // Two tunnels, yet 4: the count is the highest id plus one.
  EXPECT_EQ(value("gre-count"), "4");
  // Keys missing from the stored text are written with their defaults: enabled, and 24 mask bits
  // as there is no peer.
  EXPECT_EQ(value("gre-tunn-3"), "d=0;e=1;l=a;i=3;r=;a=;t=10.9.0.1;n=24;p=;x=0;k=0;m=0");
}

// Without n the mask is 24 bits, or 32 when a peer is given, and 40 is cut to 32. The published
// netmask must follow the same number, such as 16 bits giving 255.255.0.0.
TEST_F(GreManagerTest, RecordKeysMaskBitsAndThePublishedNetmask) {
  struct row {
    const char* record;
    int bits;
    const char* netmask;
    const char* local;
  } rows[] = {
      {"i=0;t=10.1.1.1", 24, "255.255.255.0", ""},
      {"i=0;t=10.1.1.1;p=10.1.1.2", 32, "255.255.255.255", ""},
      {"i=0;t=10.1.1.1;n=40", 32, "255.255.255.255", ""},
      {"i=0;t=10.1.1.1;n=16", 16, "255.255.0.0", ""},
      // A broken address leaves that key unset and keeps the keys before it.
      {"i=0;a=10.0.0.1;r=10.0.0.x;t=10.1.1.1;n=30", 30, "255.255.255.252", "10.0.0.1"},
  };
  for (const row& r : rows) {
    // The first pass refuses to run while tunnels exist, so each row needs a service of its own.
    s.reset();
    s = std::make_unique<zt::qnv::service>("/web");
    read({std::string("l=x;") + r.record});
    zg::GreTunnel* t = m().Tunnel(0);
    ASSERT_NE(t, nullptr) << r.record;
    EXPECT_EQ(t->MaskBits(), r.bits) << r.record;
    EXPECT_EQ(t->Interface()->current_netmask.get_address_str(), r.netmask) << r.record;
    EXPECT_EQ(t->Local().is_valid() ? t->Local().get_address_str() : "", r.local) << r.record;
    // Holds for each row: five name no remote and the last has a broken one.
    EXPECT_FALSE(t->Remote().is_valid()) << r.record;
  }
}

// A tunnel's record read and written back to its exact text: every letter,
// and the texts the reader takes its own way (the id is the manager's).
TEST_F(GreManagerTest, ARecordReadsAndWritesBackItsExactText) {
  // Already in the order and form of the writer, so it must come back unchanged. The other cases
  // show what is normalised: flags become 0 or 1, numbers too large stop at 2147483647, mask bits
  // stay within 0 to 32, broken addresses become empty and unknown keys vanish. A label keeps its
  // leading blank.
  const char* full = "d=1;e=1;l=site;i=0;r=192.0.2.2;a=192.0.2.1;t=10.9.0.1;n=30;p=10.9.0.2;x=64;k=10;m=3";
  struct Case {
    const char* stored;
    const char* written;
  } cases[] = {
      {full, full},
      {"d=-1;i=0;e= 2;l= a b;r=bad;a=;t=10.9.0.1;n=-4;p=0.0.0.0;x=4294967296;k=99999999999999999999;m=-1;z=9",
       "d=1;e=1;l= a b;i=0;r=;a=;t=10.9.0.1;n=0;p=0.0.0.0;x=2147483647;k=2147483647;m=-1"},
      {"l=x;i=0;t=10.9.0.1;n= 8;x=+5;k= 7", "d=0;e=1;l=x;i=0;r=;a=;t=10.9.0.1;n=8;p=;x=5;k=7;m=0"},
      {"l=x;i=0;n=99999999999;p=10.9.0.2", "d=0;e=1;l=x;i=0;r=;a=;t=;n=32;p=10.9.0.2;x=0;k=0;m=0"},
      {"p=10.9.0.2;i=0;l=", "d=0;e=1;l=;i=0;r=;a=;t=;n=32;p=10.9.0.2;x=0;k=0;m=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    s.reset();
    s = std::make_unique<zt::qnv::service>("/web");
    read({c.stored});
    // The written text is read from the store after Finalise, so the comparison covers both
    // reading and writing.
    m().Finalise();
    EXPECT_EQ(value("gre-tunn-0"), c.written);
  }
}

// Ids 0 to 4 are handed out in turn; with 2 removed, the next tunnel takes 2 and not a number past
// the end.
TEST_F(GreManagerTest, AddTakesTheLowestFreeIdUpToFive) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m().TunnelAdd("t", true, "10.0.0.1", "10.0.0.2", "10.5.0.1", 24, ""), i);
  m().TunnelRemove(2);
  EXPECT_EQ(m().TunnelAdd("again", true, "", "", "", 40, ""), 2);
  EXPECT_EQ(m().Tunnel(2)->MaskBits(), 32);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(m().TunnelAdd("sixth", true, "", "", "", 24, ""), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "GRE: Unable to create tunnel, limit exceeded\n");
  EXPECT_EQ(m().TunnelCount(), 5);
  m().TunnelRemove(4);
  // Removing a tunnel must take its interface and its stored record along, or the id could not be
  // used afresh.
  EXPECT_EQ(a().interfaces.find_interface(static_cast<zif::interfaces>(zif::IFACE_GRE + 4)), nullptr);
  EXPECT_EQ(a().store.get("gre-tunn-4"), nullptr);
}

TEST_F(GreManagerTest, StartBringsTheDeviceUpWithItsPeerAndStopRemovesIt) {
  read({"l=hq;i=0;a=10.0.0.1;r=10.0.0.2;t=172.16.0.1;p=172.16.0.2;x=64;k=0"});
  zg::GreTunnel* t = m().Tunnel(0);
  // Before Start, so that the keepalive opens the fake and the test needs no rights for raw
  // sockets.
  t->GetKeepalive().SetIo(&io);
  // Drops the commands logged while the service was built and the records were read, so the next
  // call shows those of Start alone.
  ip_lines();
  m().Start();
  EXPECT_EQ(ip_lines(), (std::vector<std::string>{"tunnel add gre1 remote 10.0.0.2 local 10.0.0.1 ttl 64",
                                                  "link set dev gre1 multicast on", "link set gre1 up",
                                                  "addr add 172.16.0.1 peer 172.16.0.2 dev gre1"}));
  // State 1 at once, because k=0 reports the link up without waiting for the peer.
  EXPECT_EQ(t->ServiceState(), 1);
  EXPECT_EQ(t->Interface()->link_up.load(), 1);
  EXPECT_EQ(t->Interface()->current_netmask.get_address_str(), "255.255.255.255");
  EXPECT_FALSE(m().ConfigChanged());
  // One changed setting is enough for ConfigChanged. The device keeps its old ttl until Reload,
  // which takes it down and builds it again with ttl 10.
  t->Ttl(10);
  EXPECT_TRUE(m().ConfigChanged());
  m().Reload();
  EXPECT_EQ(ip_lines(), (std::vector<std::string>{"link set dev gre1 down", "addr flush dev gre1",
                                                  "tunnel del gre1",
                                                  "tunnel add gre1 remote 10.0.0.2 local 10.0.0.1 ttl 10",
                                                  "link set dev gre1 multicast on", "link set gre1 up",
                                                  "addr add 172.16.0.1 peer 172.16.0.2 dev gre1"}));
  // Disabled: the address goes at once, the device at the next reload.
  t->Enabled(false);
  EXPECT_FALSE(t->Interface()->current_address.is_valid());
  // The state drops to 0 at once, though the commands that remove the device come with the reload
  // below.
  EXPECT_EQ(t->ServiceState(), 0);
  m().Reload();
  EXPECT_EQ(ip_lines(), (std::vector<std::string>{"link set dev gre1 down", "addr flush dev gre1",
                                                  "tunnel del gre1"}));
}

TEST_F(GreManagerTest, WithoutAPeerTheAddressTakesItsMaskAndStopDeletesTheRoute) {
  read({"l=hq;i=0;a=10.0.0.1;r=10.0.0.2;t=172.16.0.1;n=24;k=0;d=1"});
  zg::GreTunnel* t = m().Tunnel(0);
  t->GetKeepalive().SetIo(&io);
  ip_lines();
  ::testing::internal::CaptureStdout();
  m().Start();
  m().Stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ip_lines(), (std::vector<std::string>{"tunnel add gre1 remote 10.0.0.2 local 10.0.0.1 ttl 0",
                                                  "link set dev gre1 multicast on", "link set gre1 up",
                                                  "addr add 172.16.0.1/24 dev gre1", "link set dev gre1 down",
                                                  "route del 172.16.0.0/24 dev gre1", "addr flush dev gre1",
                                                  "tunnel del gre1"}));
  EXPECT_NE(out.find("GRE hq: Setting interface address to 172.16.0.1 with netmask 24\n"), std::string::npos);
  EXPECT_NE(out.find("GRE hq: interface is up\n"), std::string::npos);
  EXPECT_NE(out.find("GRE hq: interface is down\n"), std::string::npos);
  EXPECT_NE(out.find("GRE hq: Stopping\n"), std::string::npos);
}

// A socket of the loop's own: one end of a datagram pair, the test writes
// into the other.
class pair_io : public zg::KeepaliveIo {
 public:
  // Datagram sockets keep each packet whole. Non-blocking matters as well: a read with nothing
  // waiting must return EAGAIN and not hold up the loop's thread.
  pair_io() { ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends); }
  ~pair_io() override {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int Open(const zlb::tcpip::address&, const std::string&, std::string&) override { return ends[0]; }
  // The pair belongs to this object, whose destructor closes both ends; closing here too would
  // close ends[0] twice.
  void Close(int) override {}
  // Claims success without writing, so the keepalives sent do not reach the other end.
  long Send(int, const std::uint8_t*, std::size_t len, const zlb::tcpip::address&) override {
    return static_cast<long>(len);
  }
  long Receive(int fd, std::uint8_t* b, std::size_t len) override { return ::recv(fd, b, len, 0); }
  void deliver(const bytes& d) { ::send(ends[1], d.data(), d.size(), 0); }
  int ends[2] = {-1, -1};
};

// The loop's thread and the page side work on one tunnel at the same time. What is checked is that
// replies keep being accepted while its settings change under the manager's mutex.
TEST_F(GreManagerTest, TheLoopBringsTheLinkUpWhilePagesChangeTheTunnel) {
  read({"l=hq;i=0;a=10.0.0.1;r=192.168.200.2;t=172.16.0.1;k=30;m=3"});
  pair_io socket;
  zg::GreTunnel* t = m().Tunnel(0);
  t->GetKeepalive().SetIo(&socket);
  m().Start();
  // Enabled but not yet proven: with k=30 the link waits for a first reply, so the state is 2 and
  // turns to 1 further down.
  EXPECT_EQ(t->ServiceState(), 2);
  // The loop reads replies while the page side changes and reads the tunnel.
  const bytes reply = {0x45, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0xff, 0x2f, 0x29, 0x0b,
                       0xc0, 0xa8, 0xc8, 0x02, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  // The wait ends after 20 replies; the 30 seconds only keep a failing run from hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int round = 0;
  while (t->Statistics().Count(zg::KeepaliveStatistics::Replies) < 20 && std::chrono::steady_clock::now() < deadline) {
    // Sent before the mutex is taken, so the loop can read it while the page side holds the lock
    // through the sleep below.
    socket.deliver(reply);
    zlb::os::mutex_guard g(m().Lock());
    ++round;
    // The keepalive goes on with the remote address it started with.
    t->Setup("hq" + std::to_string(round % 10), true, "10.0.0.1", round % 2 ? "192.168.200.2" : "192.168.200.3",
             "172.16.0.1", 24, "");
    t->ServiceState();
    t->Statistics().ReportStr(zg::KeepaliveStatistics::Replies, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(t->Statistics().Count(zg::KeepaliveStatistics::Replies), 20u);
  EXPECT_EQ(t->ServiceState(), 1);
  // The change takes effect at the reload, on the settings the page left.
  m().Reload();
  // The socket pair is a local and goes before the service does, so the keepalive must have
  // stopped using it by then.
  m().Stop();
}

}  // namespace
