// Fuzz target: the telnet stream filter over any bytes, taken whole and cut
// into pieces at points the input chooses: the user's typing, the answers
// and the echo state must come out the same however the stream was cut.
#include "zlb/tcpip/telnet-protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct outcome {
  std::string data;
  std::string replies;
  bool echo;
};

outcome run(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& cuts) {
  zlb::tcpip::telnet_protocol p;
  outcome o{{}, {}, false};
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : size;
    std::vector<unsigned char> piece(data + at, data + end);
    int kept = p.filter(piece.data(), static_cast<int>(piece.size()), o.replies);
    if (kept < 0 || static_cast<std::size_t>(kept) > piece.size()) std::abort();
    o.data.append(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(kept));
    at = end;
  }
  o.echo = p.echo();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses where the stream is cut.
  unsigned seed = data[0];
  ++data;
  --size;
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; size > 0;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 7;
    if (at >= size) break;
    cuts.push_back(at);
  }
  outcome whole = run(data, size, {});
  outcome pieces = run(data, size, cuts);
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < size; ++i) bytes.push_back(i);
  outcome single = run(data, size, bytes);
  if (whole.data != pieces.data || whole.replies != pieces.replies || whole.echo != pieces.echo) std::abort();
  if (whole.data != single.data || whole.replies != single.replies || whole.echo != single.echo) std::abort();
  // Every answer is a whole three-byte IAC sequence.
  if (whole.replies.size() % 3 != 0) std::abort();
  for (std::size_t i = 0; i < whole.replies.size(); i += 3)
    if (static_cast<unsigned char>(whole.replies[i]) != zlb::tcpip::telnet::cmd_iac) std::abort();
  return 0;
}
