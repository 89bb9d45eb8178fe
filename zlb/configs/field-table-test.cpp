// A record read through its field table and written back; the value kinds'
// readers on the texts a stored record or a hand-edited file may hold.
#include "zlb/configs/field-table.h"

#include "zlb/configs/store-test-support.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using namespace zlb::configs;
using namespace zlb::configs::testing;

class field_table_test : public ::testing::Test {
 protected:
  zt::platform::testing::temp_root root;
  agent store{base, 3, 5000, true, false, true};
  element e{store, "a-record", ""};

  // The members of one record.
  int mode = 7;
  unsigned limit = 0;
  bool on = false;
  std::atomic<bool> shared_on{false};
  std::string label = "kept";
  zlb::tcpip::address gateway;
  zlb::tcpip::address listen{0UL, 23};
  unsigned short remote_port = 0;
  zlb::tcpip::FQDNAddress peer;
  int doubled = 0;

  field_table fields() {
    return {number('m', mode),
            count('b', limit),
            flag('e', on),
            flag('s', shared_on),
            text('l', label),
            address('g', gateway),
            local_address('a', listen),
            port('p', listen),
            port('r', remote_port),
            host('h', peer),
            other(
                'x', [this](const char* v) { doubled = 2 * read_number(v); },
                [this] { return std::to_string(doubled / 2); })};
  }
};

TEST_F(field_table_test, ARecordReadsIntoItsMembersAndWritesBackTheSameText) {
  const char* record = "m=-3;b=4000000000;e=2;s=1;l=a b;g=10.1.2.3;a=127.0.0.1:2000;p=2001;r=99999;h= unit.example ;x=21";
  ASSERT_TRUE(e.set(record));
  read_fields(e, fields());
  EXPECT_EQ(mode, -3);
  EXPECT_EQ(limit, static_cast<unsigned>(INT_MAX));
  EXPECT_TRUE(on);
  EXPECT_TRUE(shared_on.load());
  EXPECT_EQ(label, "a b");
  EXPECT_EQ(gateway.get_address_str(), "10.1.2.3");
  EXPECT_EQ(listen.get_address_str(), "127.0.0.1");
  EXPECT_EQ(listen.get_host_port(), 2001);
  EXPECT_EQ(remote_port, 65535);  // held to a port
  EXPECT_EQ(peer.host, "unit.example");
  EXPECT_EQ(doubled, 42);
  EXPECT_STREQ(e.peek(), record) << "the walk puts the separators back";

  write_fields(e, fields());
  EXPECT_STREQ(e.peek(), "m=-3;b=2147483647;e=1;s=1;l=a b;g=10.1.2.3;a=127.0.0.1;p=2001;r=65535;h=unit.example;x=21");
  // Written and read again, the members stay as they are.
  read_fields(e, fields());
  EXPECT_EQ(fields_text(fields()), e.peek());
}

TEST_F(field_table_test, MissingUnknownAndRepeatedLettersAndTheLastKey) {
  // A letter the record lacks leaves its member; one no row names is passed
  // over; a repeated one ends with its last value.
  ASSERT_TRUE(e.set("q=5;m=1;m=2;z"));
  read_fields(e, fields());
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(label, "kept");

  // The last key runs to the end, separators and all.
  ASSERT_TRUE(e.set("e=1;l=x=1;y=2"));
  read_fields(e, fields(), 'l');
  EXPECT_EQ(label, "x=1;y=2");
  EXPECT_TRUE(on);

  // A text that is no address leaves the address not valid.
  gateway.set_address("192.168.0.1");
  ASSERT_TRUE(e.set("g=gateway.example"));
  read_fields(e, fields());
  EXPECT_FALSE(gateway.is_valid());
}

TEST_F(field_table_test, ASharedUnsignedNumberHoldsItsThirtyTwoBits) {
  // A member other threads read, filled from unsigned text as a plain one
  // is: a sign wraps, a number beyond 32 bits keeps its low bits, and it is
  // written as an int.
  std::atomic<unsigned> shared{7};
  field_table table{unsigned_number('u', shared)};
  struct unsigned_case {
    const char* record;
    unsigned u;
    const char* written;
  } cases[] = {
      {"u=-1", 0xFFFFFFFFu, "u=-1"},
      {"u= 4294967301", 5, "u=5"},
      {"u=4000000000", 4000000000u, "u=-294967296"},
      {"u=x", 0, "u=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_TRUE(e.set(c.record));
    read_fields(e, table);
    EXPECT_EQ(shared.load(), c.u);
    EXPECT_EQ(fields_text(table), c.written);
  }
}

TEST_F(field_table_test, ASharedUnsignedFlagAndTheWholeTextOfARecordTooLongToKeep) {
  // An unsigned flag takes its number as an int: 2^32 is off, -1 on.
  std::atomic<bool> shared{true};
  const field_table flags{unsigned_flag('u', shared)};
  for (auto [text, expected] : {std::pair{"u=4294967296", false}, {"u=-1", true}, {"u=", false}, {"u= 3", true}}) {
    ASSERT_TRUE(e.set(text));
    read_fields(e, flags);
    EXPECT_EQ(shared.load(), expected) << text;
    EXPECT_EQ(fields_text(flags), expected ? "u=1" : "u=0");
  }
  // The whole text goes past what a record holds; the kept one is cut.
  label = std::string(element::max_value, 'x');
  const field_table long_one{text('l', label, {0, 80})};
  EXPECT_EQ(whole_fields_text(long_one).size(), element::max_value + 2u);
  EXPECT_EQ(fields_text(long_one), whole_fields_text(long_one).substr(0, element::max_value));
  EXPECT_FALSE(long_one[0].range.holds(static_cast<long>(label.size())));
  EXPECT_TRUE(long_one[0].range.holds(80));
}

TEST(field_values, TheNumberReadersOnEveryShapeOfText) {
  struct number_case {
    const char* text;
    int number, count, signed_count;
  };
  const number_case cases[] = {
      {"", 0, 0, 0},
      {"12", 12, 12, 12},
      {"  12x", 12, 12, 12},
      {"-5", -5, 0, -5},
      {"+5", 5, 0, 5},
      {"x5", 0, 0, 0},
      {"99999999999", INT_MAX, INT_MAX, INT_MAX},
      {"-99999999999", INT_MIN, 0, INT_MIN},
      {"-2147483648", INT_MIN, 0, INT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_number(c.text), c.number);
    EXPECT_EQ(read_count(c.text), c.count);
    EXPECT_EQ(read_signed_count(c.text), c.signed_count);
  }
  EXPECT_EQ(read_number(nullptr), 0);
  EXPECT_EQ(read_count(nullptr), 0);
}

TEST(field_values, TheWrappedAndWholeReadersOnEveryShapeOfText) {
  // A whole number: nothing read (-1 below) unless the whole text is one
  // the member can hold.
  struct number_case {
    const char* text;
    int wrapped;
    long long whole, whole_unsigned;
  };
  const number_case cases[] = {
      {"", 0, -1, -1},
      {"12", 12, 12, 12},
      {"  12", 12, 12, 12},
      {"12x", 12, -1, -1},
      {"12 ", 12, -1, -1},
      {"+5", 5, 5, 5},
      {"-5", -5, -5, -1},
      {"-0", 0, 0, 0},
      {"x5", 0, -1, -1},
      {"2147483648", INT_MIN, -1, 2147483648LL},
      {"4294967295", -1, -1, 4294967295LL},
      {"4294967296", 0, -1, -1},
      {"4294967297", 1, -1, -1},
      {"-2147483648", INT_MIN, INT_MIN, -1},
      {"99999999999999999999", -1, -1, -1},
      {"-99999999999999999999", 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_wrapped_number(c.text), c.wrapped);
    int i = 0;
    unsigned u = 0;
    bool got = read_whole_number(c.text, i);
    EXPECT_EQ(got ? i : -1LL, c.whole);
    got = read_whole_number(c.text, u);
    EXPECT_EQ(got ? u : -1LL, c.whole_unsigned);
  }
  int i = 7;
  EXPECT_FALSE(read_whole_number(nullptr, i));
  EXPECT_EQ(i, 7);
}

TEST_F(field_table_test, WrappedAndWholeFieldsAndTheRowOfOtherLetters) {
  int wrapped = 0;
  bool wrapped_on = false;
  int whole = 3;
  unsigned whole_unsigned = 4;
  std::atomic<int> whole_shared{5};
  bool whole_on = true;
  std::atomic<unsigned> period{0};
  std::atomic<bool> shared_unsigned_on{false};
  std::string others;
  auto table = [&] {
    return field_table{wrapped_number('w', wrapped),
                       wrapped_flag('f', wrapped_on),
                       whole_number('i', whole),
                       whole_number('u', whole_unsigned),
                       whole_number('s', whole_shared),
                       whole_flag('o', whole_on),
                       unsigned_number('p', period),
                       unsigned_flag('d', shared_unsigned_on),
                       other_letters([&](const char* v) { others += std::string(v) + ","; })};
  };
  ASSERT_TRUE(e.set("w=4294967297;f=4294967296;i=-9;u=4294967295;s= 6;o=0;p=-1;d=-1;z=q;Y="));
  read_fields(e, table());
  EXPECT_EQ(wrapped, 1);
  EXPECT_FALSE(wrapped_on) << "wraps to 0";
  EXPECT_EQ(whole, -9);
  EXPECT_EQ(whole_unsigned, 4294967295u);
  EXPECT_EQ(whole_shared.load(), 6);
  EXPECT_FALSE(whole_on);
  EXPECT_EQ(period.load(), 4294967295u);
  EXPECT_TRUE(shared_unsigned_on.load());
  EXPECT_EQ(others, "q,,");
  // An unsigned beyond an int is written as the int it wraps to; the row of
  // other letters writes nothing.
  EXPECT_EQ(fields_text(table()), "w=1;f=0;i=-9;u=-1;s=6;o=0;p=-1;d=1");

  // A field of its own may carry the range a page checks.
  const field ranged = other('q', field_range{1, 3}, [](const char*) {}, [] { return std::string("2"); });
  EXPECT_TRUE(ranged.range.holds(3));
  EXPECT_FALSE(ranged.range.holds(4));

  // What is no whole number leaves the members as they were.
  ASSERT_TRUE(e.set("i=1x;u=-1;s=;o=2147483648"));
  read_fields(e, table());
  EXPECT_EQ(whole, -9);
  EXPECT_EQ(whole_unsigned, 4294967295u);
  EXPECT_EQ(whole_shared.load(), 6);
  EXPECT_FALSE(whole_on);
}

// The whole kinds take a value only when the whole text is one; anything
// else keeps the member as it was.
TEST_F(field_table_test, TheWholeKindsTakeOnlyWholeValues) {
  struct whole_case {
    const char* text;
    bool taken;
    int number;
  };
  const whole_case cases[] = {
      {"12", true, 12},
      {" -5", true, -5},
      {"+7", true, 7},
      {"0", true, 0},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"12x", false, 0},
      {"12 ", false, 0},
      {"-", false, 0},
      {"0x10", false, 0},
      {"x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int n = 99;
    bool b = true;
    ASSERT_TRUE(e.set(std::string("n=") + c.text + ";b=" + c.text));
    read_fields(e, {whole_number('n', n), whole_flag('b', b)});
    EXPECT_EQ(n, c.taken ? c.number : 99);
    EXPECT_EQ(b, c.taken ? c.number != 0 : true);
  }

  int n = 0;
  bool b = false;
  zlb::tcpip::address a("10.0.0.1");
  const field_table table = {whole_number('n', n), whole_flag('b', b), whole_address('a', a)};
  const struct {
    const char* text;
    const char* address;
  } addresses[] = {{"10.0.0.2", "10.0.0.2"}, {" 10.0.0.3", "10.0.0.2"}, {"10.0.0.3 ", "10.0.0.2"},
                   {"host.example", "10.0.0.2"}, {"", "10.0.0.2"}, {"10.0.0", "10.0.0.2"}};
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(e.set(std::string("a=") + c.text));
    read_fields(e, table);
    EXPECT_TRUE(a.is_valid());
    EXPECT_EQ(a.get_address_str(), c.address);
  }
  n = -3;
  b = true;
  EXPECT_EQ(fields_text(table), "n=-3;b=1;a=10.0.0.2");
}

TEST_F(field_table_test, ATerminatedTextEndsEveryItemAndIsCutLikeAnyRecord) {
  EXPECT_EQ(terminated_fields_text({}), "");
  on = true;
  EXPECT_EQ(terminated_fields_text({flag('e', on)}), "e=1;");
  EXPECT_EQ(terminated_fields_text({number('m', mode), flag('e', on)}), "m=7;e=1;");
  // A row read and never written is left out.
  EXPECT_EQ(terminated_fields_text({other('x', [](const char*) {}, nullptr), number('m', mode)}), "m=7;");
  label = std::string(300, 'l');
  const std::string written = terminated_fields_text({text('l', label), number('m', mode)});
  EXPECT_EQ(written, "l=" + std::string(element::max_value - 2, 'l'));
}

TEST(field_values, ALocalAddressTakesItsPortOnlyWhenOneIsGivenAndInRange) {
  zlb::tcpip::address a(0UL, 4000);
  read_local_address(" 10.0.0.1 ", a);
  EXPECT_EQ(a.get_address_str(), "10.0.0.1");
  EXPECT_EQ(a.get_host_port(), 4000);
  read_local_address("10.0.0.2:70000", a);
  EXPECT_EQ(a.get_address_str(), "10.0.0.2");
  EXPECT_EQ(a.get_host_port(), 4000);
  read_local_address(":80", a);
  EXPECT_EQ(a.get_host_address(), 0UL);
  EXPECT_EQ(a.get_host_port(), 80);
  // A name not in the cache is never looked up: the any-address.
  read_local_address("unit.invalid", a);
  EXPECT_EQ(a.get_host_address(), 0UL);
}

}  // namespace
