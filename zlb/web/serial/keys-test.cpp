// The line, raw, telnet and Modbus gateway keys on records of their own:
// what each get answers, what each set stores or leaves alone, and short
// calls that must not read past their words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlb/web/request-test-support.h"
#include "zlb/web/serial/net-keys.h"
#include "zlb/web/serial/port-keys.h"

namespace zs = zlb::serial;
namespace zw = zlb::web;
namespace zws = zlb::web::serial;

namespace {

// Runs one key function on a request of its own and hands back the text it answered. A true return
// only means the request was answered; success or refusal shows in the text. An empty word list
// arrives as argc 0 with whatever data() gives for an empty vector, which may be null.
template <class Record, class Fn>
std::string call(Fn fn, Record& record, std::vector<char const*> words) {
  zt::qnv::web::testing::answer_request r;
  EXPECT_TRUE(fn(r.request(), static_cast<int>(words.size()), words.data(), record));
  return r.result();
}

// The generic lambda leaves the request type to be deduced and gives call() a single callable, so
// async_port_get is resolved once the record type is known.
template <class Record>
std::string port_get(Record& d, std::vector<char const*> words) {
  return call([](auto& r, int c, char const** v, Record& x) { return zw::async_port_get(r, c, v, x); }, d, words);
}
template <class Record>
std::string port_set(Record& d, std::vector<char const*> words) {
  return call([](auto& r, int c, char const** v, Record& x) { return zw::async_port_set(r, c, v, x); }, d, words);
}

// make_baud_selector takes the current baud as a plain number in place of a record, so the
// selector can be tested without a port behind it.
std::string selector(std::vector<char const*> words, int current) {
  zt::qnv::web::testing::answer_request r;
  EXPECT_TRUE(zw::make_baud_selector(r.request(), static_cast<int>(words.size()), words.data(), current));
  return r.result();
}

}  // namespace

// Fields are filled directly and read back through the keys; those not set here show the defaults,
// 8 data bits and 1 stop bit among them. The failures have different answers: -1 for an unknown
// key, -100 for an unknown counter, -122 for too few words and -3 for a selector without its
// words. An unknown line state simply reads 0.
TEST(line_keys, summary_and_fields_read_the_record) {
  zs::async::port_data d;
  // The angle brackets must come back as entities, since the answer is placed in a page.
  d.name = "Port <1>";
  d.speed = 115200;
  d.parity = 2;
  // Flow works as two bits: 1 shows as HW and 2 as SW, so 3 shows both in the summary.
  d.flow = 3;
  // Three bits are set: rts, dcd-in and ri-out must read 1, while cts, whose bit is clear, must
  // read 0.
  d.state = 0x01 | 0x10 | 0x80;
  d.framing = 7;
  d.breaks = 3;
  // Larger than 2147483647, so a counter printed as a signed 32-bit number would come out
  // negative.
  d.rx_bytes = 4000000000UL;
  // The lowest bit stands for rts and the next one for dtr, so 1 answers "1" for rts and "0" for
  // dtr.
  d.backoff_lines = 1;
  struct {
    std::vector<char const*> words;
    std::string answer;
  } cases[] = {
      {{"summary"}, "115200 8E1 HW SW"},
      {{"name"}, "Port &lt;1&gt;"},
      {{"baud"}, "115200"},
      {{"bits"}, "8"},
      {{"stop"}, "1"},
      {{"parity"}, "2"},
      {{"flow"}, "3"},
      {{"enabled"}, "0"},
      {{"running"}, "0"},
      {{"rts-default"}, "0"},
      {{"backoff", "rts"}, "1"},
      {{"backoff", "dtr"}, "0"},
      {{"counter", "framing"}, "7"},
      {{"counter", "breaks"}, "3"},
      {{"counter", "rx-bytes"}, "4000000000"},
      {{"counter", "tx-bytes"}, "0"},
      {{"counter", "nosuch"}, "-100"},
      {{"line-state", "rts"}, "1"},
      {{"line-state", "cts"}, "0"},
      {{"line-state", "dcd-in"}, "1"},
      {{"line-state", "ri-out"}, "1"},
      {{"line-state", "nosuch"}, "0"},
      {{"nosuch"}, "-1"},
      // Short calls read nothing past their words.
      {{}, "-122"},
      {{"counter"}, "-122"},
      {{"line-state"}, "-122"},
      {{"backoff"}, "-122"},
      {{"baud-selector"}, "-3"},
  };
  for (auto const& c : cases) EXPECT_EQ(port_get(d, c.words), c.answer) << (c.words.empty() ? "" : c.words[0]);
  d.flow = 0;
  d.parity = 0;
  EXPECT_EQ(port_get(d, {"summary"}), "115200 8N1");
  // A parity outside the known values still gives a summary, with N as its letter.
  d.parity = 7;
  d.flow = 2;
  d.stop_bits = 2;
  d.data_bits = 7;
  EXPECT_EQ(port_get(d, {"summary"}), "115200 7N2 SW");
}

// A value out of range is answered "0", just like one that was stored, so the answer alone proves
// nothing. The changed mark and the summary tell them apart: baud 1800 answers "0", yet the record
// stays unmarked at 19200. Setting the value already held, such as baud 19200, does not mark the
// record either.
TEST(line_keys, sets_store_only_values_in_range_and_mark_the_record) {
  struct {
    std::vector<char const*> words;
    std::string answer;
    bool changed;
    std::string summary;  // afterwards, from 19200 8N1
  } cases[] = {
      {{"baud", "9600"}, "0", true, "9600 8N1"},
      {{"baud", "460800"}, "0", true, "460800 8N1"},
      {{"baud", "1800"}, "0", false, "19200 8N1"},
      {{"baud", "0"}, "0", false, "19200 8N1"},
      {{"baud", "19200"}, "0", false, "19200 8N1"},
      {{"baud", "4294986496"}, "0", false, "19200 8N1"},  // 19200 beyond 32 bits
      {{"bits", "7"}, "0", true, "19200 7N1"},
      {{"bits", "9"}, "0", false, "19200 8N1"},
      {{"bits", "4"}, "0", false, "19200 8N1"},
      {{"stop", "2"}, "0", true, "19200 8N2"},
      {{"stop", "3"}, "0", false, "19200 8N1"},
      {{"parity", "1"}, "0", true, "19200 8O1"},
      {{"parity", "3"}, "0", false, "19200 8N1"},
      {{"flow", "1"}, "0", true, "19200 8N1 HW"},
      {{"flow", "4"}, "0", false, "19200 8N1"},
      {{"enabled", "1"}, "0", true, "19200 8N1"},
      {{"enabled", "2"}, "0", false, "19200 8N1"},
      {{"enabled", "0"}, "0", false, "19200 8N1"},
      {{"rts-default", "5"}, "0", true, "19200 8N1"},
      {{"rts-default", "0"}, "0", false, "19200 8N1"},
      {{"backoff", "1", "1"}, "0", false, "19200 8N1"},
      {{"nosuch", "1"}, "-10", false, "19200 8N1"},
      {{"baud"}, "-122", false, "19200 8N1"},
      {{"backoff", "1"}, "-122", false, "19200 8N1"},
      {{}, "-122", false, "19200 8N1"},
  };
  for (auto const& c : cases) {
    // A new record for each case, so that every expected summary starts from the defaults and no
    // case depends on the one before.
    zs::async::port_data d;
    std::string what;
    for (auto* w : c.words) what += std::string(w) + " ";
    EXPECT_EQ(port_set(d, c.words), c.answer) << what;
    EXPECT_EQ(d.changed, c.changed) << what;
    EXPECT_EQ(port_get(d, {"summary"}), c.summary) << what;
  }
  // What the summary does not show is read back here, on one record that keeps its values from
  // step to step.
  zs::async::port_data d;
  port_set(d, {"baud", "9600"});
  EXPECT_NE(d.speed_code, 0u) << "the speed code follows the baud";
  port_set(d, {"enabled", "1"});
  EXPECT_EQ(port_get(d, {"enabled"}), "1");
  // Any nonzero number counts as on and reads back as 1, not as the 5 that was sent.
  port_set(d, {"rts-default", "5"});
  EXPECT_EQ(port_get(d, {"rts-default"}), "1");
  port_set(d, {"backoff", "1", "0"});
  EXPECT_EQ(port_get(d, {"backoff", "rts"}), "1");
  EXPECT_EQ(port_get(d, {"backoff", "dtr"}), "0");
  // The first word is for rts and the second for dtr. Turning rts off and dtr on with 7 must leave
  // exactly the dtr bit, 2, and none of the other bits of 7.
  port_set(d, {"backoff", "0", "7"});
  EXPECT_EQ(d.backoff_lines, 2);
}

// The words are the field name, the lowest and highest baud, and an optional flag where "0"
// disables the control. Both bounds are included and need not be speeds themselves: 100000 to
// 300000 lists 115200 and 230400. With a current baud of 1800, outside that list, no option is
// selected.
TEST(line_keys, the_baud_selector_is_exact_html_and_only_for_plain_names) {
  const std::string four =
      "<option value=\"1200\">1200<option value=\"2400\">2400<option value=\"4800\">4800"
      "<option value=\"9600\" selected>9600</select>";
  EXPECT_EQ(selector({"b", "1200", "9600"}, 9600), "<select name=b size=1>" + four);
  EXPECT_EQ(selector({"b", "1200", "9600", "0"}, 9600), "<select name=b size=1 disabled>" + four);
  EXPECT_EQ(selector({"b", "1200", "9600", "1"}, 9600), "<select name=b size=1>" + four);
  EXPECT_EQ(selector({"b", "1200"}, 9600), "-3");
  EXPECT_EQ(selector({"baud_S-1", "100000", "300000"}, 1800),
            "<select name=baud_S-1 size=1><option value=\"115200\">115200<option value=\"230400\">230400</select>");
  // A name that would add markup or attributes to the page.
  for (char const* name : {"b onfocus=x", "b><script>", "", "b\"", "b'"})
    EXPECT_EQ(selector({name, "1200", "9600"}, 9600), "-3") << name;
  // Through the record's key: the current baud selects.
  zs::async::port_data d;
  // The key's own word comes first here, so the name and bounds are one place further along than
  // in the direct calls above.
  d.speed = 300;
  EXPECT_EQ(port_get(d, {"baud-selector", "s", "0", "600"}),
            "<select name=s size=1><option value=\"300\" selected>300<option value=\"600\">600</select>");
}

// All cases share one record and run in order. The last listen address brings its own port, so the
// case reads listen-port and expects 4100 to have replaced the 4001 stored earlier.
TEST(raw_keys, gets_and_sets_in_the_records_fields) {
  zs::raw::net_data d;
  EXPECT_EQ(call(zws::raw_serial_get, d, {"connect-addr"}), "") << "an empty destination";
  struct {
    std::vector<char const*> set;
    std::string set_answer;
    char const* key;
    std::string value;
  } cases[] = {
      {{"net-type", "2"}, "0", "net-type", "2"},
      {{"net-dir", "2"}, "0", "net-dir", "2"},
      {{"tcp-nodelay", "5"}, "0", "tcp-nodelay", "1"},
      {{"use-loopback", "1"}, "0", "use-loopback", "1"},
      {{"reply-to-last-source", "1"}, "0", "reply-to-last-source", "1"},
      {{"accept-new", "0"}, "0", "accept-new", "0"},
      {{"conn-retry", "3"}, "0", "conn-retry", "3"},
      {{"conn-fails", "4"}, "0", "conn-fails", "4"},
      {{"keepalive", "9"}, "0", "keepalive", "9"},
      {{"connect-addr", "plc.example"}, "0", "connect-addr", "plc.example"},
      {{"connect-addr", "a<b>"}, "0", "connect-addr", "a&lt;b&gt;"},
      {{"connect-port", "502"}, "0", "connect-port", "502"},
      {{"listen-port", "4001"}, "0", "listen-port", "4001"},
      {{"listen-addr", "127.0.0.1"}, "0", "listen-addr", "127.0.0.1"},
      {{"listen-addr", "10.0.0.1:4100"}, "0", "listen-port", "4100"},
      {{"nosuch", "1"}, "-10", "nosuch", "-10"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(call(zws::raw_serial_set, d, c.set), c.set_answer) << c.set[0];
    EXPECT_EQ(call(zws::raw_serial_get, d, {c.key}), c.value) << c.key;
  }
  // The port that came with the address was split off: the address reads back without it.
  EXPECT_EQ(call(zws::raw_serial_get, d, {"listen-addr"}), "10.0.0.1");
}

// The record is filled with known values first, so a refused value that was stored in part would
// show. The port cases matter because 65536 cut to 16 bits would become 0, and 70000 would become
// 4464.
TEST(raw_keys, refused_values_change_nothing) {
  zs::raw::net_data d;
  call(zws::raw_serial_set, d, {"connect-addr", "plc"});
  call(zws::raw_serial_set, d, {"connect-port", "502"});
  call(zws::raw_serial_set, d, {"listen-addr", "10.0.0.1"});
  call(zws::raw_serial_set, d, {"listen-port", "4001"});
  struct {
    std::vector<char const*> set;
    std::string answer;
  } cases[] = {
      {{"connect-port", "70000"}, "-1"},
      {{"connect-port", "65536"}, "-1"},
      {{"connect-port", "x"}, "-1"},
      {{"connect-port", ""}, "-1"},
      {{"connect-port", "-1"}, "-1"},
      {{"listen-port", "70000"}, "-1"},
      {{"listen-port", "40a"}, "-1"},
      {{"connect-addr", "plc\nother"}, "-1"},
      {{"connect-addr", "plc\x7f"}, "-1"},
      {{"listen-addr", "10.0.0.2\r"}, "-1"},
      {{"listen-addr", "999.1.1.1"}, "-1"},
      {{"connect-port"}, "-122"},
      {{"listen-addr"}, "-122"},
      {{}, "-122"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(call(zws::raw_serial_set, d, c.set), c.answer) << (c.set.empty() ? "" : c.set[0]);
    // All four fields are read after each refusal, not just the one named, to catch a set that
    // touches a neighbour.
    EXPECT_EQ(call(zws::raw_serial_get, d, {"connect-addr"}), "plc");
    EXPECT_EQ(call(zws::raw_serial_get, d, {"connect-port"}), "502");
    EXPECT_EQ(call(zws::raw_serial_get, d, {"listen-addr"}), "10.0.0.1");
    EXPECT_EQ(call(zws::raw_serial_get, d, {"listen-port"}), "4001");
  }
  // The largest port must still be accepted, which fixes the limit exactly between 65535 and
  // 65536.
  EXPECT_EQ(call(zws::raw_serial_set, d, {"connect-port", "65535"}), "0");
  EXPECT_EQ(call(zws::raw_serial_get, d, {"connect-port"}), "65535");
}

// Both records are served by the same list of five keys, but "keepalive" lands in idle_s for
// Modbus and in keepalive_minutes for telnet. Those two are checked on the fields themselves,
// because reading through the key would not show which field was written.
TEST(listener_keys, telnet_and_modbus_have_the_five_keys_and_no_others) {
  zs::telnet::telnet_data t;
  zs::modbus::data m;
  EXPECT_EQ(call(zws::telnet_server_get, t, {"conn-retry"}), "-10");
  EXPECT_EQ(call(zws::telnet_server_set, t, {"conn-retry", "5"}), "-10");
  EXPECT_EQ(call(zws::modbus_gateway_get, m, {"connect-addr"}), "-10");
  EXPECT_EQ(call(zws::modbus_gateway_get, m, {"listen-port"}), "502");
  EXPECT_EQ(call(zws::modbus_gateway_set, m, {"listen-port", "1502"}), "0");
  EXPECT_EQ(call(zws::modbus_gateway_get, m, {"listen-port"}), "1502");
  EXPECT_EQ(call(zws::modbus_gateway_set, m, {"listen-port", "70000"}), "-1");
  EXPECT_EQ(call(zws::modbus_gateway_get, m, {"listen-port"}), "1502");
  EXPECT_EQ(call(zws::modbus_gateway_set, m, {"keepalive", "60"}), "0");
  EXPECT_EQ(m.idle_s, 60);
  EXPECT_EQ(call(zws::telnet_server_set, t, {"keepalive", "7"}), "0");
  EXPECT_EQ(t.keepalive_minutes, 7);
  EXPECT_EQ(call(zws::telnet_server_set, t, {"accept-new", "0"}), "0");
  EXPECT_EQ(call(zws::telnet_server_get, t, {"accept-new"}), "0");
  EXPECT_EQ(call(zws::telnet_server_set, t, {"tcp-nodelay", "3"}), "0");
  EXPECT_EQ(call(zws::telnet_server_get, t, {"tcp-nodelay"}), "1");
  // The port has to be set before the bare address; the other way round, the check that the port
  // is kept would prove nothing.
  EXPECT_EQ(call(zws::telnet_server_set, t, {"listen-port", "2323"}), "0");
  EXPECT_EQ(call(zws::telnet_server_set, t, {"listen-addr", "127.0.0.1"}), "0");
  EXPECT_EQ(call(zws::telnet_server_get, t, {"listen-addr"}), "127.0.0.1");
  EXPECT_EQ(call(zws::telnet_server_get, t, {"listen-port"}), "2323") << "a bare address keeps the port";
  // A known key without a value gets the short-call answer, whereas an unknown key is answered
  // -10.
  EXPECT_EQ(call(zws::telnet_server_set, t, {"listen-port"}), "-122");
}
