// The Modbus gateway's network side on its own, its stub played by a
// probe: its record, its answers to the stub, the clients it takes, the
// session that lasts as long as the connection, and the idle time-out.
#include <gtest/gtest.h>

#include "zlb/serial/controller.h"
#include "zlb/serial/modbus-gateway.h"
#include "zlb/serial/testing/handler-probe.h"

namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;

namespace {

struct gateway_rig {
  zst::handler_probe probe;
  zs::modbus::gateway gateway{probe.store, "S0", probe.pool, probe.mutex};
  zs::controller owner{probe.store};

  explicit gateway_rig(char const* record) {
    probe.attach(gateway);
    probe.store.get("serser-modbus-net-S0")->set(record);
    gateway.ReadConfigurationElements();
  }
  int ask(int code, int* value2 = nullptr) {
    zs::message m(code);
    gateway.status_message_in(m);
    if (value2) *value2 = m.value2;
    return m.value;
  }
  void from_net(std::string const& bytes) {
    auto h = probe.buffer(bytes);
    gateway.net_data_in(*h, nullptr);
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) from_net("");
  }
};

}  // namespace

TEST(ModbusGateway, TheRecord) {
  gateway_rig rig("");
  rig.gateway.finalise();
  EXPECT_STREQ(rig.probe.store.get("serser-modbus-net-S0")->get(), "l=0.0.0.0;m=502;n=1;k=300;p=0");
  // o is read and ignored.
  rig.probe.store.get("serser-modbus-net-S0")->set("o=1;p=1;k=0;n=0;m=1502;l=127.0.0.1");
  rig.gateway.ReadConfigurationElements();
  rig.gateway.finalise();
  EXPECT_STREQ(rig.probe.store.get("serser-modbus-net-S0")->get(), "l=127.0.0.1;m=1502;n=0;k=0;p=1");
  zlb::tcpip::address local;
  EXPECT_TRUE(rig.gateway.listen(rig.owner, local));
  EXPECT_EQ(local.get_addr_port_str(), "127.0.0.1:1502");
}

TEST(ModbusGateway, AnswersToTheStub) {
  gateway_rig rig("");
  EXPECT_EQ(rig.ask(zs::msg_tick_period), 1000000);
  EXPECT_EQ(rig.ask(zs::msg_transport), 1);
  int port = 0;
  EXPECT_EQ(rig.ask(zs::msg_listen_port, &port), 6);
  EXPECT_EQ(port, 502);
  EXPECT_EQ(rig.ask(zs::msg_no_delay), 0);
  EXPECT_FALSE(rig.gateway.get_use_loopback());
  zlb::tcpip::address local, remote;
  unsigned long timeout = 0, delay = 9;
  EXPECT_FALSE(rig.gateway.connect(rig.owner, local, remote, timeout, delay));
  EXPECT_EQ(delay, 0u);
  zs::message back(zs::msg_send_backoff);
  back.value = 1;
  rig.gateway.status_message_in(back);
  ASSERT_EQ(rig.probe.messages.size(), 1u);
  EXPECT_EQ(rig.probe.messages[0].code, zs::msg_backoff);
  EXPECT_EQ(rig.probe.messages[0].value, 1);
  gateway_rig quiet("k=0;p=1");
  // k=0: no ticks are asked for.
  EXPECT_EQ(quiet.ask(zs::msg_tick_period), 0);
  EXPECT_EQ(quiet.ask(zs::msg_no_delay), 1);
}

TEST(ModbusGateway, OneClientASessionAndTakeOver) {
  zlb::tcpip::address first("10.0.0.1:4000"), second("10.0.0.2:4000");
  gateway_rig rig("");
  EXPECT_TRUE(rig.gateway.accept(first));
  rig.ask(zs::msg_ready);
  EXPECT_TRUE(rig.gateway.connected());
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_start}));
  // Take-over is on by default.
  EXPECT_TRUE(rig.gateway.accept(second));
  // The client's bytes go to the framer unchanged; its responses come back.
  rig.from_net("request");
  EXPECT_EQ(rig.probe.serial_bytes(), "request");
  rig.gateway.serial_data_in(*rig.probe.buffer("response"));
  ASSERT_EQ(rig.probe.to_net.size(), 1u);
  EXPECT_EQ(rig.probe.to_net[0].bytes, "response");
  EXPECT_FALSE(rig.probe.to_net[0].has_address);
  rig.ask(zs::msg_disconnected);
  EXPECT_FALSE(rig.gateway.connected());
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_start, zs::msg_session_end}));
  // The device hangs up.
  rig.ask(zs::msg_ready);
  rig.probe.clear();
  rig.ask(zs::msg_hang_up);
  EXPECT_FALSE(rig.gateway.connected());
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_close}));

  gateway_rig one("n=0");
  EXPECT_TRUE(one.gateway.accept(first));
  one.ask(zs::msg_ready);
  EXPECT_FALSE(one.gateway.accept(second));
  one.ask(zs::msg_disconnected);
  EXPECT_TRUE(one.gateway.accept(second));
}

TEST(ModbusGateway, AnIdleClientIsClosedAfterK) {
  gateway_rig rig("k=3");
  rig.ask(zs::msg_ready);
  rig.probe.clear();
  rig.tick(2);
  rig.from_net("x");
  rig.tick(2);
  EXPECT_TRUE(rig.probe.codes().empty());
  rig.tick();
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_close}));
  // k=0: never, and an empty buffer is nothing for the framer.
  gateway_rig never("k=0");
  never.ask(zs::msg_ready);
  never.probe.clear();
  never.tick(1000);
  EXPECT_TRUE(never.probe.codes().empty());
  EXPECT_TRUE(never.probe.to_serial.empty());
}
