// The packet match's web keys, get and set, and the address and port texts
// they parse and write.
#include "monitor/web/firewall-match-handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlb/web/request-test-support.h"

namespace zt::qnv::web {
namespace {

using firewall::packet_match;

// Runs the get handler on a fresh request and returns the answer as text. The list's size becomes
// argc, so an empty list stands for a call without a key. The handler has to return true even when
// the answer is a refusal.
std::string get(packet_match& m, std::vector<const char*> argv) {
  testing::answer_request r;
  EXPECT_TRUE(firewall_match_get_handler(m, r.request(), static_cast<int>(argv.size()), argv.data()));
  return r.result();
}

// The same for the set handler: the list holds the key, the value and the enable flag, and leaving
// words out tests the short calls.
std::string set(packet_match& m, std::vector<const char*> argv) {
  testing::answer_request r;
  EXPECT_TRUE(firewall_match_set_handler(m, r.request(), static_cast<int>(argv.size()), argv.data()));
  return r.result();
}

// A match with all eight criteria on (0xFF). The source has a prefix and a port range, while the
// destination has -1 for both its prefix and its high port, so one sample covers the long and the
// short form of each text.
packet_match sample() {
  packet_match m;
  m.bits = 0xFF;
  m.input = interface::IFACE_LAN;
  m.output = interface::IFACE_WAN;
  m.protocol = 6;
  m.mac = "00:11:22:33:44:55<and more text after the address>";
  interface::parse_dotted("10.1.0.0", m.source);
  m.source_prefix = 16;
  m.source_first = 1000;
  m.source_last = 2000;
  interface::parse_dotted("192.168.2.7", m.destination);
  m.destination_prefix = -1;
  m.destination_first = 8080;
  m.destination_last = -1;
  return m;
}

// The MAC row shows the order of the two steps: the 17 characters of the address and the 14 of
// "<and more text" make 31, and only then does "<" become "&lt;". The escaped text may therefore
// be longer than the limit. "proto-edit" is refused although "proto" is a key, since only
// addresses and ports have an edit form.
TEST(match_keys, every_get_key_with_its_criterion_on_and_off) {
  struct {
    const char* key;
    const char* on;
    const char* off;
  } cases[] = {
      {"inc-iface", "0", "-1"},
      {"out-iface", "5", "-1"},
      {"proto", "6", "-1"},
      // Cut to 31 characters, and no markup of the operator's reaches the page.
      {"src-mac", "00:11:22:33:44:55&lt;and more text", "-1"},
      {"src-addr", "10.1.0.0/16", "Any"},
      {"src-addr-edit", "10.1.0.0/16", ""},
      {"src-port", "1000-2000", "Any"},
      {"src-port-edit", "1000-2000", ""},
      {"dest-addr", "192.168.2.7", "Any"},
      {"dest-addr-edit", "192.168.2.7", ""},
      {"dest-port", "8080", "Any"},
      {"dest-port-edit", "8080", ""},
      {"inc-iface-m", "1", "0"},
      {"out-iface-m", "1", "0"},
      {"proto-m", "1", "0"},
      {"src-mac-m", "1", "0"},
      {"src-addr-m", "1", "0"},
      {"src-port-m", "1", "0"},
      {"dest-addr-m", "1", "0"},
      {"dest-port-m", "1", "0"},
      {"proto-edit", "-100", "-100"},
      {"mtu", "-100", "-100"},
  };
  for (const auto& c : cases) {
    packet_match m = sample();
    EXPECT_EQ(get(m, {c.key}), c.on) << c.key;
    // Only the switches are cleared and the values stay, so the second answer depends on the bits
    // alone.
    m.bits = 0;
    EXPECT_EQ(get(m, {c.key}), c.off) << c.key;
  }
  packet_match m = sample();
  EXPECT_EQ(get(m, {}), "-100");
}

TEST(match_keys, set_keys_store_the_value_and_switch_the_criterion) {
  struct {
    const char* key;
    const char* value;
    const char* flag;
    int bit;
    const char* read_back;  // the get of the same key afterwards
  } cases[] = {
      {"inc-iface", "5", "1", 0x01, "5"},
      {"out-iface", "-1", "1", 0x02, "-1"},
      {"proto", "17 trailing", "1", 0x04, "17"},
      {"src-mac", "aa:bb:cc:dd:ee:ff", "1", 0x80, "aa:bb:cc:dd:ee:ff"},
      {"src-addr", "192.168.1.77/24", "1", 0x08, "192.168.1.0/24"},
      {"src-addr", "192.168.1.77/255.255.255.0", "1", 0x08, "192.168.1.0/24"},
      {"dest-addr", "10.0.0.1/255.255.255.255", "1", 0x20, "10.0.0.1/32"},
      {"dest-addr", "10.0.0.1/33", "1", 0x20, "10.0.0.1"},
      {"dest-addr", "10.0.0.1/255.255.0.255", "1", 0x20, "10.0.0.1"},
      {"dest-addr", " 10.9.8.7/0", "1", 0x20, "0.0.0.0/0"},
      {"dest-port", "8080", "1", 0x40, "8080"},
      {"dest-port", "1000:2000", "1", 0x40, "1000-2000"},
      {"dest-port", "1000 - 2000", "1", 0x40, "1000-2000"},
      {"dest-port", "90-80", "1", 0x40, "90-80"},
      {"dest-port", "any", "1", 0x40, "-1"},
      {"src-port", "443-", "1", 0x10, "443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    packet_match m;
    EXPECT_EQ(set(m, {c.key, c.value, c.flag}), "0");
    // Equality, not a test of one bit: the match starts with no criterion on, so this also proves
    // that the call switched on no other one.
    EXPECT_EQ(m.bits, c.bit);
    EXPECT_EQ(get(m, {c.key}), c.read_back);
  }
}

// The match starts with 0x81, the MAC criterion (0x80) and the incoming interface (0x01).
// Switching the MAC off must leave 0x01, and a refusal must leave both bits and the old text. The
// "$(reboot)" row has flag 0 to show that switching off excuses an empty field, not a malformed
// one.
TEST(match_keys, a_source_mac_is_six_hex_pairs_stored_in_one_form) {
  const char* before = "01:02:03:04:05:06";
  struct {
    const char* value;
    const char* flag;
    const char* answer;
    const char* stored;  // the match's text afterwards
    int bits;            // the criteria afterwards (0x81 before)
  } cases[] = {
      {"AA-bb-0C-dd-EE-0f", "1", "0", "aa:bb:0c:dd:ee:0f", 0x81},
      {"00:11:22:33:44:55", "0", "0", "00:11:22:33:44:55", 0x01},
      {"00:11:22:33:44:55 ", "1", "-10", before, 0x81},
      {"00:11:22:33:44", "1", "-10", before, 0x81},
      {"0:11:22:33:44:55", "1", "-10", before, 0x81},
      {"00:11:22:33:44:55:66", "1", "-10", before, 0x81},
      {"00.11.22.33.44.55", "1", "-10", before, 0x81},
      {"00:11:22:33:44:5g", "1", "-10", before, 0x81},
      {"00:11:22:33:44:55;reboot", "1", "-10", before, 0x81},
      {"$(reboot)", "0", "-10", before, 0x81},
      {"", "1", "-10", before, 0x81},
      // Switched off with the field left empty: the text stays.
      {"", "0", "0", before, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "' " + c.flag);
    packet_match m;
    m.mac = before;
    m.bits = 0x81;
    EXPECT_EQ(set(m, {"src-mac", c.value, c.flag}), c.answer);
    EXPECT_EQ(m.mac, c.stored);
    EXPECT_EQ(m.bits, c.bits);
  }
}

// Value and switch are separate: "proto" with flag 0 stores 17 while the get answers -1. A refused
// call must touch neither.
TEST(match_keys, a_cleared_criterion_keeps_its_value_and_bad_forms_change_nothing) {
  packet_match m;
  EXPECT_EQ(set(m, {"proto", "17", "0"}), "0");
  EXPECT_EQ(m.protocol, 17);
  EXPECT_EQ(get(m, {"proto"}), "-1");
  EXPECT_EQ(get(m, {"proto-m"}), "0");

  // A bare slash keeps the prefix the match had.
  m = sample();
  EXPECT_EQ(set(m, {"src-addr", "10.2.3.4/", "1"}), "0");
  EXPECT_EQ(get(m, {"src-addr"}), "10.2.0.0/16");

  // An address that does not parse changes nothing at all.
  m = sample();
  EXPECT_EQ(set(m, {"src-addr", "10.2.3.400/24", "1"}), "-10");
  // A bad address is refused even when the flag only switches the criterion off, so the
  // destination bit stays on.
  EXPECT_EQ(set(m, {"dest-addr", "server/24", "0"}), "-10");
  EXPECT_EQ(set(m, {"src-addr", "10.2.3.4/255.x.0.0", "1"}), "-10");
  EXPECT_EQ(get(m, {"src-addr"}), "10.1.0.0/16");
  EXPECT_EQ(get(m, {"dest-addr"}), "192.168.2.7");
  EXPECT_EQ(m.bits, sample().bits);

  m = sample();
  packet_match before = sample();
  // A missing flag is reported before the key is looked at; an unknown key is reported only when
  // all three words are there.
  EXPECT_EQ(set(m, {"src-addr", "10.2.3.4"}), "-25");
  EXPECT_EQ(set(m, {"mtu", "1500", "1"}), "-10");
  EXPECT_EQ(set(m, {}), "-25");
  EXPECT_EQ(m.bits, before.bits);
  EXPECT_EQ(m.source, before.source);
  EXPECT_EQ(m.source_prefix, before.source_prefix);
}

// The two parsers treat their buffer differently: the address text comes back whole, the port text
// comes back cut at its separator. Both need a writable array.
TEST(match_texts, the_parsers_give_their_text_back_as_they_promise) {
  char text[] = "10.1.2.3/24";
  zlb::tcpip::address a;
  // A starting value that the text does not contain, so that 24 can only come from the parse.
  int prefix = 7;
  parse_ip_mask(text, a, prefix);
  EXPECT_STREQ(text, "10.1.2.3/24");
  EXPECT_EQ(a.get_address_str(), "10.1.2.0");
  EXPECT_EQ(prefix, 24);

  // Never a name: what is no dotted address is refused, and the address and
  // prefix stay as they were (never 0.0.0.0, which would match every
  // packet); so is a dotted mask that does not parse.
  char name[] = "gateway.example/24";
  EXPECT_FALSE(parse_ip_mask(name, a, prefix));
  EXPECT_STREQ(name, "gateway.example/24");
  EXPECT_EQ(a.get_address_str(), "10.1.2.0");
  EXPECT_EQ(prefix, 24);
  char bad_mask[] = "10.9.9.9/255.255.x.0";
  EXPECT_FALSE(parse_ip_mask(bad_mask, a, prefix));
  EXPECT_EQ(a.get_address_str(), "10.1.2.0");
  EXPECT_EQ(prefix, 24);
  // An empty text is accepted, unlike a malformed one: the result is an address that is not valid,
  // and no slash means prefix -1.
  char empty[] = "";
  EXPECT_TRUE(parse_ip_mask(empty, a, prefix));
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(prefix, -1);

  char ports[] = "100:200";
  int low = 0, high = 0;
  parse_port_range(ports, low, high);
  EXPECT_EQ(low, 100);
  EXPECT_EQ(high, 200);
  EXPECT_STREQ(ports, "100");

  // 24 bytes is the least the formatter may be given, as it passes that size to snprintf itself.
  char out[24];
  format_port_range(out, -1, -1);
  EXPECT_STREQ(out, "-1");
  format_port_range(out, 5, 6);
  EXPECT_STREQ(out, "5-6");
}

}  // namespace
}  // namespace zt::qnv::web
