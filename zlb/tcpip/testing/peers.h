// Peers for the socket and server tests, on loopback only: plain system-call
// sockets, and socat run as a child process with its standard input and
// output on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zlb::tcpip::testing {

// Moves the process into a network namespace of its own, once, with only
// its loopback interface, which is brought up: fixed ports are then free,
// and nothing (name lookups included) leaves the machine. Host names then
// resolve from a hosts file of the tests' own only ("localhost"), whatever
// the host's resolver would answer. Threads and children started afterwards
// share it. False when the system refuses.
bool private_loopback();

// In that namespace, the device (one end of a veth pair made when missing,
// the other end named with a "p" after it) up with its IPv6 link-local
// address and no IPv4 address, as eth0 is at boot; false when the kernel
// gives no such address.
bool only_ipv6_link_local(const char* device);

// The local port a descriptor is bound to.
unsigned short local_port(int fd);

// The calling thread's id, as the kernel names it.
pid_t this_thread_id();

// True once the thread of this process waits in the kernel for input (read,
// recv, poll, select and their kin; not for a lock), the point from which
// another thread's close must end its wait; false when it has not within
// the limit.
bool wait_asleep(pid_t thread, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The same for output: true once the thread waits in the kernel for room to
// write (write, send, or the poll of a write that waits), which a peer that stops reading makes
// it do however much the kernel's buffers hold.
bool wait_asleep_writing(pid_t thread, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A TCP listener of plain system calls on 127.0.0.1 with a port of the
// system's choosing.
class plain_listener {
 public:
  explicit plain_listener(int receive_buffer = 0);
  ~plain_listener();
  plain_listener(const plain_listener&) = delete;
  plain_listener& operator=(const plain_listener&) = delete;

  unsigned short port() const { return port_; }
  // The next connection, or -1 when none comes within the time-out.
  int accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A blocking TCP connection of plain system calls to 127.0.0.1:port, from
// the loopback address `from` when given (any of 127.0.0.0/8); -1 on failure.
int plain_connect(unsigned short port, const char* from = nullptr);

// Everything readable from fd until end of file or the time-out.
std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Standard output into a pipe for the life of the object, read without
// opening anything (so also while the process has no descriptor to spare).
class stdout_pipe {
 public:
  stdout_pipe();
  ~stdout_pipe();
  stdout_pipe(const stdout_pipe&) = delete;
  stdout_pipe& operator=(const stdout_pipe&) = delete;

  // Reads what has arrived until `wanted` is in it or the time-out passes;
  // everything read so far.
  std::string wait_for(const std::string& wanted, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Everything read so far, with what is in the pipe now.
  std::string text();

 private:
  void read_some(int wait_ms);
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// A child program, started with an argument vector, whose standard input and
// output are pipes. Killed (by its own pid) if still running at destruction.
class child {
 public:
  explicit child(const std::vector<std::string>& argv);
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // Write end of its standard input; close_input() sends end of file.
  int input() const { return in_; }
  void close_input();
  // Read end of its standard output.
  int output() const { return out_; }
  // Its exit status, or -1 when it has not ended within the time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace zlb::tcpip::testing
