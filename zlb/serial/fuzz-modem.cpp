// Fuzz target: a modem emulator on a mock stub fed what the input says:
// lines and bytes from the device, stub ticks, data and status messages
// from the network side, the device's DTR, and a network side that answers
// a dial at once. A custom command keeps the input until Ctrl-Z. Nothing
// the device or the network sends may overrun a buffer, and the emulator
// always comes back to answer "AT" with OK once the call is over.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/testing/modem-line.h"

namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;

namespace {

struct pending_until_ctrl_z {
  int run(zm::command_context& c) {
    if (c.cancel) return 0;
    if (c.length == 1) return c.text[0] == 26 ? 0 : static_cast<int>(zm::custom_pending);
    c.response = "\r\n> ";
    return static_cast<int>(zm::custom_pending);
  }
};

constexpr int network_codes[] = {zs::msg_ring,    zs::msg_call_failed, zs::msg_session_start,
                                 zs::msg_session_end, zs::msg_backoff,  zs::msg_read_lines};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zlb::serial::testing::modem_line m;
  pending_until_ctrl_z command;
  zm::command_handler handler;
  handler = zlb::callbacks::make(&handler, command, &pending_until_ctrl_z::run);
  m.em.register_custom_command("+P", &handler);
  int answer = 0;
  m.network_answer = [&](zs::message& msg) {
    // A network side that connects or fails at once, from inside the call.
    if (msg.code == zs::msg_dial && answer != 0) m.network(answer == 1 ? zs::msg_session_start : zs::msg_call_failed, 7);
    return 1;
  };
  m.em.update();
  m.em.start();
  std::size_t at = 0;
  while (at < size) {
    std::uint8_t op = data[at++];
    std::size_t n = op >> 3;
    std::string bytes(reinterpret_cast<char const*>(data + at), std::min(n, size - at));
    at += bytes.size();
    switch (op & 7) {
      case 0:
      case 1:
        if (!bytes.empty()) m.type(bytes);
        break;
      case 2:
        m.type("AT" + bytes + "\r");
        break;
      case 3:
        m.tick(static_cast<int>(n));
        break;
      case 4:
        m.network(network_codes[n % 6], bytes.empty() ? 0 : bytes[0]);
        break;
      case 5:
        if (!bytes.empty()) m.from_net(bytes);
        break;
      case 6:
        m.lines ^= zs::line_dtr;
        break;
      default:
        answer = static_cast<int>(n % 3);
        break;
    }
    m.line.clear();
    m.net.clear();
    m.sent.clear();
  }
  // Back to a plain line: the call over, a known profile, a partly typed
  // line discarded (512 characters do that).
  answer = 0;
  m.em.cancel_custom_command();
  m.network(zs::msg_session_end);
  auto& d = m.em.get_data();
  d.init();
  d.echo.current = false;
  d.quiet.current = false;
  d.verbose.current = true;
  m.type(std::string(zm::emulator::line_size, 'x'));
  m.line.clear();
  m.type("AT\r");
  if (d.line_state != zm::line_idle || m.line != "\r\nOK\r\n") std::abort();
  return 0;
}
