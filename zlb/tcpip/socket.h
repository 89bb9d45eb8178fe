// The socket class of the system: an IPv4 stream or datagram socket with a
// name, a wait limit in microseconds, an optional non-blocking mode, a default
// destination for datagrams and a text output stream that sends LF as CR LF.
// Every descriptor is non-blocking; waits run in poll slices of at most
// 250 ms, so a close from another thread ends a waiting read, write or accept
// within one slice. Calling-convention and set-up failures throw
// zlb::tcpip::error; data operations report by result (a count, 0 for the
// peer's orderly close, -1 with errno).
#pragma once

#include <atomic>
#include <ostream>
#include <streambuf>
#include <string>

#include "zlb/os/mutex.h"
#include "zlb/tcpip/address-base.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/socket-io.h"
#include "zlb/tcpip/types.h"

typedef struct ssl_st SSL;

namespace zlb::tcpip {

class secure_context;

class socket {
 public:
  // The buffer behind `output`: text gathers in a 2048-byte area and is sent
  // on flush or when full, each LF as CR LF when crlf is set. The area is
  // kept under the outputter's lock (the stream's own put area stays empty),
  // so a close in another thread never meets a writer halfway.
  class outputter : public std::streambuf {
   public:
    static constexpr int BUFFER_SIZE = 2048;

    explicit outputter(bool crlf);
    // Frees the buffers without sending what they hold.
    ~outputter() override;
    outputter(const outputter&) = delete;
    outputter& operator=(const outputter&) = delete;

    // Starts sending through the descriptor, with an empty put area.
    void open(int fd);
    // Sends through the socket's TLS handle whenever it has one.
    void use_secure(SSL** handle, int* refs) {
      handle_ = handle;
      refs_ = refs;
    }
    // Sends what is buffered, waiting at most limit_us for the peer (also
    // for a flush running in another thread), drops what could not be sent
    // and stops sending.
    void close(unsigned long limit_us);
    // Sends each octet 0xFF twice, as telnet data must go (IAC IAC).
    void set_double_iac(bool on) { double_iac_.store(on); }

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    int flush_locked();
    bool send(const char* data, int len);

    std::atomic<int> fd_{-1};
    const bool crlf_;
    std::atomic<bool> double_iac_{false};
    char* put_;
    int used_ = 0;  // bytes waiting in put_, at most BUFFER_SIZE - 1
    char* staging_;
    io::cutoff cutoff_{0};
    zlb::os::mutex lock_;
    SSL** handle_ = nullptr;
    int* refs_ = nullptr;
  };

  // A closed socket named "empty".
  socket();
  // A closed socket.
  explicit socket(const std::string& name);
  // Adopts an open descriptor (an accepted connection), making it non-blocking.
  socket(const std::string& name, int fd, types type);
  // TLS on the socket's stream connections: a closed socket whose open
  // makes its handle; and an accepted descriptor whose server handshake
  // runs here (at most HANDSHAKE_LIMIT_US). A failed handshake throws and
  // leaves the descriptor to the caller.
  static constexpr unsigned long HANDSHAKE_LIMIT_US = 30000000;
  socket(const std::string& name, secure_context& context);
  socket(const std::string& name, int fd, secure_context& context);
  virtual ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Throws "socket open" / "instance already open", or "socket open" with
  // errno when the system refuses the socket (the socket stays closed).
  virtual void open(connections family, types type);
  // Sends what `output` still holds (bounded in time), then closes. Returns
  // once reads, writes and accepts running in other threads have ended.
  // Nothing happens on a closed socket.
  virtual void close();
  // Takes over an open descriptor. Throws "socket::attach" / "instance already open".
  virtual void attach(int fd, types type, bool use_timeout, unsigned long timeout);
  // Closes the socket without closing its descriptor, which is returned;
  // -1 when already closed.
  virtual int detach();

  // Waits up to the time limit for data: the count, 0 when the peer has
  // closed, -1 with errno (EAGAIN time-out or nothing there in non-blocking
  // mode, EBADF closed meanwhile, EIO/ENOTCONN error or hang-up), -2 for a
  // socket that is neither stream nor datagram.
  virtual int read(char* buf, int len);
  virtual int read(unsigned char* buf, int len);
  // One datagram; its sender lands in from.
  virtual int read(char* buf, int len, address_base& from);
  virtual int read(unsigned char* buf, int len, address_base& from);
  // Stream: all of it, waiting for room up to the time limit each time; the
  // count or -1. Datagram: one datagram to the connected destination.
  virtual int write(const char* buf, int len);
  virtual int write(const unsigned char* buf, int len);
  virtual int write(const char* text);
  // One datagram to the given address.
  virtual int write(const char* buf, int len, address_base& to);
  virtual int write(const unsigned char* buf, int len, address_base& to);

  // The new descriptor (still blocking: its owner adopts it) or -1 with errno.
  virtual int accept(address_base& peer);
  // Stream: connects, waiting up to the time limit; throws "socket::connect"
  // with the error number on failure (ECONNREFUSED for a refused one).
  // Datagram: only stores the default destination.
  virtual void connect(address_base to);
  // Datagram: the default destination, with the open descriptor connected
  // to it, so that datagrams from any other peer never reach read (and a
  // refusal by the peer's host reads as ECONNREFUSED); throws
  // "socket::connect" when closed or refused by the system. Stream: connect.
  virtual void connect_peer(address_base to);
  virtual void bind(address_base at);
  virtual void listen(int backlog);

  virtual void set_option(options option, bool on);
  virtual void set_nonblocking(bool on);
  virtual void set_tcp_option(tcp_options option, unsigned long value);
  virtual void set_linger(bool on, int seconds);
  // The limit of every wait of this socket, writes included; 0 none.
  virtual void set_recv_timeout(unsigned long us);
  // SO_SNDTIMEO; the socket's own waits do not use it.
  virtual void set_send_timeout(unsigned long us);

  int get_fd() const { return fd_.load(); }
  // For the data of a telnet connection: every 0xFF that `output` sends
  // goes out twice, so the peer never reads it as a command.
  void set_telnet_data(bool on) { out_.set_double_iac(on); }

 private:
  void trace(const char* what, int fd, const std::string& tail = {}) const;
  void require_open(const char* where) const;
  void give_outputter(int fd);
  unsigned long close_flush_limit() const;

  outputter out_;

 public:
  // Text for the peer; a flush (or std::endl) sends it.
  std::ostream output;

 private:
  const std::string name_;
  std::atomic<int> fd_{-1};
  std::atomic<int> family_{ipv4};
  std::atomic<int> type_{stream};
  std::atomic<bool> nonblocking_{false};
  address_base destination_;
  std::atomic<unsigned long> timeout_{0};
  const int id_;
  zlb::os::mutex state_lock_;
  zlb::os::mutex write_lock_;
  zlb::os::mutex read_lock_;
  // The TLS handle and its users (the socket itself is one), changed in
  // the process-wide critical section only.
  secure_context* context_ = nullptr;
  SSL* handle_ = nullptr;
  int handle_refs_ = 0;
  // TLS steps of open, attach, close and detach.
  void make_handle(int fd, char const* where);
  void end_secure(int fd, char const* where);
};

// The number of sockets opened and of descriptors adopted so far; the last
// two arguments are not used.
void socket_stats(int& opened, int& adopted, int, int);
// Switches the trace lines of every socket on or off.
void socket_trace(bool on);

}  // namespace zlb::tcpip
