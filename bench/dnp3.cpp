// DNP3 link frames assembled per second from one long mixed stream (frames
// of every size, noise, frames with a bad CRC, all in reads of varying
// size) by the stack's Lpdu, beside the serial gateway's dnp_parser on the
// same bytes, and the ratio of the two.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "zlb/dnp3/lpdu.h"
#include "zlb/serial/dnp3-parser.h"

namespace dnp3 = zlb::dnp3;
namespace gw = zlb::serial::filter::dnp3;

namespace {

struct lcg {
  std::uint32_t state = 12345;
  std::uint32_t next() { return state = state * 1103515245u + 12345u, state >> 8; }
};

std::vector<unsigned char> mixed_stream(std::size_t target) {
  lcg r;
  std::vector<unsigned char> out;
  while (out.size() < target) {
    dnp3::Bytes data;
    int n = static_cast<int>(r.next() % 251);
    for (int i = 0; i < n; ++i) data.push_back(static_cast<unsigned char>(r.next()));
    dnp3::Lpdu frame;
    frame.build(1, 1, 0, 0, 4, 1, 1024, data);
    std::size_t at = out.size();
    out.insert(out.end(), frame.getBytes().begin(), frame.getBytes().end());
    int kind = static_cast<int>(r.next() % 10);
    // One frame in ten has a byte spoilt somewhere, one in ten noise after it.
    if (kind == 0) out[at + r.next() % (out.size() - at)] ^= 0x5A;
    if (kind == 1)
      for (int i = 0; i < 20; ++i) out.push_back(static_cast<unsigned char>(r.next()));
  }
  return out;
}

template <class F>
double frames_per_second(F run, long& frames) {
  auto start = std::chrono::steady_clock::now();
  frames = run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return frames / seconds;
}

}  // namespace

int main() {
  std::vector<unsigned char> stream = mixed_stream(16 << 20);
  constexpr int ROUNDS = 3;
  auto lpdu = [&] {
    long frames = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      dnp3::Lpdu frame;
      dnp3::Bytes input;
      for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = std::min<std::size_t>(512, stream.size() - at);
        input.insert(input.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        at += n;
        while (!input.empty())
          if (frame.buildFromBytes(input)) {
            ++frames;
            frame.reset();
          }
      }
    }
    return frames;
  };
  auto parser = [&] {
    long frames = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      gw::dnp_parser p;
      for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = std::min<std::size_t>(512, stream.size() - at);
        for (std::size_t used = 0; used < n;) {
          used += static_cast<std::size_t>(p.data_in(stream.data() + at + used, static_cast<int>(n - used)));
          if (p.complete) {
            ++frames;
            p.reset();
          }
        }
        at += n;
      }
    }
    return frames;
  };
  long ours = 0, theirs = 0;
  double a = frames_per_second(lpdu, ours);
  double b = frames_per_second(parser, theirs);
  std::printf("dnp3 frames from %zu MiB x %d: Lpdu %ld frames, %.0f/s; dnp_parser %ld frames, %.0f/s; ratio %.2f\n",
              stream.size() >> 20, ROUNDS, ours, a, theirs, b, a / b);
  return 0;
}
