// A DNP3 outstation on the stack with as many points as asked, listening on
// TCP as the unit's endpoint does: masters and tshark read from it answers
// far larger than the unit's own point map.
//
//   dnp3-test-outstation --points N --port P [--address A]
//
// N analog inputs, point i holding 7 x i - 1000, and N binary inputs, point i
// on when i is a multiple of 3; link address A (10 by default). One master
// at a time: a new connection replaces the last. Port 0 takes any free port;
// the port is printed as "listening on port P" once the socket listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/outstation.h"

namespace {

using zlb::dnp3::Bytes;

template <class Base>
struct fixed_point : Base {
  fixed_point(zlb::dnp3::outstation& o, int v) : Base(o), value(v) {}
  int get() override { return value; }
  int value;
};

struct options {
  int points = -1;
  int port = -1;
  int address = 10;
};

bool number(char const* text, int low, int high, int& out) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != 0 || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    char const* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (a == "--points") ok = number(value, 1, 65535, o.points);
    if (a == "--port") ok = number(value, 0, 65535, o.port);
    if (a == "--address") ok = number(value, 0, 65519, o.address);
    if (!ok) return false;
    ++i;
  }
  return o.points > 0 && o.port >= 0;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class server {
 public:
  explicit server(options const& o) {
    os_.init_channels(100, 1, 1, transmit_, connection_);
    os_.setup_channel(0, 10, 5000, 3);
    os_.setup_datalink(0, static_cast<std::uint16_t>(o.address), 1, 10, 0, false);
    for (int i = 0; i < o.points; ++i)
      analog_.push_back(std::make_unique<fixed_point<zlb::dnp3::analog_input_point_base>>(os_, 7 * i - 1000));
    for (int i = 0; i < o.points; ++i)
      binary_.push_back(std::make_unique<fixed_point<zlb::dnp3::binary_input_point_base>>(os_, i % 3 == 0));
  }

  int run(int port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 5) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("dnp3-test-outstation: listen");
      return 1;
    }
    std::printf("listening on port %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    std::int64_t last_tick = now_ms();
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {client_, POLLIN, 0}};
      int n = ::poll(fds, client_ >= 0 ? 2 : 1, 100);
      if (n < 0) return 1;
      if (now_ms() - last_tick >= 100) {
        last_tick = now_ms();
        os_.tick();
      }
      if (fds[0].revents & POLLIN) accept_one(listener);
      if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_some();
    }
  }

 private:
  void accept_one(int listener) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) return;
    drop();
    client_ = fd;
    id_ = zlb::dnp3::generate_tcp_id(ntohl(peer.sin_addr.s_addr));
    os_.new_connection(0, false, -1);
  }

  void read_some() {
    unsigned char buf[4096];
    ssize_t n = ::read(client_, buf, sizeof buf);
    if (n <= 0) {
      drop();
      return;
    }
    Bytes in(buf, buf + n);
    try {
      os_.receive(0, in, id_);
    } catch (int) {
      // A malformed request gets no answer.
    }
  }

  void drop() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    os_.end_connection(0);
  }

  void on_transmit(int, zlb::dnp3::Lpdu const& frame) {
    if (client_ < 0) return;
    Bytes b = frame.getBytes();
    std::vector<unsigned char> out(b.begin(), b.end());
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t w = ::send(client_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<std::size_t>(w);
    }
  }
  void on_connection(int, bool) {}

  zlb::dnp3::outstation os_;
  zlb::callbacks::functor_2<int, zlb::dnp3::Lpdu const&> transmit_ =
      zlb::callbacks::make(&transmit_, *this, &server::on_transmit);
  zlb::dnp3::outstation::connection_functor connection_ =
      zlb::callbacks::make(&connection_, *this, &server::on_connection);
  std::vector<std::unique_ptr<fixed_point<zlb::dnp3::analog_input_point_base>>> analog_;
  std::vector<std::unique_ptr<fixed_point<zlb::dnp3::binary_input_point_base>>> binary_;
  int client_ = -1;
  std::string id_;
};

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: dnp3-test-outstation --points N --port P [--address A]\n");
    return 2;
  }
  server s(o);
  return s.run(o.port);
}
