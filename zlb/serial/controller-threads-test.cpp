// Other threads calling into the controller and its stubs while data flow
// both ways through a port: the web pages' counters and parameters, the
// call code's saved speed and overrides, queries and restarts. Run under
// ThreadSanitizer as well.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zlb/serial/controller.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;
namespace peers = zlb::tcpip::testing;

TEST(ControllerThreads, CallsFromOtherThreadsWhileDataFlowBothWays) {
  ASSERT_TRUE(peers::private_loopback());
  zst::serial_rig rig(2, false, true);
  // Handlers 51 and 61 exist on port 1 only, and function 100 names them, so the override loop
  // below has a real second pair to swap in there.
  auto& call_serial = rig.make<zst::mock_serial_handler>(rig.c->get_pool(), true);
  auto& call_network = rig.make<zst::mock_network_handler>(rig.c->get_pool());
  rig.c->insert_custom_function(100, 51, 0, 61, 0, 0);
  rig.c->insert_custom_serial_handler(1, 51, call_serial);
  rig.c->insert_custom_network_handler(1, 61, call_network);
  auto& net = *rig.network[0];
  net.listens = true;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5201");
  rig.serial[0]->open_on_start = true;
  rig.serial[1]->open_on_start = true;
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.set_function(1, zst::MOCK_FUNCTION);
  rig.start();
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->listening(); }));
  int peer = peers::plain_connect(5201);
  ASSERT_GE(peer, 0);
  // The peer must be accepted before the writers begin, so the byte counts start on an established
  // connection.
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 1; }));

  constexpr std::size_t total = 200000;
  std::string to_line(total, '\0'), to_net(total, '\0');
  for (std::size_t i = 0; i < total; ++i) {
    // The periods 23 and 19 do not divide the block size: a lost block of 4096 bytes shifts the
    // pattern by 2 letters here (4096 % 23) and by 11 in the other direction (4096 % 19), so the
    // final comparison shows it.
    to_line[i] = static_cast<char>('a' + i % 23);
    to_net[i] = static_cast<char>('A' + i % 19);
  }
  std::atomic<bool> done{false};
  std::string at_device, at_peer;
  std::atomic<std::size_t> device_count{0}, peer_count{0};
  std::thread network_writer([&] {
    for (std::size_t at = 0; at < total;) {
      // A send may take less than offered, so the offset moves by what was taken; a failed call
      // tries the same bytes again.
      ssize_t n = ::send(peer, to_line.data() + at, std::min<std::size_t>(4096, total - at), 0);
      if (n > 0) at += static_cast<std::size_t>(n);
    }
  });
  std::thread device_writer([&] { rig.devices[0]->send(to_net); });
  std::thread network_reader([&] {
    while (at_peer.size() < total && !done) {
      pollfd p{peer, POLLIN, 0};
      // The short wait lets the loop look at done again when no data come.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n > 0) at_peer.append(buf, static_cast<std::size_t>(n));
      // The main thread polls this atomic count, because the string itself may only be read after
      // the join.
      peer_count = at_peer.size();
    }
  });
  std::thread device_reader([&] {
    while (at_device.size() < total && !done) {
      at_device += rig.devices[0]->receive(total - at_device.size(), 20ms);
      device_count = at_device.size();
    }
  });

  // The callers of other threads, meanwhile.
  auto* line = rig.c->get_serial_stub(0);
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    while (!done) {
      line->update_counters_and_state();
      (void)line->get_parameter(zs::async::data_bits);
      zs::message m(zs::msg_saved_speed);
      m.value = 1;
      line->status_message_in(m);
      ++calls;
    }
  });
  callers.emplace_back([&] {
    while (!done) {
      EXPECT_TRUE(rig.c->query_function(0, zst::MOCK_FUNCTION));
      int protocol, port;
      rig.c->needs_external_access(0, protocol, port);
      // Overrides and restarts touch port 1 alone, so the state of port 0 must not move while they
      // run.
      EXPECT_EQ(rig.c->get_network_stub(0)->get_network_data().state, 2);
      (void)line->data().rx_bytes.load();
      ++calls;
    }
  });
  callers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      // Pass 0 sets override 100 and speed 19200, pass 1 lifts the override and sets 9600, and so
      // on.
      rig.c->set_function_override(1, i % 2 ? 0 : 100);
      rig.c->restart(1);
      rig.c->get_serial_stub(1)->set_parameter(zs::async::speed, i % 2 ? 9600 : 19200);
      ++calls;
    }
  });

  network_writer.join();
  device_writer.join();
  bool arrived = zst::eventually([&] { return peer_count >= total && device_count >= total; }, 60s);
  // Set even when the wait ran out; otherwise the readers and callers would loop on and the joins
  // would hang.
  done = true;
  network_reader.join();
  device_reader.join();
  for (auto& t : callers) t.join();
  // Checked only after every join, since a failed assertion returns and destroying a joinable
  // thread ends the program.
  ASSERT_TRUE(arrived) << at_peer.size() << " and " << at_device.size() << " of " << total;
  // Nothing lost or reordered: the line's queue holds the network back, and
  // the peer keeps up with the line.
  EXPECT_TRUE(at_device == to_line);
  EXPECT_TRUE(at_peer == to_net);
  // Shows that the callers really ran beside the transfer.
  EXPECT_GT(calls.load(), 10);
  ::close(peer);
}
