// The socket against real peers on loopback: plain system-call sockets and socat.
#include "zlb/tcpip/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "zlb/tcpip/testing/peers.h"

namespace zt = zlb::tcpip;
using zt::testing::child;
using zt::testing::local_port;
using zt::testing::plain_listener;
using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;

// Drives zlb::tcpip::socket over loopback against real peers: raw descriptors, socat child
// processes and, for datagrams, further sockets of the class. connected_pair supplies a client
// socket with the server's raw end, and where_of turns a thrown error into text that can be
// compared. Limits are given in microseconds, and the one set by set_recv_timeout bounds writes
// and accepts as well as reads. Tests of waiting check a lower bound on the time and the errno,
// while upper bounds are loose so that a slow machine does not fail them.
zt::address loopback(unsigned short port) { return zt::address(0x7F000001ul, port); }

// Uses the steady clock, so a change of the system time during a test does not disturb the
// measurement.
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A connected pair: our socket as the client, a plain descriptor as the server's end.
struct connected_pair {
  // Works in one thread because the kernel completes the connection from the listener's backlog;
  // accept only collects it afterwards.
  explicit connected_pair(int receive_buffer = 0) : listener(receive_buffer) {
    sock.open(zt::ipv4, zt::stream);
    sock.connect(loopback(listener.port()));
    peer = listener.accept();
  }
  ~connected_pair() {
    // A test that closes the peer itself sets it to -1, which keeps this from closing a number
    // that may since belong to another descriptor.
    if (peer >= 0) ::close(peer);
  }
  plain_listener listener;
  zt::socket sock{"pair"};
  int peer = -1;
};

// Gives "where / what" for a zt::error. Another exception type passes through and fails the test
// in GoogleTest.
std::string where_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zt::error& e) {
    return e.where() + " / " + e.what();
  }
  return "nothing thrown";
}

TEST(Socket, ClosedInstanceRefusesOperations) {
  zt::socket s;
  EXPECT_EQ(s.get_fd(), -1);
  char buf[4];
  zt::address a;
  // Each operation is a closure run by where_of, so one loop compares the place and the message of
  // all the refusals.
  struct {
    const char* expected;
    std::function<void()> op;
  } cases[] = {
      {"socket::read / instance closed", [&] { s.read(buf, 4); }},
      {"socket::read / instance closed", [&] { s.read(buf, 4, a); }},
      {"socket::write / instance closed", [&] { s.write("x", 1); }},
      {"socket::write / instance closed", [&] { s.write("x", 1, a); }},
      {"socket::accept / instance closed", [&] { s.accept(a); }},
      {"socket::connect / instance closed", [&] { s.connect(loopback(1)); }},
      {"socket::bind / instance closed", [&] { s.bind(loopback(0)); }},
      {"socket::listen / instance closed", [&] { s.listen(1); }},
      {"socket::set_option / instance closed", [&] { s.set_option(zt::keep_alive, true); }},
      {"socket::set_option / instance closed", [&] { s.set_tcp_option(zt::no_delay, 1); }},
      {"socket::set_linger / instance closed", [&] { s.set_linger(true, 1); }},
      {"socket::set_recv_timeout / instance closed", [&] { s.set_recv_timeout(1); }},
      {"socket::set_send_timeout / instance closed", [&] { s.set_send_timeout(1); }},
  };
  for (auto& c : cases) EXPECT_EQ(where_of(c.op), c.expected);
  // These do nothing on a closed socket.
  s.set_nonblocking(true);
  // Closing a socket that was not opened is allowed, and detach then has no descriptor to hand
  // out.
  s.close();
  EXPECT_EQ(s.detach(), -1);

  s.open(zt::ipv4, zt::stream);
  EXPECT_GE(s.get_fd(), 0);
  EXPECT_EQ(where_of([&] { s.open(zt::ipv4, zt::stream); }), "socket open / instance already open");
  // Descriptor 0 is the test's own standard input; the refusal has to come before the socket
  // adopts it.
  EXPECT_EQ(where_of([&] { s.attach(0, zt::stream, false, 0); }), "socket::attach / instance already open");
  // The forms with an address are for datagram sockets only, so an open stream socket refuses
  // them.
  EXPECT_EQ(where_of([&] { s.read(buf, 4, a); }), "socket::read / not udp socket");
  EXPECT_EQ(where_of([&] { s.write("x", 1, a); }), "socket::write / not udp socket");
  // An address of the local family, which cannot belong to the IPv4 sockets opened here.
  zt::address_base unix_peer(zt::local);
  EXPECT_EQ(where_of([&] { s.accept(unix_peer); }), "socket::accept / address family mismatch");
  s.close();
  EXPECT_EQ(s.get_fd(), -1);

  s.open(zt::ipv4, zt::datagram);
  EXPECT_EQ(where_of([&] { s.listen(1); }), "socket::listen / not tcp socket");
  EXPECT_EQ(where_of([&] { s.read(buf, 4, unix_peer); }), "socket::read / address family mismatch");
}

TEST(Socket, OpenFailureLeavesItClosed) {
  zt::socket s("bad");
  // Starting values that match no expectation, so the checks below fail if open throws nothing.
  zt::error caught("none", "none");
  try {
    // 255 is no address family the system supports, so creating the socket itself fails, and the
    // error must carry the system's number.
    s.open(static_cast<zt::connections>(255), zt::stream);
  } catch (const zt::error& e) {
    caught = e;
  }
  EXPECT_EQ(caught.where(), "socket open");
  EXPECT_EQ(caught.number(), EAFNOSUPPORT);
  EXPECT_EQ(s.get_fd(), -1);
}

TEST(Socket, StreamDataBothWaysAndOrderlyClose) {
  connected_pair p;
  ASSERT_GE(p.peer, 0);
  EXPECT_EQ(p.sock.write("", 0), 0);  // nothing to send
  EXPECT_EQ(p.sock.write("hello"), 5);
  char buf[16] = {};
  ASSERT_EQ(::read(p.peer, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_EQ(::write(p.peer, "world", 5), 5);
  // Five seconds: a lost message ends the test with a failure instead of hanging it.
  p.sock.set_recv_timeout(5000000);
  unsigned char ubuf[16];
  ASSERT_EQ(p.sock.read(ubuf, sizeof ubuf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ubuf), 5), "world");

  ::close(p.peer);
  p.peer = -1;
  // 0 is the peer's orderly close, as distinct from -1 for a time-out or an error.
  EXPECT_EQ(p.sock.read(buf, sizeof buf), 0);
}

TEST(Socket, ReadWaitsForItsTimeLimit) {
  connected_pair p;
  char buf[8];
  struct {
    unsigned long timeout_us;
    double at_least_s;
  } cases[] = {{600000, 0.55}, {500, 0.2}};  // under 1 ms still waits one 250 ms slice
  for (auto& c : cases) {
    p.sock.set_recv_timeout(c.timeout_us);
    auto start = clock_type::now();
    // Cleared so that an EAGAIN left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(p.sock.read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(seconds_since(start), c.at_least_s) << c.timeout_us;
  }
  // Non-blocking: one attempt.
  p.sock.set_recv_timeout(0);
  // A limit of 0 would wait for ever on a blocking socket, so here only the non-blocking mode can
  // end the read.
  p.sock.set_nonblocking(true);
  errno = 0;
  EXPECT_EQ(p.sock.read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Socket, CloseFromAnotherThreadEndsABlockedRead) {
  for (zt::types type : {zt::stream, zt::datagram}) {
    // Created only in the stream pass; the datagram pass uses the bound udp socket, to which
    // nobody sends.
    std::unique_ptr<connected_pair> pair;
    zt::socket udp("udp");
    zt::socket* s;
    if (type == zt::stream) {
      pair = std::make_unique<connected_pair>();
      s = &pair->sock;
    } else {
      udp.open(zt::ipv4, zt::datagram);
      udp.bind(loopback(0));
      s = &udp;
    }
    // 99 is a result the read cannot give with an 8-byte buffer, so an unset value is noticed.
    std::atomic<int> result{99}, error_number{0};
    std::atomic<pid_t> reading{0};
    std::thread reader([&] {
      char buf[8];
      // Published just before the read, so that the main thread knows which thread to watch.
      reading = zt::testing::this_thread_id();
      result = s->read(buf, sizeof buf);  // no time limit
      error_number = errno;
    });
    while (reading == 0) std::this_thread::sleep_for(1ms);
    // The close must find the reader already blocked; an earlier one would meet the "instance
    // closed" refusal instead.
    ASSERT_TRUE(zt::testing::wait_asleep(reading)) << type;
    auto start = clock_type::now();
    s->close();
    double took = seconds_since(start);
    // Joined before the checks, so both values are in place.
    reader.join();
    EXPECT_EQ(result, -1) << type;
    // A wait that finds the descriptor gone ends with EBADF, which tells a close apart from a
    // time-out.
    EXPECT_EQ(error_number, EBADF) << type;
    // Within one of the read's 250 ms slices: never the wait for data that
    // never comes (a bound for that, not for the machine's speed).
    EXPECT_LT(took, 60.0) << type;
  }
}

TEST(Socket, WriteToAPeerThatNeverReadsEndsAtItsTimeLimit) {
  // Small buffers at both ends cannot hold the 8 MiB block below, so the write must stall.
  connected_pair p(4096);
  int small = 4096;
  setsockopt(p.sock.get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // There is no separate call for writes here: this limit also governs how long a blocking write
  // waits for room.
  p.sock.set_recv_timeout(1000000);
  std::string block(8 << 20, 'x');
  auto start = clock_type::now();
  errno = 0;
  EXPECT_EQ(p.sock.write(block.data(), static_cast<int>(block.size())), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Slightly under the limit of one second, to allow for clock granularity.
  EXPECT_GE(seconds_since(start), 0.9);

  // Once the peer reads, a full blocking write arrives whole.
  std::atomic<size_t> got{0};
  // Must run beside the write, which can finish only while somebody empties the buffers.
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(p.peer, buf, sizeof buf);
      if (n <= 0) break;
      got += n;
    }
  });
  std::string more(1 << 20, 'y');
  p.sock.set_recv_timeout(0);
  EXPECT_EQ(p.sock.write(more.data(), static_cast<int>(more.size())), static_cast<int>(more.size()));
  // Gives the drain its end of file; without it the join would wait for ever.
  p.sock.close();
  drain.join();
  // Not an equality: the part of the first block that was sent before its time-out is counted too.
  EXPECT_GE(got.load(), more.size());
}

TEST(Socket, ConnectFailuresCarryTheirErrorNumber) {
  // A bound port that does not listen refuses connections.
  zt::socket closed_port("closed");
  closed_port.open(zt::ipv4, zt::stream);
  // Port 0 lets the system choose a free port. The socket keeps it for the whole test, so no other
  // program can start listening there.
  closed_port.bind(loopback(0));
  unsigned short port = local_port(closed_port.get_fd());

  zt::socket s("client");
  s.open(zt::ipv4, zt::stream);
  s.set_recv_timeout(5000000);
  int number = 0;
  std::string where;
  try {
    s.connect(loopback(port));
  } catch (const zt::error& e) {
    number = e.number();
    where = e.where();
  }
  EXPECT_EQ(where, "socket::connect");
  EXPECT_EQ(number, ECONNREFUSED);

  // A non-blocking socket's connect reports that it is under way.
  plain_listener listener;
  // The listener would accept this connection; only the non-blocking mode makes connect report
  // EINPROGRESS instead of waiting for it.
  zt::socket nb("nb");
  nb.open(zt::ipv4, zt::stream);
  nb.set_nonblocking(true);
  number = 0;
  try {
    nb.connect(loopback(listener.port()));
  } catch (const zt::error& e) {
    number = e.number();
  }
  EXPECT_EQ(number, EINPROGRESS);
}

TEST(Socket, OutputSendsEveryLineEndAsCrLf) {
  plain_listener listener;
  // socat connects to us and writes what it receives to its standard output.
  child socat({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(listener.port()), "STDOUT"});
  int fd = listener.accept();
  ASSERT_GE(fd, 0);
  // This constructor adopts the accepted descriptor, so it is not closed separately.
  zt::socket s("text", fd, zt::stream);
  s.output << "a\nb" << std::flush;
  // 3000 line ends become 6000 bytes on the wire, and std::endl adds one more pair after the 42.
  s.output << std::string(3000, '\n') << 42 << std::endl;
  // Ends socat's input, so it exits, and read_all then sees the end of its output.
  s.close();
  std::string wire = zt::testing::read_all(socat.output());
  std::string expected = "a\r\nb";
  for (int i = 0; i < 3000; ++i) expected += "\r\n";
  expected += "42\r\n";
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(socat.wait(), 0);
}

TEST(Socket, ReadsWhatSocatSends) {
  plain_listener listener;
  child socat({"socat", "-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(listener.port())});
  int fd = listener.accept();
  ASSERT_GE(fd, 0);
  zt::socket s("from-socat", fd, zt::stream);
  s.set_recv_timeout(5000000);
  std::string text(100000, 'z');
  // Fed from a second thread: 100000 bytes may exceed what the pipe and socket buffers hold, and a
  // single thread could block before it began to read.
  std::thread feed([&] {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(socat.input(), text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += n;
    }
    // socat ends at the end of its input and closes the connection, which gives the reading loop
    // its 0.
    socat.close_input();
  });
  std::string got;
  char buf[8192];
  for (;;) {
    // A stream keeps no message boundaries, so each read may return any part of the text and the
    // pieces are joined.
    int n = s.read(buf, sizeof buf);
    if (n <= 0) {
      EXPECT_EQ(n, 0);  // socat's close
      break;
    }
    got.append(buf, n);
  }
  feed.join();
  EXPECT_EQ(got, text);
}

TEST(Socket, LastFlushOfACloseIsBoundedWhenThePeerStopsReading) {
  connected_pair p(4096);
  int small = 4096;
  setsockopt(p.sock.get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Fill the kernel buffers, then leave text in the output stream.
  p.sock.set_nonblocking(true);
  std::string chunk(4096, 'x');
  // Ends when the non-blocking write returns -1, that is when neither end's kernel buffer takes
  // more.
  while (p.sock.write(chunk.data(), static_cast<int>(chunk.size())) > 0) {
  }
  p.sock.set_nonblocking(false);
  // One second: the limit that close() has to respect while text is still waiting.
  p.sock.set_recv_timeout(1000000);

  // A writer blocks in a flush (no limit of its own): of more text than
  // the kernel's buffers could ever take from a peer that reads nothing,
  // however they grow and collapse ...
  std::atomic<bool> flushed{false};
  std::atomic<pid_t> writing{0};
  std::thread writer([&] {
    writing = zt::testing::this_thread_id();
    p.sock.output << std::string(4 << 20, 'y') << std::flush;
    flushed = true;
  });
  while (writing == 0) std::this_thread::yield();
  // The close has to meet a flush that is really blocked in its write, not one about to begin.
  EXPECT_TRUE(zt::testing::wait_asleep_writing(writing));
  EXPECT_FALSE(flushed);
  // ... and the close still returns, after about the socket's limit.
  auto start = clock_type::now();
  p.sock.close();
  double took = seconds_since(start);
  writer.join();
  EXPECT_TRUE(flushed);
  // The text that could not be sent is given up, and the stream records the loss.
  EXPECT_TRUE(p.sock.output.bad());
  // Loose against the one-second limit; it tells a bounded close from one that waits for the peer.
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(p.sock.get_fd(), -1);

  // Reopened, the stream works again and nothing stale goes out.
  plain_listener other;
  p.sock.open(zt::ipv4, zt::stream);
  p.sock.connect(loopback(other.port()));
  int fd = other.accept();
  ASSERT_GE(fd, 0);
  p.sock.output << "fresh\n" << std::flush;
  EXPECT_TRUE(p.sock.output.good());
  p.sock.close();
  // An exact comparison: any of the abandoned 'y' text left in the stream's buffer would come out
  // ahead of the new line.
  EXPECT_EQ(zt::testing::read_all(fd), "fresh\r\n");
  ::close(fd);
}

TEST(Socket, DatagramsWithDefaultDestinationAndSender) {
  zt::socket a("a"), b("b");
  a.open(zt::ipv4, zt::datagram);
  b.open(zt::ipv4, zt::datagram);
  a.bind(loopback(0));
  b.bind(loopback(0));
  unsigned short pa = local_port(a.get_fd()), pb = local_port(b.get_fd());

  // No destination yet: the system refuses.
  EXPECT_EQ(a.write("x", 1), -1);
  EXPECT_EQ(errno, EDESTADDRREQ);
  // On a datagram socket this sets the default destination; no connection is made.
  a.connect(loopback(pb));
  EXPECT_EQ(a.write("ping"), 4);

  b.set_recv_timeout(5000000);
  char buf[16];
  zt::address from;
  ASSERT_EQ(b.read(buf, sizeof buf, from), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from, loopback(pa));  // valid, the sender's address and port
  EXPECT_TRUE(from.is_valid_and_nonzero());

  // Answers to the address the read filled in, so a wrong sender address would lose the reply.
  EXPECT_EQ(b.write("pong", 4, from), 4);
  a.set_recv_timeout(5000000);
  ASSERT_EQ(a.read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");

  // An empty datagram reads as 0; a time-out as -1 with EAGAIN.
  zt::address to_a = loopback(pa);
  EXPECT_EQ(b.write("", 0, to_a), 0);
  // For datagrams 0 is a message without content, not the end of the conversation as on a stream.
  EXPECT_EQ(a.read(buf, sizeof buf), 0);
  a.set_recv_timeout(300000);
  errno = 0;
  EXPECT_EQ(a.read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Socket, ADatagramSocketConnectedToItsPeerReadsThatPeerAlone) {
  zt::socket client("client"), peer("peer"), other("other");
  for (zt::socket* s : {&client, &peer, &other}) {
    s->open(zt::ipv4, zt::datagram);
    s->bind(loopback(0));
  }
  zt::address to_client = loopback(local_port(client.get_fd()));
  // Comes after each socket has its port, since the peer's address must be known here.
  client.connect_peer(loopback(local_port(peer.get_fd())));
  // Another sender first: its datagram never reaches the client's read.
  EXPECT_EQ(other.write("forged", 6, to_client), 6);
  EXPECT_EQ(peer.write("answer", 6, to_client), 6);
  client.set_recv_timeout(5000000);
  char buf[16];
  // The forged datagram was sent first, so without the filter this read would return it.
  ASSERT_EQ(client.read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "answer");
  client.set_recv_timeout(200000);
  errno = 0;
  // A second read finds nothing, which shows that the forged datagram was dropped and not merely
  // queued behind the answer.
  EXPECT_EQ(client.read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Socket, AcceptGivesTheClientAndTimesOut) {
  zt::socket server("server");
  server.open(zt::ipv4, zt::stream);
  // Set before bind, the point at which the option takes effect.
  server.set_option(zt::reuse_address, true);
  server.bind(loopback(0));
  server.listen(4);
  server.set_recv_timeout(300000);
  zt::address peer;
  errno = 0;
  // Nobody has connected, so the receive limit ends the accept: -1 with EAGAIN, not an exception.
  EXPECT_EQ(server.accept(peer), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Completes through the listen backlog, so it may precede the accept in the same thread.
  int client = zt::testing::plain_connect(local_port(server.get_fd()));
  ASSERT_GE(client, 0);
  server.set_recv_timeout(5000000);
  int fd = server.accept(peer);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peer, loopback(local_port(client)));
  // The new descriptor is left as the system gave it; its owner adopts it.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  zt::socket adopted("adopted", fd, zt::stream);
  // Adoption switches the descriptor to non-blocking, which the sliced waits rely on.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(client);
}

TEST(Socket, DetachHandsOutAnOpenDescriptor) {
  connected_pair p;
  p.sock.output << "before\n";  // sent by the detach
  // The buffered text has to leave before the descriptor does, or it would arrive after what the
  // new owner writes, or not at all.
  int fd = p.sock.detach();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(p.sock.get_fd(), -1);
  EXPECT_EQ(::write(fd, "after", 5), 5);
  ::close(fd);
  // The exact order proves that the flush came before the raw write.
  EXPECT_EQ(zt::testing::read_all(p.peer), "before\r\nafter");

  zt::socket again("again");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The last argument is the time limit, 300000 us; the read below depends on it to return.
  again.attach(fds[0], zt::stream, true, 300000);
  char buf[4];
  errno = 0;
  EXPECT_EQ(again.read(buf, sizeof buf), -1);  // the attach set the limit
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[1]);
  EXPECT_EQ(again.read(buf, sizeof buf), 0);
}

TEST(Socket, OptionsReachTheDescriptor) {
  connected_pair p;
  int fd = p.sock.get_fd();
  // Asks the kernel directly instead of the class. v stays at -1 if the query fails, and no check
  // here expects that value.
  auto get = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
  };
  p.sock.set_option(zt::keep_alive, true);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  p.sock.set_option(zt::keep_alive, false);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 0);
  p.sock.set_tcp_option(zt::no_delay, 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  p.sock.set_tcp_option(zt::keep_idle, 60);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  p.sock.set_tcp_option(zt::keep_count, 3);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
  p.sock.set_linger(true, 7);
  linger l{};
  socklen_t len = sizeof l;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  // 1500000 us must be split into 1 s and 500000 us for the kernel's timeval.
  p.sock.set_send_timeout(1500000);
  timeval t{};
  len = sizeof t;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, &len);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_NEAR(t.tv_usec, 500000, 4000);  // the kernel keeps it in jiffies

  int number = 0;
  try {
    // No such TCP option exists, so the system refuses it and the error carries its number.
    p.sock.set_tcp_option(static_cast<zt::tcp_options>(9999), 1);
  } catch (const zt::error& e) {
    number = e.number();
    EXPECT_EQ(e.where(), "socket::set_option");
  }
  EXPECT_NE(number, 0);
}

TEST(Socket, TraceLinesAndCounters) {
  int opened0, adopted0;
  // The counters cover the whole process and earlier tests have moved them, so later values are
  // compared with these.
  zt::socket_stats(opened0, adopted0, 0, 0);
  testing::internal::CaptureStdout();
  zt::socket_trace(true);
  std::string fd_text;
  {
    // The inner scope destroys the socket while tracing is still on, so the lines of its close and
    // destructor are captured too.
    zt::socket s("traced");
    s.open(zt::ipv4, zt::stream);
    // Saved now, because the number is gone once the socket is closed.
    fd_text = std::to_string(s.get_fd());
  }
  zt::socket_trace(false);
  { zt::socket quiet("quiet"); }
  std::string out = testing::internal::GetCapturedStdout();
  int opened, adopted;
  zt::socket_stats(opened, adopted, 0, 0);
  EXPECT_EQ(opened, opened0 + 1);
  // The socket was opened, not given an existing descriptor, so only the first counter moves.
  EXPECT_EQ(adopted, adopted0);
  EXPECT_NE(out.find("socket::socket: traced["), std::string::npos) << out;
  // The line from construction, when there is no descriptor yet.
  EXPECT_NE(out.find(":-1] idle\n"), std::string::npos) << out;
  EXPECT_NE(out.find(":" + fd_text + "] o:" + std::to_string(opened)), std::string::npos) << out;
  EXPECT_NE(out.find("socket::closing: traced["), std::string::npos) << out;
  EXPECT_NE(out.find("socket::close: traced["), std::string::npos) << out;
  EXPECT_NE(out.find("socket::~socket: traced["), std::string::npos) << out;
  // This socket was made after tracing was switched off, so its name must not appear.
  EXPECT_EQ(out.find("quiet"), std::string::npos) << out;
}

}  // namespace
