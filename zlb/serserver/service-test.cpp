// A started serial server on a pseudo-terminal and loopback TCP: its states,
// bytes both ways, the peer check, accept-new and the client's calls.
#include "zlb/serserver/service.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/temp-root.h"
#include "zlb/serserver/serserver.h"

namespace {

namespace ss = zlb::serserver;

// The device end of a port: the unit's /dev/ttyS1 is a pseudo-terminal whose
// other end the test holds.
struct port_line {
  // Links the slave's name into the test root as /dev/ttyS1, the device that settings() names. The
  // slave descriptor is needed just for the name and the modes and is closed again; the service
  // opens the line through the link.
  explicit port_line(zt::platform::testing::temp_root& root) {
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string name = ttyname(slave);
    std::filesystem::create_directories(root("/dev"));
    std::filesystem::create_symlink(name, root("/dev/ttyS1"));
    // Raw, so bytes pass as they are.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
  }
  // The tests declare the line before the service or config that uses it, so the users are
  // destroyed first and the master is still open while they stop.
  ~port_line() { ::close(master); }
  int master = -1;
};

// The port in the bind is 0, so the system picks a free one and getsockname tells which. The
// caller owns the descriptor returned.
int loopback_listener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 4);
  port = ntohs(a.sin_port);
  return fd;
}

// Takes a port from the system and gives it up at once, so that the service under test can bind
// it.
int free_port() {
  int port = 0;
  ::close(loopback_listener(port));
  return port;
}

int connect_to(int port, char const* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until n bytes came or 10 s passed.
std::string receive(int fd, std::size_t n) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short polls keep the deadline in force even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t r = ::read(fd, buf, sizeof buf);
    // An end or error gives back the short text, so the caller's comparison fails with what did
    // arrive.
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// True once the peer closed (read gives 0) within 10 s.
bool closed_by_peer(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t r = ::read(fd, &c, 1);
    // A reset counts as a close too: a socket closed with unread bytes may answer with one. Bytes
    // still on their way are read and dropped one at a time.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// The states change on the service's own threads, so the tests poll for them, every 20 ms for up
// to 10 s.
bool reaches_state(ss::service& s, int state) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    ss::serserver_params p;
    s.status(p);
    if (p.state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ASSERT_EQ needs a function returning void. Its failure leaves this helper, not the calling test.
void send(int fd, std::string const& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

ss::serserver_params settings(bool listen, int port, char const* address = "0.0.0.0") {
  ss::serserver_params p;
  p.device = "/dev/ttyS1";
  p.listen = listen;
  ss::read_net((std::string("a=") + address + ";p=" + std::to_string(port)).c_str(), p);
  return p;
}

TEST(serserver_service, clamps_and_refused_starts) {
  struct {
    // Inputs first, then the expected results: vmin is held to 1 to 255 and vtime to 0 to 255, so
    // 300 and 1000 both become 255, and 12 and 5 pass unchanged.
    unsigned vmin, vtime, vmin_out, vtime_out;
  } const cases[] = {{0, 0, 1, 0}, {1, 255, 1, 255}, {255, 256, 255, 255}, {300, 1000, 255, 255}, {12, 5, 12, 5}};
  for (auto const& c : cases) {
    ss::serserver_params p;
    p.vmin = c.vmin;
    p.vtime = c.vtime;
    ss::service::clamp(p);
    EXPECT_EQ(p.vmin, c.vmin_out) << c.vmin;
    EXPECT_EQ(p.vtime, c.vtime_out) << c.vtime;
  }
  EXPECT_GE(ss::service::thread_stack(), 16384);

  zt::platform::testing::temp_root root;
  ss::service s("S1", 50);
  // Port 0 is refused for a listener and a client alike.
  ss::serserver_params no_port = settings(true, 0);
  EXPECT_FALSE(s.start(no_port));
  ss::serserver_params client_to_nowhere = settings(false, 4001);
  EXPECT_FALSE(s.start(client_to_nowhere));
  EXPECT_FALSE(s.running());
}

TEST(serserver_service, listen_server_joins_peer_and_port_both_ways) {
  zt::platform::testing::temp_root root;
  port_line line(root);
  ss::service s("S1", 50);
  int port = free_port();
  ss::serserver_params p = settings(true, port);
  p.vmin = 0;  // brought to 1 and stored back
  ASSERT_TRUE(s.start(p));
  // start clamps the caller's own settings, not just its copy.
  EXPECT_EQ(p.vmin, 1u);
  EXPECT_TRUE(s.running());
  EXPECT_TRUE(reaches_state(s, ss::serserver_params::waiting_peer));

  int peer = connect_to(port);
  // The connect returns before the service has accepted, so the test waits for the session before
  // it sends.
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  send(peer, "from the network");
  EXPECT_EQ(receive(line.master, 16), "from the network");
  send(line.master, "from the port");
  EXPECT_EQ(receive(peer, 13), "from the port");
  ss::serserver_params live;
  s.status(live);
  // Both directions count their bytes before writing them on, so once the text has arrived the
  // counters are complete: 16 and 13 are the lengths of the two texts.
  EXPECT_EQ(live.network_bytes, 16u);
  EXPECT_EQ(live.serial_bytes, 13u);
  EXPECT_EQ(live.peer.get_address_str(), "127.0.0.1");

  // A second peer is turned away while the first is connected.
  int second = connect_to(port);
  // The listener does take the call, then closes it, because a session is up and accept_new is
  // off.
  EXPECT_TRUE(closed_by_peer(second));
  ::close(second);
  send(peer, "still here");
  EXPECT_EQ(receive(line.master, 10), "still here");

  // The peer leaves: the server waits for the next one, counters cleared.
  ::close(peer);
  // The state goes back to waiting_peer after the old descriptors are closed and the counters
  // cleared, so the zero checked next is already in place.
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::waiting_peer));
  s.status(live);
  EXPECT_EQ(live.network_bytes, 0u);
  int third = connect_to(port);
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  send(line.master, "again");
  EXPECT_EQ(receive(third, 5), "again");
  // Stopping closes the connection as well as the listener, which the third peer sees as an end.
  s.stop();
  EXPECT_TRUE(closed_by_peer(third));
  ::close(third);
  EXPECT_FALSE(s.running());
  s.status(live);
  EXPECT_EQ(live.state, ss::serserver_params::not_connected);
}

TEST(serserver_service, accept_new_hands_the_port_to_the_newer_peer) {
  zt::platform::testing::temp_root root;
  port_line line(root);
  ss::service s("S1", 50);
  int port = free_port();
  ss::serserver_params p = settings(true, port);
  p.accept_new = true;
  ASSERT_TRUE(s.start(p));
  int first = connect_to(port);
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  int second = connect_to(port);
  // The first session is ended before the second opens, since both need the one serial port.
  EXPECT_TRUE(closed_by_peer(first));
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  send(line.master, "newer");
  EXPECT_EQ(receive(second, 5), "newer");
  ::close(first);
  ::close(second);
}

TEST(serserver_service, listen_server_with_a_peer_address_refuses_others) {
  zt::platform::testing::temp_root root;
  // Opened before the service starts, so that the refusal's log record is caught.
  zt::platform::testing::datagram_sink log;
  port_line line(root);
  ss::service s("S1", 50);
  int port = free_port();
  ss::serserver_params p = settings(true, port, "127.0.0.2");
  ASSERT_TRUE(s.start(p));
  int stranger = connect_to(port, "127.0.0.1");
  EXPECT_TRUE(closed_by_peer(stranger));
  ::close(stranger);
  bool logged = false;
  // Other records may come before the one looked for, so up to ten are read; a receive without a
  // record ends the search.
  for (int i = 0; i < 10 && !logged; ++i) {
    auto rec = log.receive();
    if (!rec) break;
    logged = rec->find("serserver S1: refused a connection from 127.0.0.1.") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // A refused call leaves the server listening, so the right peer still gets in.
  int expected = connect_to(port, "127.0.0.2");
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  send(expected, "ok");
  EXPECT_EQ(receive(line.master, 2), "ok");
  ::close(expected);
}

TEST(serserver_service, client_calls_its_peer_and_calls_again) {
  zt::platform::testing::temp_root root;
  port_line line(root);
  int port = 0;
  int listener = loopback_listener(port);
  ss::service s("S1", 50);
  ss::serserver_params p = settings(false, port, "127.0.0.1");
  // Shorter than the minimum of 10 that read_global enforces; the service takes the value as it
  // is, which keeps the test quick.
  p.time_between_attempts = 1;
  ASSERT_TRUE(s.start(p));
  pollfd w{listener, POLLIN, 0};
  // The poll bounds the wait, as accept alone would block for good if the client did not call.
  ASSERT_EQ(::poll(&w, 1, 10000), 1);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  send(peer, "down");
  EXPECT_EQ(receive(line.master, 4), "down");
  send(line.master, "up");
  EXPECT_EQ(receive(peer, 2), "up");
  // The peer hangs up; the client calls again after its wait.
  ::close(peer);
  ASSERT_EQ(::poll(&w, 1, 10000), 1);
  peer = ::accept(listener, nullptr, nullptr);
  ASSERT_TRUE(reaches_state(s, ss::serserver_params::connected));
  // The call counts its restart just after the session is up.
  ss::serserver_params live;
  s.status(live);
  const auto counted = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (live.restarts == 0 && std::chrono::steady_clock::now() < counted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.status(live);
  }
  // The first session is not a restart, so two sessions give 1.
  EXPECT_EQ(live.restarts, 1u);
  ::close(peer);
  // No one answers now: failed attempts are counted.
  ::close(listener);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // After the close the client waits its second and calls a port where no one listens, so attempts
  // rises from 0. The 20 s leave room for the wait and the call.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.status(live);
  } while (live.attempts == 0 && std::chrono::steady_clock::now() < until);
  EXPECT_GE(live.attempts, 1u);
  // Stopping also has to cut short a wait between two attempts.
  s.stop();
  EXPECT_FALSE(s.running());
}

// The first initialised record after the call, within a few records.
std::string initialised(zt::platform::testing::datagram_sink& log) {
  // Cuts off what stands before the text, so the tests can compare the rest of the record exactly.
  // Records of other kinds are skipped.
  for (int i = 0; i < 20; ++i) {
    auto rec = log.receive();
    if (!rec) break;
    std::size_t at = rec->find("serserver: initialised");
    if (at != std::string::npos) return rec->substr(at);
  }
  return "(none)";
}

TEST(serserver_config_start, start_and_finalise_start_the_enabled_servers_and_log_them) {
  zt::platform::testing::temp_root root;
  zt::platform::testing::datagram_sink log;
  port_line line(root);
  zlb::configs::agent store("/etc/config/qnv", 2, 100, true, false, false);
  ss::config c(store);
  c.add_serial_port("S1", "/dev/ttyS1", 50);
  c.add_serial_port("S2", "/dev/ttyS2", 50);
  // S2 gets a ready service of its giver's.
  ss::service custom("S2", 50);
  EXPECT_TRUE(c.insert_custom_server("S2", &custom));
  EXPECT_FALSE(c.insert_custom_server("S2", &custom)) << "a server keeps its service";
  EXPECT_FALSE(c.insert_custom_server("S9", &custom));

  // Both servers still have their defaults, which are disabled, so the line names none.
  c.start();
  EXPECT_EQ(initialised(log), "serserver: initialised");

  int port = free_port();
  store.get("serserverS1global")->set("e=1");
  store.get("serserverS1net")->set("l=1;a=0.0.0.0;p=" + std::to_string(port));
  store.get("serserverS2global")->set("e=1");  // no port: cannot start
  // The texts set in the store do nothing until read parses them into the servers.
  c.read();
  c.start();
  // S2 is enabled too, but its port is 0 and its start fails, so it is not named.
  EXPECT_EQ(initialised(log), "serserver: initialised: S1 started");
  ss::serserver_params p;
  ASSERT_TRUE(c.get_params(0, p));
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.state, ss::serserver_params::waiting_peer);
  EXPECT_TRUE(c.servers_in_error()) << "enabled and not connected";

  // finalise leaves a running unchanged server alone and writes the records.
  c.finalise();
  EXPECT_EQ(initialised(log), "serserver: initialised");
  EXPECT_FALSE(custom.running());
  // The short "e=1" has been written back in full, with the defaults for the keys it lacked.
  EXPECT_STREQ(store.get("serserverS2global")->peek(), "e=1;t=30;a=0");
  int peer = connect_to(port);
  // Index 0 is S1, the first server added.
  ASSERT_TRUE(c.get_params(0, p));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.state != ss::serserver_params::connected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.get_params(0, p);
  }
  EXPECT_EQ(p.state, ss::serserver_params::connected);
  ::close(peer);
}

}  // namespace
