// The engine's sockets and timers over loopback connections: opening
// listeners, lines that arrive in pieces, writes to a peer that does not
// read (queued, sent later, bounded waits), closing after the last byte,
// and timers run one per pass on a simulated clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "zlb/tcpip/testing/peers.h"
#include "zlb/webserver/ws/socket.h"

namespace peers = zlb::tcpip::testing;

namespace {

std::vector<int> accepted;

int on_accept(int sid, char*, int, int) {
  accepted.push_back(sid);
  return 0;
}

int socket_count() {
  int n = 0;
  for (int i = 0; i < socketMax; ++i) n += socketPtr(i) != nullptr;
  return n;
}

// One pass of the engine loop.
void loop_pass(int wait_ms) {
  if (socketReady(-1) || socketSelect(-1, wait_ms) > 0) socketProcess(-1);
  emfSchedProcess();
}

class ws_sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::private_loopback();
    accepted.clear();
    bopen(nullptr, 10240, B_USE_MALLOC);
    socketOpen();
  }
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    socketClose();
    bclose();
    zt::platform::use_clock(nullptr);
  }

  // A listener on 127.0.0.1 and one accepted connection to it: the engine's
  // socket id of that connection, and the client's descriptor.
  int connect_one(int* client) {
    const int listener = socketOpenConnection("127.0.0.1", 0, on_accept, 0);
    EXPECT_GE(listener, 0);
    *client = peers::plain_connect(peers::local_port(socketGetHandle(listener)));
    clients_.push_back(*client);
    for (int i = 0; i < 100 && accepted.empty(); ++i) pass(10);
    EXPECT_EQ(accepted.size(), 1u);
    return accepted.empty() ? -1 : accepted[0];
  }

  void pass(int wait_ms = 0) { loop_pass(wait_ms); }

  std::vector<int> clients_;
};

TEST_F(ws_sockets, listeners_refuse_bad_and_taken_ports_without_leaving_a_record) {
  EXPECT_EQ(socketOpenConnection(nullptr, 65536, on_accept, 0), -1);
  EXPECT_EQ(socket_count(), 0);
  const int first = socketOpenConnection("127.0.0.1", 0, on_accept, 0);
  ASSERT_GE(first, 0);
  const int port = peers::local_port(socketGetHandle(first));
  EXPECT_EQ(socketOpenConnection("127.0.0.1", port, on_accept, 0), -1);
  EXPECT_EQ(socketOpenConnection("no-such-host.invalid", 0, on_accept, 0), -1);
  EXPECT_EQ(socket_count(), 1);
  EXPECT_TRUE(socketGetMode(first) & SOCKET_LISTENING);
}

TEST_F(ws_sockets, a_line_is_returned_only_once_its_line_feed_came) {
  int client;
  const int sid = connect_one(&client);
  char* line = nullptr;
  ASSERT_EQ(::send(client, "GET / HT", 8, 0), 8);
  pass(50);
  EXPECT_EQ(socketGets(sid, &line), -1);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(socketEof(sid), 0);
  const std::string rest = "TP/1.0\r\n\r\nlast";
  ASSERT_EQ(::send(client, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  pass(50);
  ASSERT_EQ(socketGets(sid, &line), 14);
  EXPECT_STREQ(line, "GET / HTTP/1.0");
  bfree(line);
  EXPECT_EQ(socketGets(sid, &line), 0) << "an empty line";
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(socketGets(sid, &line), -1) << "no line feed yet";
  ::shutdown(client, SHUT_WR);
  pass(50);
  ASSERT_EQ(socketGets(sid, &line), 4) << "the last line once the peer ended";
  EXPECT_STREQ(line, "last");
  bfree(line);
  EXPECT_EQ(socketEof(sid), 1);
}

TEST_F(ws_sockets, queued_input_makes_a_socket_ready_without_new_bytes) {
  int client;
  const int sid = connect_one(&client);
  int events = 0;
  socketCreateHandler(
      sid, SOCKET_READABLE, [](int, int e, void* data) { *static_cast<int*>(data) |= e; }, &events);
  ASSERT_EQ(::send(client, "one\ntwo\n", 8, 0), 8);
  pass(50);
  char* line = nullptr;
  ASSERT_EQ(socketGets(sid, &line), 3);
  bfree(line);
  events = 0;
  // "two" waits in the input queue; the kernel has nothing more to report.
  EXPECT_EQ(socketReady(-1), 1);
  socketProcess(-1);
  EXPECT_EQ(events, SOCKET_READABLE);
}

TEST_F(ws_sockets, a_line_stops_growing_at_its_limit) {
  int client;
  const int sid = connect_one(&client);
  const std::string flood(8000, 'a');
  ASSERT_EQ(::send(client, flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
  char* line = nullptr;
  for (int i = 0; i < 20; ++i) {
    pass(20);
    EXPECT_EQ(socketGets(sid, &line), -1);
  }
  EXPECT_EQ(socketLineLength(sid), SOCKET_LINE_MAX);
}

// A peer that does not read, with small buffers on both sides.
int stall(int sid, int client) {
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ::setsockopt(socketGetHandle(sid), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  return small;
}

TEST_F(ws_sockets, writes_to_a_peer_that_does_not_read) {
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  int client;
  const int sid = connect_one(&client);
  stall(sid, client);
  const std::string block(100000, 'b');
  const int taken = socketWrite(sid, block.data(), static_cast<int>(block.size()), 0);
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, static_cast<int>(block.size())) << "without waiting: only what fits";

  // Waiting: up to the backlog's limit at once, then the wait budget runs
  // out on the clock and the write fails.
  EXPECT_EQ(socketWrite(sid, block.data(), static_cast<int>(block.size()), 1), static_cast<int>(block.size()));
  const auto before = clk.monotonic();
  std::string more(SOCKET_BACKLOG_MAX, 'm');
  EXPECT_EQ(socketWrite(sid, more.data(), static_cast<int>(more.size()), 1), -1);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clk.monotonic() - before).count();
  EXPECT_GE(waited, SOCKET_WAIT_BUDGET_MS);
  EXPECT_LE(waited, SOCKET_WAIT_BUDGET_MS + 1000);
  EXPECT_LE(socketOutputPending(sid), SOCKET_BACKLOG_MAX);
  EXPECT_EQ(socketWrite(sid, "x", 1, 1), -1) << "the budget is spent";
}

TEST_F(ws_sockets, queued_output_goes_out_on_writable_events_before_the_close) {
  int client;
  const int sid = connect_one(&client);
  // More than the two kernel buffers hold, so that most of it is queued.
  const int receive = 32768, send = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive, sizeof(receive));
  ::setsockopt(socketGetHandle(sid), SOL_SOCKET, SO_SNDBUF, &send, sizeof(send));
  std::string sent;
  for (int i = 0; i < 300000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(socketWrite(sid, sent.data(), static_cast<int>(sent.size()), 1), static_cast<int>(sent.size()));
  EXPECT_GT(socketOutputPending(sid), 100000);
  socketCloseWhenFlushed(sid);
  ASSERT_NE(socketPtr(sid), nullptr) << "kept until the output is out";
  std::string got;
  char buf[8192];
  for (int i = 0; i < 20000; ++i) {
    pass(1);
    const ssize_t n = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(socket_count(), 1) << "only the listener is left";
}

TEST_F(ws_sockets, queued_bytes_and_a_block_sent_after_them_arrive_in_order_however_little_the_peer_takes) {
  int client;
  const int sid = connect_one(&client);
  stall(sid, client);
  const int fd = socketGetHandle(sid);
  // The connection full before anything is queued, so that the first calls
  // take nothing, then parts of the queue, then parts of the block.
  std::string expected;
  const std::string filler(1024, 'f');
  for (;;) {
    const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    expected.append(filler, 0, static_cast<std::size_t>(n));
  }
  std::string header;
  for (int i = 0; i < 300; ++i) header.push_back(static_cast<char>('A' + i % 26));
  ASSERT_EQ(socketWrite(sid, header.data(), static_cast<int>(header.size()), 0), static_cast<int>(header.size()));
  std::string body;
  for (int i = 0; i < 16384; ++i) body.push_back(static_cast<char>('a' + i % 23));
  expected += header + body;

  EXPECT_EQ(socketSendAfterQueued(sid, body.data(), static_cast<int>(body.size())), 0) << "nothing fits yet";
  EXPECT_EQ(socketOutputPending(sid), static_cast<int>(header.size()));
  std::string got;
  char buf[512];
  int off = 0;
  for (int i = 0; i < 100000 && got.size() < expected.size(); ++i) {
    if (off < static_cast<int>(body.size())) {
      const int taken = socketSendAfterQueued(sid, body.data() + off, static_cast<int>(body.size()) - off);
      ASSERT_GE(taken, 0);
      off += taken;
    } else {
      pass(1);
    }
    const ssize_t n = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(off, static_cast<int>(body.size()));
  EXPECT_EQ(socketOutputPending(sid), 0);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(ws_sockets, a_closing_socket_whose_peer_takes_nothing_is_released_after_a_minute) {
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  int client;
  const int sid = connect_one(&client);
  stall(sid, client);
  const std::string block(200000, 'c');
  socketWrite(sid, block.data(), static_cast<int>(block.size()), 1);
  socketCloseWhenFlushed(sid);
  clk.advance(std::chrono::seconds(59));
  pass();
  EXPECT_NE(socketPtr(sid), nullptr);
  clk.advance(std::chrono::seconds(2));
  pass();
  EXPECT_EQ(socketPtr(sid), nullptr);
}

TEST_F(ws_sockets, out_of_descriptors_the_listener_logs_once_and_rests_between_accepts) {
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  const int listener = socketOpenConnection("127.0.0.1", 0, on_accept, 0);
  ASSERT_GE(listener, 0);
  const int port = peers::local_port(socketGetHandle(listener));
  clients_.push_back(peers::plain_connect(port));
  clients_.push_back(peers::plain_connect(port));
  // The capture's file is opened before the descriptors run out, and the
  // passes are plain calls: a sanitizer's check of a member call needs a
  // descriptor of its own.
  testing::internal::CaptureStdout();
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

  loop_pass(0);
  EXPECT_TRUE(accepted.empty());
  // The connection still waits, yet the listener is out of the poll for
  // its rest: the wait ends when the rest does, with nothing ready.
  const auto before = clk.monotonic();
  EXPECT_EQ(socketSelect(-1, 1000), 0);
  EXPECT_EQ(clk.monotonic() - before, std::chrono::milliseconds(SOCKET_ACCEPT_REST_MS));
  for (int i = 0; i < 10; ++i) loop_pass(1000);
  EXPECT_TRUE(accepted.empty());

  // Descriptors again: a waiting connection comes in, and the shortage
  // that follows at once is a new episode.
  ::close(filler.back());
  filler.pop_back();
  for (int i = 0; i < 5 && accepted.empty(); ++i) loop_pass(1000);
  EXPECT_EQ(accepted.size(), 1u);
  for (int i = 0; i < 3; ++i) loop_pass(1000);
  for (int fd : filler) ::close(fd);
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("webserver socketAccept: accept return -1\n", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << "one line per episode:\n" << out;
}

TEST_F(ws_sockets, a_lingering_close_drains_the_peer_within_its_bounds) {
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  const std::string chunk(65536, 'p');
  // The peer ends its side, keeps sending past the byte bound, or sends
  // nothing more and stays for the time bound.
  enum class peer { ends, floods, stays };
  for (const peer p : {peer::ends, peer::floods, peer::stays}) {
    accepted.clear();
    int client;
    const int sid = connect_one(&client);
    ASSERT_GE(sid, 0);
    socketWriteString(sid, "answer");
    socketSetMode(sid, socketGetMode(sid) | SOCKET_LINGER);
    socketCloseWhenFlushed(sid);
    ASSERT_NE(socketPtr(sid), nullptr) << "draining";
    char buf[16];
    EXPECT_EQ(::recv(client, buf, sizeof(buf), 0), 6) << "the answer came";
    EXPECT_EQ(::recv(client, buf, sizeof(buf), 0), 0) << "then the end of the engine's side";
    long sent = 0;
    if (p == peer::ends) {
      for (int i = 0; i < 4; ++i) sent += ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      for (int i = 0; i < 100 && socketPtr(sid) != nullptr; ++i) pass(10);
      EXPECT_EQ(socketPtr(sid), nullptr) << "released at the peer's end";
    } else if (p == peer::floods) {
      for (int i = 0; i < 1000 && socketPtr(sid) != nullptr; ++i) {
        const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += n;
        pass(0);
      }
      EXPECT_EQ(socketPtr(sid), nullptr);
      EXPECT_GE(sent, SOCKET_LINGER_BYTES) << "not before the bound";
    } else {
      clk.advance(std::chrono::milliseconds(SOCKET_LINGER_MS - 100));
      pass(0);
      EXPECT_NE(socketPtr(sid), nullptr);
      pass(1000);  // the poll ends when the time is up
      pass(0);
      EXPECT_EQ(socketPtr(sid), nullptr);
    }
  }
}

std::vector<int> ran;
void record(void* data, int) { ran.push_back(static_cast<int>(reinterpret_cast<long>(data))); }

TEST_F(ws_sockets, timers_have_whole_seconds_and_run_one_per_pass) {
  zt::platform::simulated_clock clk(true, std::chrono::seconds(3600));
  zt::platform::use_clock(&clk);
  ran.clear();
  const int early = websSchedCallBack(499, record, reinterpret_cast<void*>(1));
  const int late = websSchedCallBack(500, record, reinterpret_cast<void*>(2));
  const int also_due = websSchedCallBack(0, record, reinterpret_cast<void*>(3));
  EXPECT_EQ(emfSchedWait(), 0);
  emfSchedProcess();
  emfSchedProcess();
  emfSchedProcess();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 1})) << "499 ms is due in this second; the routine moves its timer on";
  websUnschedCallBack(early);
  websUnschedCallBack(also_due);
  ran.clear();
  emfSchedProcess();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(emfSchedWait(), 1000);
  // The loop's poll ends when the next timer is due.
  socketSelect(-1, 2000);
  EXPECT_EQ(clk.monotonic(), std::chrono::seconds(3601));
  emfSchedProcess();
  EXPECT_EQ(ran, std::vector<int>{2});
  websReschedCallBack(late, 5000);
  EXPECT_EQ(emfSchedWait(), 5000);
  websUnschedCallBack(late);
  EXPECT_EQ(emfSchedWait(), -1);
}

}  // namespace
