// Loopback throughput of zlb::tcpip::socket reads and writes against the same
// transfers made with plain blocking system calls.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zlb/tcpip/socket.h"
#include "zlb/tcpip/testing/peers.h"

namespace zt = zlb::tcpip;

namespace {

// A connected loopback pair: `near` is measured, `far` is served by a thread.
struct pair {
  pair() {
    // Connecting before accepting works on one thread because the kernel completes a loopback
    // handshake from the listen queue, without waiting for accept.
    near = zt::testing::plain_connect(listener.port());
    far = listener.accept();
  }
  zt::testing::plain_listener listener;
  int near = -1;
  int far = -1;
};

// Loops because a stream send may take only part of the data. MSG_NOSIGNAL turns a closed peer
// into a false return; without it SIGPIPE would end the whole benchmark when the read test closes
// its end under the feeder.
bool send_all(int fd, const char* data, size_t len) {
  while (len) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

void write_throughput(benchmark::State& state, bool through_socket) {
  pair p;
  // Keeps the receive side empty, since otherwise the buffers would fill and the measured writes
  // would block for good. It ends when read returns 0, after the near end is closed.
  std::thread drain([fd = p.far] {
    std::vector<char> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> data(chunk, 'x');
  {
    zt::socket s("bench");
    if (through_socket) s.attach(p.near, zt::stream, false, 0);
    for (auto _ : state) {
      bool ok = through_socket ? s.write(data.data(), chunk) == chunk : send_all(p.near, data.data(), chunk);
      if (!ok) {
        state.SkipWithError("write failed");
        break;
      }
    }
    if (through_socket) s.close();
  }
  if (!through_socket) ::close(p.near);
  // Joining has to follow the close of the near end on either path, or the drain thread would stay
  // in read and the join would hang.
  drain.join();
  ::close(p.far);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
}

void read_throughput(benchmark::State& state, bool through_socket) {
  pair p;
  std::atomic<bool> stop{false};
  std::thread feed([&, fd = p.far] {
    std::vector<char> buf(1 << 16, 'y');
    while (!stop && send_all(fd, buf.data(), buf.size())) {
    }
  });
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> buf(chunk);
  int64_t total = 0;
  {
    zt::socket s("bench");
    if (through_socket) s.attach(p.near, zt::stream, false, 0);
    for (auto _ : state) {
      int n = through_socket ? s.read(buf.data(), chunk) : static_cast<int>(::recv(p.near, buf.data(), chunk, 0));
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      // A stream read may return less than a chunk, so the bytes received are added up instead of
      // multiplying iterations by chunk.
      total += n;
    }
    // The feeder looks at this flag only between 64 KiB buffers and may be blocked in send, so the
    // close below is needed as well.
    stop = true;
    // Closing our end makes the feeder's send fail.
    if (through_socket) s.close();
  }
  if (!through_socket) ::close(p.near);
  feed.join();
  ::close(p.far);
  state.SetBytesProcessed(total);
}

void BM_WriteSocket(benchmark::State& state) { write_throughput(state, true); }
void BM_WritePlain(benchmark::State& state) { write_throughput(state, false); }
void BM_ReadSocket(benchmark::State& state) { read_throughput(state, true); }
void BM_ReadPlain(benchmark::State& state) { read_throughput(state, false); }

BENCHMARK(BM_WriteSocket)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_WritePlain)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ReadSocket)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ReadPlain)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
