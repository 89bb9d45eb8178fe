// The controller on ports with mock handlers: which handlers a function
// selects and when, what a failed or unknown function leaves, overrides,
// restarts, the loopback address, the routing of data and status messages
// between the sides, and the port model's small pieces.
#include "zlb/serial/controller.h"

#include <gtest/gtest.h>

#include "zlb/serial/persistent-variable.h"
#include "zlb/serial/testing/serial-testing.h"

namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr int OTHER_SERIAL = 51, OTHER_NETWORK = 61, OTHER_FILTER = 52;
constexpr int CALL_FUNCTION = 100;  // as the call code forces it
constexpr int MISSING_FUNCTION = 21;  // names handlers no port has

struct Controller : ::testing::Test {
  zst::serial_rig rig{3, false};
  zst::mock_serial_handler& other_serial = rig.make<zst::mock_serial_handler>(rig.c->get_pool());
  zst::mock_network_handler& other_network = rig.make<zst::mock_network_handler>(rig.c->get_pool());
  zst::mock_filter& filter = rig.make<zst::mock_filter>();

  void SetUp() override {
    rig.c->insert_custom_function(CALL_FUNCTION, OTHER_SERIAL, 0, OTHER_NETWORK, 0, 0);
    rig.c->insert_custom_function(MISSING_FUNCTION, 70, 0, 71, 0, 0);
    rig.c->insert_custom_serial_handler(0, OTHER_SERIAL, other_serial);
    rig.c->insert_custom_network_handler(0, OTHER_NETWORK, other_network);
  }
  zs::port_config& record(int port) { return *rig.c->get_port_config(port); }
};

}  // namespace

TEST_F(Controller, FunctionsSelectTheirHandlersAndUnknownOrMissingOnesLeaveThePortOff) {
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.set_function(1, 7);       // not in the table
  rig.set_function(2, zs::function_modbus);  // its handlers were never created
  rig.start();
  EXPECT_EQ(record(0).active, zst::MOCK_FUNCTION);
  EXPECT_EQ(rig.c->get_serial_stub(0)->selected_handler(), zst::MOCK_SERIAL);
  EXPECT_EQ(rig.c->get_serial_stub(0)->selected_filter(), 0);
  EXPECT_EQ(rig.c->get_network_stub(0)->selected_handler(), zst::MOCK_NETWORK);
  for (int port : {1, 2}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(record(port).active, 0);
    EXPECT_EQ(record(port).function, 0);
    EXPECT_EQ(rig.c->get_serial_stub(port)->selected_handler(), 0);
    EXPECT_EQ(rig.c->get_network_stub(port)->selected_handler(), 0);
    EXPECT_EQ(rig.c->network_group(port), -1);
  }
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[0]->starts() == 1 && rig.network[0]->starts() == 1; }));
  EXPECT_EQ(rig.serial[1]->starts(), 0);
  // The next save writes the unknown ones as off.
  rig.c->finalise();
  EXPECT_STREQ(record(0).record.peek(), "f=20");
  EXPECT_STREQ(record(1).record.peek(), "f=0");
  EXPECT_STREQ(record(2).record.peek(), "f=0");
}

TEST_F(Controller, AnOverrideSwapsTheHandlersAndGivesThePortBack) {
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.start();
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[0]->starts() == 1; }));
  rig.c->set_function_override(0, CALL_FUNCTION);
  EXPECT_EQ(rig.serial[0]->stops(), 1);
  EXPECT_EQ(rig.c->get_serial_stub(0)->selected_handler(), OTHER_SERIAL);
  EXPECT_EQ(rig.c->get_network_stub(0)->selected_handler(), OTHER_NETWORK);
  EXPECT_EQ(record(0).active, CALL_FUNCTION);
  ASSERT_TRUE(zst::eventually([&] { return other_serial.starts() == 1 && other_network.starts() == 1; }));

  rig.c->set_function_override(0, 0);
  EXPECT_EQ(rig.c->get_serial_stub(0)->selected_handler(), zst::MOCK_SERIAL);
  EXPECT_EQ(record(0).active, zst::MOCK_FUNCTION);
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[0]->starts() == 2; }));
  EXPECT_EQ(record(0).function, zst::MOCK_FUNCTION);

  // An override whose handlers are missing: off while it lasts, the saved
  // function untouched.
  rig.c->set_function_override(0, MISSING_FUNCTION);
  EXPECT_EQ(rig.c->get_serial_stub(0)->selected_handler(), 0);
  EXPECT_EQ(rig.c->network_group(0), -1);
  EXPECT_EQ(record(0).active, MISSING_FUNCTION);
  EXPECT_EQ(record(0).function, zst::MOCK_FUNCTION);
  rig.c->set_function_override(0, 0);
  EXPECT_EQ(record(0).active, zst::MOCK_FUNCTION);
  // Out of range: nothing.
  rig.c->set_function_override(5, CALL_FUNCTION);
}

TEST_F(Controller, RestartStopsAndStartsOnlyPortsThatRun) {
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.start();
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[0]->starts() == 1 && rig.network[0]->starts() == 1; }));
  rig.c->restart(0);
  EXPECT_EQ(rig.serial[0]->stops(), 1);
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[0]->starts() == 2 && rig.network[0]->starts() == 2; }));
  // An off port stays off.
  rig.c->restart(1);
  rig.c->restart(9);
  EXPECT_EQ(rig.c->get_network_stub(1)->selected_handler(), 0);
  EXPECT_EQ(rig.serial[1]->starts(), 0);
  EXPECT_EQ(rig.network[1]->starts(), 0);
  // A change of the record takes effect on save.
  record(0).record.set("f=0");
  rig.c->ReadConfigurationElements();
  rig.c->finalise();
  EXPECT_EQ(record(0).active, 0);
  EXPECT_FALSE(rig.c->get_network_stub(0)->started());
}

TEST_F(Controller, QueriesAnswerForHandlersThatExist) {
  rig.c->insert_custom_filter_handler(1, zs::filter_basic_framer, filter);
  EXPECT_TRUE(rig.c->query_function(0, zst::MOCK_FUNCTION));
  EXPECT_TRUE(rig.c->query_function(0, CALL_FUNCTION));
  EXPECT_FALSE(rig.c->query_function(1, CALL_FUNCTION));
  // Function 0 names the basic framer.
  EXPECT_FALSE(rig.c->query_function(0, zs::function_off));
  EXPECT_TRUE(rig.c->query_function(1, zs::function_off));
  EXPECT_FALSE(rig.c->query_function(0, 77));
  EXPECT_FALSE(rig.c->query_function(3, zst::MOCK_FUNCTION));
  EXPECT_EQ(rig.c->get_serial_index("S2"), 2);
  EXPECT_EQ(rig.c->get_serial_index("S9"), -1);
  EXPECT_EQ(rig.c->get_serial_handler(0, OTHER_SERIAL), &other_serial);
  EXPECT_EQ(rig.c->get_network_handler(1, OTHER_NETWORK), nullptr);
  EXPECT_EQ(rig.c->get_port_config(3), nullptr);
  EXPECT_EQ(rig.c->get_serial_stub(-1), nullptr);

  rig.network[0]->listen_protocol = 6;
  rig.network[0]->listen_port_number = 5001;
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.start();
  int protocol = 0, port = 0;
  // Only the built-in handlers 1 to 5 are asked for their listening port.
  EXPECT_FALSE(rig.c->needs_external_access(0, protocol, port));
  EXPECT_FALSE(rig.c->needs_external_access(7, protocol, port));
}

TEST_F(Controller, StatusMessagesTakeTheirHopsAndComeBackAnswered) {
  // Before start there are no groups: nothing is routed.
  zs::message early(zs::msg_read_lines);
  EXPECT_EQ(rig.c->network_status_message(0, early), 0);
  EXPECT_EQ(rig.c->serial_status_message(0, early), 0);

  zst::serial_rig live(1, false, true);
  auto& filter = live.make<zst::mock_filter>();
  live.c->insert_custom_filter_handler(0, OTHER_FILTER, filter);
  live.c->insert_custom_function(22, zst::MOCK_SERIAL, OTHER_FILTER, zst::MOCK_NETWORK, 0, 0);
  live.set_function(0, 22);
  live.serial[0]->open_on_start = true;
  live.start();
  auto& net = *live.network[0];
  auto& ser = *live.serial[0];
  ASSERT_TRUE(zst::eventually([&] { return live.c->get_serial_stub(0)->is_open(); }));

  struct hop {
    int code, value, value2;
    int result, code_after, value_after, value2_after;
  } const from_network[] = {
      // Read the lines: the pass-through makes it 503 and the stub answers.
      {zs::msg_read_lines, 0, 0, 1, zs::msg_line_read_lines,
       static_cast<int>(zs::line_rts | zs::line_cts | zs::line_dtr | zs::line_dsr), 0},
      {zs::msg_set_parameter, 0, 9600, 1, zs::msg_line_set_parameter, 0, 9600},
      {zs::msg_read_parameter, 0, 0, 1, zs::msg_line_read_parameter, 0, 9600},
      {zs::msg_read_parameter, 3, 0, 1, zs::msg_line_read_parameter, 3, 1},
      // The serial stub keeps 211 for itself: the current speed.
      {zs::msg_saved_speed, 1, 0, 1, zs::msg_saved_speed, 1, 9600},
      // Codes 100-115 from a network handler stop at its stub.
      {zs::msg_connected, 0, 0, 1, zs::msg_connected, 0, 0},
      {zs::msg_listen_port, 0, 0, 1, zs::msg_listen_port, 0, 0},
  };
  for (auto const& h : from_network) {
    SCOPED_TRACE(h.code);
    zs::message m(h.code);
    m.value = h.value;
    m.value2 = h.value2;
    int result = 0;
    zst::in_loop(*live.c, [&] { result = net.send_status(m); });
    EXPECT_EQ(result, h.result);
    EXPECT_EQ(m.code, h.code_after);
    EXPECT_EQ(m.value, h.value_after);
    EXPECT_EQ(m.value2, h.value2_after);
  }
  // The filter saw each message on its way to the serial handler, except
  // those the stubs kept.
  EXPECT_EQ(filter.codes(), (std::vector<int>{zs::msg_read_lines, zs::msg_set_parameter, zs::msg_read_parameter,
                                              zs::msg_read_parameter}));

  // From the serial side: 500-509 stop at the serial stub (507 does
  // nothing); other codes go to the filter, then to the network side.
  zs::message hang_up(zs::msg_hang_up), reserved(zs::msg_line_reserved);
  int hang_up_result = 0, reserved_result = 0;
  zst::in_loop(*live.c, [&] {
    hang_up_result = ser.send_status(hang_up);
    reserved_result = ser.send_status(reserved);
  });
  EXPECT_EQ(hang_up_result, 1);
  EXPECT_EQ(reserved_result, 1);
  EXPECT_EQ(net.count(zs::msg_hang_up), 1);
  EXPECT_EQ(net.count(zs::msg_line_reserved), 0);
  EXPECT_EQ(filter.codes().back(), zs::msg_hang_up);
}

TEST_F(Controller, DataGoesToEveryMemberOfTheGroup) {
  zst::serial_rig groups(3, false);
  // Function 30 on port 0 joins ports 0 and 1 on both sides; port 2 alone.
  groups.c->insert_custom_function(30, zst::MOCK_SERIAL, 0, zst::MOCK_NETWORK, 0x3, 0x3);
  groups.set_function(0, 30);
  groups.set_function(2, zst::MOCK_FUNCTION);
  groups.start();
  EXPECT_EQ(groups.c->network_group(1), 0);
  EXPECT_EQ(groups.c->serial_group(1), 0);
  EXPECT_EQ(groups.c->network_group(2), 2);
  zst::in_loop(*groups.c, [&] {
    groups.network[0]->send_to_serial("to both lines");
    groups.network[2]->send_to_serial("to line 2");
  });
  EXPECT_EQ(groups.serial[0]->from_net(), "to both lines");
  EXPECT_EQ(groups.serial[1]->from_net(), "to both lines");
  EXPECT_EQ(groups.serial[2]->from_net(), "to line 2");
  // The other way, through the network handlers (pass-through off: the
  // mock keeps what it gets as received data of its own).
  for (auto& n : groups.network) n->pass_through = false;
  zs::message m(zs::msg_hang_up);
  int result = 0;
  zst::in_loop(*groups.c, [&] { result = groups.serial[1]->send_status(m); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(groups.network[0]->count(zs::msg_hang_up), 1);
  EXPECT_EQ(groups.network[1]->count(zs::msg_hang_up), 1);
  EXPECT_EQ(groups.network[2]->count(zs::msg_hang_up), 0);
}

TEST_F(Controller, ALoopbackChangeRestartsOnlyThePortsBoundToIt) {
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.set_function(1, zst::MOCK_FUNCTION);
  rig.network[1]->use_loopback = true;
  zlb::tcpip::address first("10.9.9.1"), second("10.9.9.2");
  // Before start it is only kept.
  rig.c->set_loopback_ip(first);
  EXPECT_EQ(rig.c->get_loopback_ip(), first);
  rig.start(first);
  ASSERT_TRUE(zst::eventually([&] { return rig.network[1]->starts() == 1 && rig.network[0]->starts() == 1; }));
  CaptureStdout();
  rig.c->set_loopback_ip(first);
  rig.c->set_loopback_ip(second);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out, "serserver S1: restarting due to loopback configuation change\n");
  ASSERT_TRUE(zst::eventually([&] { return rig.network[1]->starts() == 2; }));
  EXPECT_EQ(rig.network[0]->starts(), 1);
  EXPECT_EQ(rig.c->get_loopback_ip(), second);
}

TEST(PortModel, PortRecordsReadTheFunctionOnly) {
  zt::platform::testing::temp_root root;
  zlb::configs::agent store("/etc/config/qnv", 3, 5000, true, false, false);
  zs::port_config p(store, "RS232");
  EXPECT_STREQ(p.record.key(), "ss-port-config-RS232");
  p.record.set("x=3;f=4;z");
  p.update();
  EXPECT_EQ(p.function, 4);
  p.override_function = 100;
  EXPECT_EQ(p.in_force(), 100);
  p.finalise();
  EXPECT_STREQ(p.record.peek(), "f=4");
}

// The function is read as an unsigned number held in an int: a sign or a
// number past 32 bits wraps, text without digits is none.
TEST(PortModel, ThePortRecordsFunctionTextsAsWrittenBack) {
  zt::platform::testing::temp_root root;
  zlb::configs::agent store("/etc/config/qnv", 3, 5000, true, false, false);
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"f=5", "f=5"}, {"f= 3", "f=3"}, {"f=", "f=0"}, {"f=-1", "f=-1"}, {"f=4294967297", "f=1"},
      {"f=2147483648", "f=-2147483648"}, {"f=x;q=1", "f=0"}, {"f=2;f=3", "f=3"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    zs::port_config p(store, "RS232");
    p.record.set(c.in);
    p.update();
    p.finalise();
    EXPECT_STREQ(p.record.peek(), c.out);
  }
}

TEST(PortModel, HandlerOutputsDoNothingUntilAStubInstallsThem) {
  zlb::buffers::pool pool("test");
  zst::mock_network_handler net(pool);
  zs::message m(zs::msg_close);
  EXPECT_EQ(net.send_status(m), 1);
  zst::mock_filter f;
  EXPECT_EQ(f.send_status(m), 1);
  struct quiet_serial : zs::serial_handler {
    int status_message_in(zs::message&) override { return 1; }
    void serial_data_in(zlb::buffers::handle&) override {}
    void net_data_in(zlb::buffers::handle&) override {}
    int out(zs::message& m) { return status_message_out(m); }
  } s;
  EXPECT_EQ(s.out(m), 0);
}

TEST(PersistentVariables, TheGroupSavesAndResetsEachVariableOnce) {
  zs::PersistentVariable<int> speed(9600);
  zs::PersistentVariable<bool> echo(true);
  zs::PersistentVariableGroup group;
  group.AddPersistentVariable(speed);
  CaptureStdout();
  group.AddPersistentVariable(speed);
  EXPECT_EQ(GetCapturedStdout(), "Duplicate AT variable found\n");
  group.AddPersistentVariable(echo);
  EXPECT_FALSE(group.SaveCurrentAsPersistent());
  speed.current = 19200;
  echo.current = false;
  EXPECT_TRUE(group.SaveCurrentAsPersistent());
  EXPECT_EQ(speed.saved, 19200);
  EXPECT_FALSE(echo.saved);
  EXPECT_FALSE(group.SaveCurrentAsPersistent());
  speed.current = 300;
  group.Reset();
  EXPECT_EQ(speed.current, 19200);
  group.RemovePersistentVariable(speed);
  speed.current = 1;
  EXPECT_FALSE(group.SaveCurrentAsPersistent());
  EXPECT_EQ(speed.saved, 19200);
}
