// The serial server module's settings: a server's defaults, its three
// records read (a wait below 10 s read as 10, bad values ignored) and
// written, hidden servers, the error summary and the index checks.
#include "zlb/serserver/serserver.h"

#include <gtest/gtest.h>

#include "platform/testing/temp-root.h"
#include "zlb/serserver/bauds.h"

namespace {

namespace ss = zlb::serserver;

// First pins the defaults, then reads three records per row and compares the text written back,
// which shows both what was accepted and what was ignored.
TEST(serserver_records, defaults_and_the_three_records_as_a_table) {
  ss::serserver_params d;
  EXPECT_EQ(ss::global_text(d), "e=0;t=30;a=0");
  EXPECT_EQ(ss::net_text(d), "l=0;a=0.0.0.0;p=0");
  EXPECT_EQ(ss::ser_text(d), "b=19200;d=8;s=1;p=0;f=0;t=0;m=1");
  EXPECT_EQ(d.baud_code, ss::get_baud(19200));

  struct {
    const char* what;
    const char* global;
    const char* net;
    const char* ser;
    const char* global_out;
    const char* net_out;
    const char* ser_out;
  } const cases[] = {
      {"every key", "e=1;t=45;a=1", "l=1;a=10.1.2.3;p=4001", "b=115200;d=7;s=2;p=2;f=3;t=5;m=12", "e=1;t=45;a=1",
       "l=1;a=10.1.2.3;p=4001", "b=115200;d=7;s=2;p=2;f=3;t=5;m=12"},
      {"a wait below 10 s is 10", "t=3", "", "", "e=0;t=10;a=0", "l=0;a=0.0.0.0;p=0",
       "b=19200;d=8;s=1;p=0;f=0;t=0;m=1"},
      {"bad values keep the field", "e=yes;t=;x=1", "a=host.example;p=70000;l=1x", "b=14400;d=9;s=3;p=5;f=4;m=-1",
       "e=0;t=30;a=0", "l=0;a=0.0.0.0;p=0", "b=19200;d=8;s=1;p=0;f=0;t=0;m=1"},
  };
  for (const auto& c : cases) {
    // A new object for each row, so a value that is ignored shows the default and not something
    // left by the row before.
    ss::serserver_params p;
    ss::read_global(c.global, p);
    ss::read_net(c.net, p);
    ss::read_ser(c.ser, p);
    EXPECT_EQ(ss::global_text(p), c.global_out) << c.what;
    EXPECT_EQ(ss::net_text(p), c.net_out) << c.what;
    EXPECT_EQ(ss::ser_text(p), c.ser_out) << c.what;
  }
}

TEST(serserver_config, servers_in_a_store_read_written_hidden_and_summarised) {
  zt::platform::testing::temp_root root;
  zlb::configs::agent store("/etc/config/serserver", 3, 100, true, false, false);
  ss::config c(store);
  // The returned number is the server's index, counted from 0 in the order of adding, and is what
  // get_params takes.
  EXPECT_EQ(c.add_serial_port("S1", "/dev/ttyS1", 50), 0);
  EXPECT_EQ(c.add_serial_port("S2", "/dev/ttyS0", 50), 1);
  EXPECT_EQ(c.server_count(), 2);
  // Adding a port creates its records in the store, named from "serserver", the port name and the
  // record, so they can be set before the first read.
  ASSERT_NE(store.get("serserverS1global"), nullptr);
  ASSERT_NE(store.get("serserverS2net"), nullptr);
  // Setting the text changes the store alone; the server takes it up when read is called. t=2 is
  // there to be raised to 10.
  store.get("serserverS1global")->set("e=1;t=2");
  store.get("serserverS1net")->set("l=0;a=192.168.1.9;p=5000");
  c.read();
  ss::serserver_params p;
  ASSERT_TRUE(c.get_params(0, p));
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.time_between_attempts, 10u);
  EXPECT_EQ(p.address.get_addr_port_str(), "192.168.1.9:5000");
  EXPECT_EQ(p.name, "S1");
  EXPECT_EQ(p.device, "/dev/ttyS1");
  // With two servers the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_FALSE(c.get_params(2, p));
  EXPECT_FALSE(c.get_params(-1, p));
  // Enabled and not connected.
  EXPECT_TRUE(c.servers_in_error());
  // S2 was never enabled, so once S1 is hidden nothing is left to report.
  c.disable_serial_port("S1");
  EXPECT_FALSE(c.servers_in_error()) << "a hidden server is not listed";
  // Writes the settings back into the store's records, the hidden S1 included. Its text shows the
  // wait as raised, t=10, and the a=0 that the text set above left out.
  c.update_elements();
  EXPECT_STREQ(store.get("serserverS1global")->peek(), "e=1;t=10;a=0");
  EXPECT_STREQ(store.get("serserverS1net")->peek(), "l=0;a=192.168.1.9;p=5000");
  EXPECT_STREQ(store.get("serserverS2ser")->peek(), "b=19200;d=8;s=1;p=0;f=0;t=0;m=1");
}

}  // namespace
