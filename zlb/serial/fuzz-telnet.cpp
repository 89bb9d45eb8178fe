// Fuzz target: the telnet server's parser on whatever a client sends, in
// reads cut where the input says, beside a line that answers its requests;
// then the device's bytes back through the 0xFF doubling. Data without a
// 0xFF passes unchanged, and the device's bytes reach the client intact.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/telnet-server.h"

namespace zs = zlb::serial;

namespace {

struct port_side {
  std::string to_client, to_line;
  int lines = 0x0F;
  int parameters[5] = {19200, 8, 0, 1, 0};

  void client(zlb::buffers::handle& h, zlb::tcpip::address*) {
    to_client.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
    h.release();
  }
  void line(zlb::buffers::handle& h) {
    to_line.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
    h.release();
  }
  int status(zs::message& m) {
    switch (m.code) {
      case zs::msg_read_lines:
        m.value = lines;
        break;
      case zs::msg_set_lines:
        lines = (lines | m.value) & ~m.value2;
        break;
      case zs::msg_read_parameter:
        if (m.value < 0 || m.value > 4) std::abort();
        m.value2 = parameters[m.value];
        break;
      case zs::msg_set_parameter:
        if (m.value < 0 || m.value > 4) std::abort();
        parameters[m.value] = m.value2;
        break;
      default:
        break;
    }
    return 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 100, false, false, false);
  static zlb::buffers::pool pool("fuzz");
  static bool ready = false;
  if (!ready) {
    zlb::buffers::pool_setup table[] = {{64, 25}, {512, 80}, {2048, 15}, {-1, 0}};
    pool.initialise(table);
    ready = true;
  }
  static zlb::os::mutex m(false);
  static zs::telnet::server server(store, "fuzz", pool, m, 7001);
  port_side side;
  zs::datagram_callback client = zlb::callbacks::make(&client, side, &port_side::client);
  zs::data_callback line = zlb::callbacks::make(&line, side, &port_side::line);
  zs::status_callback status = zlb::callbacks::make(&status, side, &port_side::status);
  server.install_callbacks(client, line, status);

  zs::message up(zs::msg_ready);
  server.status_message_in(up);
  // Reads of 1 to 64 bytes, their sizes from the first byte on.
  const unsigned cut = data[0] % 64 + 1;
  bool any_iac = false;
  std::string sent;
  for (std::size_t at = 1; at < size; at += cut) {
    std::size_t n = std::min<std::size_t>(cut, size - at);
    zlb::buffers::handle h(pool);
    h.copy(data + at, static_cast<int>(n));
    sent.append(reinterpret_cast<const char*>(data + at), n);
    server.net_data_in(h, nullptr);
  }
  for (char c : sent) any_iac |= static_cast<std::uint8_t>(c) == 0xFF;
  if (!any_iac && side.to_line != sent) std::abort();

  // The same bytes from the device: doubled, they undouble to themselves.
  side.to_client.clear();
  zlb::buffers::handle back(pool);
  back.copy(data, static_cast<int>(std::min<std::size_t>(size, 2048)));
  std::string expected(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 2048));
  server.serial_data_in(back);
  std::string undoubled;
  for (std::size_t i = 0; i < side.to_client.size(); ++i) {
    undoubled.push_back(side.to_client[i]);
    if (static_cast<std::uint8_t>(side.to_client[i]) == 0xFF) {
      if (i + 1 >= side.to_client.size() || static_cast<std::uint8_t>(side.to_client[i + 1]) != 0xFF) std::abort();
      ++i;
    }
  }
  if (undoubled != expected) std::abort();

  zs::message down(zs::msg_disconnected);
  server.status_message_in(down);
  return 0;
}
