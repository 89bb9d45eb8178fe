// The web engine opened in a test as its owner opens it, and clients that
// exchange bytes with it while the test runs the engine's loop passes.
#pragma once

#include <string>

namespace zlb::ws::testing {

// Allocator, sockets, the web root, the server on a port of the system's
// choosing (in the process's own network namespace when one can be had)
// and, unless told otherwise, the default handler last in the chain. Test
// handlers are added with websUrlHandlerDefine. Closed in the owner's order.
class engine {
 public:
  explicit engine(const std::string& web_root, bool default_handler = true);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  unsigned short port() const { return port_; }
  // One pass of the engine loop, with a poll of up to wait_ms.
  void pass(int wait_ms = 0);

 private:
  unsigned short port_ = 0;
};

// A connection to the engine from a loopback address ("127.0.0.1" makes a
// local request), non-blocking on this side.
class client {
 public:
  client(const engine& e, const char* from = "127.0.0.2");
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Queues bytes to send; they go out as the passes run.
  void send(const std::string& bytes);
  // Ends the sending side once everything queued is sent.
  void finish();
  // Runs passes (each polling up to wait_ms) until the engine closes the
  // connection or max_passes have run; true when it closed.
  bool run(engine& e, int max_passes = 20000, int wait_ms = 0);
  // Runs `passes` passes, moving bytes both ways.
  void pump(engine& e, int passes, int wait_ms = 0);
  // What the engine sent so far.
  const std::string& received() const { return in_; }
  bool closed() const { return closed_; }
  // The error that ended the connection (ECONNRESET, EPIPE, ...), 0 while it
  // is open or when the engine ended it cleanly.
  int error() const { return error_; }

 private:
  void move_bytes();
  int fd_ = -1;
  std::string out_;
  std::string in_;
  bool finish_ = false;
  bool finished_ = false;
  bool closed_ = false;
  int error_ = 0;
};

// Sends one request from a new connection, ends the sending side when
// half_close is set, and returns what came back by the time the engine
// closed the connection.
std::string exchange(engine& e, const std::string& request, const char* from = "127.0.0.2", bool half_close = false);

}  // namespace zlb::ws::testing
