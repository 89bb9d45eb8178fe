// Elements: record bytes and checksum, the set/load/unload rules and states.
#include "zlb/configs/element.h"

#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/crc-bits16.h"
#include "zlb/configs/kept-settings.h"
#include "zlb/configs/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zlb::configs::agent;
using zlb::configs::element;
namespace rec = zlb::configs::record;
using namespace zlb::configs;

// A record as bytes, built by the test itself.
std::string make_record(const std::string& key, const std::string& checksum, const std::string& value) {
  // The zero fill ends and pads each field. Key bytes start at 0, the checksum takes 34 to 37 and
  // the value starts at 39, so an empty checksum argument leaves four zero bytes there.
  std::string r(rec::size, '\0');
  r.replace(0, key.size(), key);
  r[33] = ' ';
  r.replace(34, checksum.size(), checksum);
  r[38] = ' ';
  r.replace(39, value.size(), value);
  return r;
}

// Bit-by-bit CRC-16/MCRF4XX, independent of the table.
std::uint16_t slow_crc(const std::string& data) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    // The polynomial is reflected, so bits leave at the low end: shift right, and fold in 0x8408
    // when the bit shifted out was 1.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  return crc;
}

// Members are built in order, so root exists before the store. The store also outlives elements
// that a test body makes as locals, which need it when they leave.
class element_test : public ::testing::Test {
 protected:
  zt::platform::testing::temp_root root;
  agent store{"/etc/config/qnv", 3, 5000, false, false, true};
};

TEST(record_checksum, IsCrc16Mcrf4xx) {
  const auto& crc = zlb::crc::record_crc();
  // 0x6F91 is the published check value of CRC-16/MCRF4XX for these nine digits.
  EXPECT_EQ(0x6F91, crc.calc(crc.initial(), "123456789", 9));
  // The checksum runs over the key's bytes and then the value's, without blanks or padding; 14 and
  // 5 are the two text lengths.
  EXPECT_EQ(0xdfa8, rec::checksum("config-control", 14, "ver=1", 5));
  std::string long_text(500, 'x');
  // Steps of 7 go through all 256 byte values, so bytes above 0x7F are covered and a sign-extended
  // char would show up as a wrong table index.
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>(i * 7 + 1);
  // Every length, so that each way through the eight-byte steps is taken.
  for (size_t n = 0; n <= long_text.size(); ++n)
    ASSERT_EQ(slow_crc(long_text.substr(0, n)), crc.calc(crc.initial(), long_text.data(), n)) << n;
}

TEST(record_checksum, OnlyWhatTheWriterMakesIsWhole) {
  char good[rec::size];
  rec::format(good, "config-control", rec::checksum("config-control", 14, "ver=1", 5), "ver=1");
  ASSERT_TRUE(rec::intact(good));
  char empty[rec::size];
  rec::format(empty, "k", rec::checksum("k", 1, "", 0), "");
  EXPECT_TRUE(rec::intact(empty));
  struct {
    // Each row changes one byte of a good record. The key ends at 13 and the value at 43, so
    // positions 20 and 200 fall in padding that the checksum does not cover; intact has to look at
    // those bytes itself.
    const char* change;
    int at;
    char to;
  } cases[] = {
      {"a byte in the key's padding", 20, 'x'},
      {"the blank after the key", 33, 'x'},
      {"an upper-case checksum digit", 35, 'F'},  // "dfa8"
      {"a checksum digit", 37, '0'},
      {"the blank after the checksum", 38, '\0'},
      {"a value character", 40, 'X'},
      {"a byte in the value's padding", 200, 'x'},
      {"the last byte", 235, 'x'},
  };
  for (const auto& c : cases) {
    char bad[rec::size];
    std::memcpy(bad, good, sizeof bad);
    bad[c.at] = c.to;
    EXPECT_FALSE(rec::intact(bad)) << c.change;
  }
  char endless[rec::size];
  std::memcpy(endless, good, sizeof endless);
  // Bytes 14 to 32 are the rest of the key field (14 + 19 = 33), so a search for the key's end
  // must stop at the field's edge.
  std::memset(endless + 14, 'x', 19);  // no zero in the key field
  EXPECT_FALSE(rec::intact(endless));
}

TEST_F(element_test, UnloadBuildsTheExactRecordOfTheStoredValue) {
  element e(store, "config-control", "");
  e.set("ver=1");
  e.commit();
  e.set("ver=2");  // not committed: the record still holds ver=1
  // The eight spare bytes hold a pattern that shows a write past the record.
  char out[rec::size + 8];
  std::memset(out, 0x55, sizeof out);
  ASSERT_TRUE(e.unload(out, rec::size));
  EXPECT_EQ(make_record("config-control", "dfa8", "ver=1"), std::string(out, rec::size));
  EXPECT_EQ(0x55, static_cast<unsigned char>(out[rec::size]));  // nothing past the record
  // unload clears the modified mark although ver=2 is not in the record, and the state stays valid
  // from the last set. A caller that wants the current value written must commit first.
  EXPECT_FALSE(e.modified());
  EXPECT_EQ(valid, e.state());
  // One byte too few is refused; unload needs room for a whole record.
  EXPECT_FALSE(e.unload(out, rec::size - 1));
}

TEST_F(element_test, LongKeysAndValuesAreCutAndFitTheRecord) {
  std::string key(40, 'k');
  std::string value(300, 'v');
  element e(store, key.c_str(), value.c_str());
  EXPECT_EQ(std::string(32, 'k'), e.key());
  EXPECT_EQ(std::string(196, 'v'), e.peek());
  e.commit();
  char out[rec::size];
  e.unload(out, rec::size);
  EXPECT_EQ(std::string(32, 'k'), std::string(out, 32));
  EXPECT_EQ('\0', out[32]);
  EXPECT_EQ(' ', out[33]);
  EXPECT_EQ(std::string(196, 'v'), std::string(out + 39, 196));
  EXPECT_EQ('\0', out[235]);
  // The checksum covers the cut texts, 32 and 196 characters, not the 40 and 300 that were passed
  // in; otherwise the saved record would not check on loading.
  EXPECT_EQ(slow_crc(std::string(32, 'k') + std::string(196, 'v')), e.get_checksum());

  element f(store, "f", "");
  // Cutting is not a failure: set still returns true for 197 characters and keeps the first 196.
  EXPECT_TRUE(f.set(std::string(197, 'z')));
  EXPECT_EQ(std::string(196, 'z'), f.peek());
  // The formatted text would be 150 + 1 + 150 = 301 characters and is cut to the same 196.
  EXPECT_TRUE(f.formatted_set("%s-%s", std::string(150, 'a').c_str(), std::string(150, 'b').c_str()));
  EXPECT_EQ(196u, std::strlen(f.peek()));
  f.set_key(std::string(50, 'r').c_str());
  EXPECT_EQ(std::string(32, 'r'), f.key());
  // The rename also moves the element in the store's key order, so a look-up by the cut name finds
  // it.
  EXPECT_EQ(&f, store.get(std::string(32, 'r')));
}

// An element that counts validator calls, refuses "bad" and records state changes.
class watched : public element {
 public:
  using element::element;
  // Virtual calls made while the base constructor runs do not reach this class, so neither the
  // count nor the list includes anything from construction.
  int validations = 0;
  std::vector<std::pair<element_state, element_state>> changes;
  bool validator(const char* text) override {
    ++validations;
    return std::strcmp(text, "bad") != 0;
  }
  element_state transition(element_state o, element_state n) override {
    changes.emplace_back(o, n);
    // The proposed state goes back unchanged, so recording does not alter the rules under test.
    return n;
  }
};

struct set_case {
  const char* name;
  const char* stored;  // committed first
  const char* deflt;
  const char* text;
  bool result;
  const char* value;
  element_state state;
  bool modified;
  int validations;
};

TEST_F(element_test, SetFollowsItsRules) {
  const set_case cases[] = {
      // The current value again: no validator call, nothing changes.
      {"same", "abc", "", "abc", true, "abc", committed, false, 0},
      // Back to the stored value, even when it is also the default.
      {"stored", "abc", "abc", "abc", true, "abc", committed, false, 0},
      {"new", "abc", "def", "xyz", true, "xyz", valid, true, 1},
      {"default", "abc", "def", "def", true, "def", defaulted, true, 1},
      {"refused", "abc", "", "bad", false, "abc", committed, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round can use the key "w" again because the previous element left the store at the end
    // of its scope; while it was there, the store would refuse a second one.
    watched e(store, "w", c.deflt);
    e.set(c.stored);
    e.commit();
    // The set that prepared the stored value may have called the validator, so counting starts
    // afresh here.
    e.validations = 0;
    EXPECT_EQ(c.result, e.set(c.text));
    EXPECT_STREQ(c.value, e.peek());
    EXPECT_EQ(c.state, e.state());
    EXPECT_EQ(c.modified, e.modified());
    EXPECT_EQ(c.validations, e.validations);
  }
  // "abc" stored, then changed and set back to "abc": valid, not modified.
  watched e(store, "w2", "abc");
  e.set("abc");
  e.commit();
  e.set("zzz");
  e.set("abc");
  // The default is "abc" too, yet the state is valid and not defaulted: the comparison with the
  // stored value comes before the one with the default.
  EXPECT_EQ(valid, e.state());
  EXPECT_FALSE(e.modified());
}

TEST_F(element_test, NewElementsTakeTheirDefault) {
  element empty(store, "empty", "");
  EXPECT_EQ(undefined, empty.state());
  EXPECT_FALSE(empty.modified());
  element with(store, "with", "a=1");
  EXPECT_EQ(defaulted, with.state());
  // Nothing is stored yet, so a default with text already differs from the stored value and counts
  // as a change to save.
  EXPECT_TRUE(with.modified());
  EXPECT_STREQ("a=1", with.peek());
  EXPECT_EQ(0, with.version());
  element detached;
  // An element outside any store answers -1, which keeps it apart from the 0 of one whose store
  // has no version yet.
  EXPECT_EQ(-1, detached.version());
}

TEST_F(element_test, TransitionSeesEveryChangeOfState) {
  watched e(store, "w", "");
  e.set("x");       // undefined -> valid (modified)
  e.commit();       // -> committed
  e.set("x");       // unchanged: no call
  e.set("y");       // -> valid
  e.undo();         // -> updated
  using P = std::pair<element_state, element_state>;
  std::vector<P> want = {P(undefined, valid), P(valid, committed), P(committed, valid), P(valid, updated)};
  EXPECT_EQ(want, e.changes);
}

TEST_F(element_test, LoadAcceptsOnlyItsOwnWholeRecords) {
  watched e(store, "config-control", "ver=0");
  std::string good = make_record("config-control", "dfa8", "ver=1");

  // Checking only: nothing changes.
  e.commit();
  // The arguments after the record are keep_stored and check_only. With check_only the answer is
  // still true for a good record, but value, stored value and state stay as they were.
  EXPECT_TRUE(e.load(good.data(), false, true));
  EXPECT_STREQ("ver=0", e.peek());
  EXPECT_EQ(committed, e.state());

  EXPECT_TRUE(e.load(good.data(), false, false));
  EXPECT_STREQ("ver=1", e.peek());
  EXPECT_STREQ("ver=1", e.stored());
  EXPECT_EQ(valid, e.state());
  EXPECT_FALSE(e.modified());

  struct refused {
    const char* name;
    std::string record;
    element_state state;
  } cases[] = {
      {"other key", make_record("config-controls", "dfa8", "ver=1"), valid},
      {"one character changed", make_record("config-control", "dfa8", "ver=2"), corrupt},
      {"checksum changed", make_record("config-control", "dfa9", "ver=1"), corrupt},
      {"empty checksum", make_record("config-control", "", "ver=1"), corrupt},
      {"refused by the validator", make_record("config-control", "", "bad"), corrupt},
  };
  // The validator case needs its real checksum.
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", rec::checksum("config-control", 14, "bad", 3));
  // With a matching checksum the record gets as far as the validator, so the refusal is the
  // validator's and not the checksum's.
  cases[4].record = make_record("config-control", buf, "bad");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good load before each case gives a known value and state, so a corrupt state comes from
    // the case's own record. A record with another key is simply not this element's and leaves the
    // state valid.
    e.load(good.data(), false, false);
    EXPECT_FALSE(e.load(c.record.data(), false, false));
    EXPECT_EQ(c.state, e.state());
    EXPECT_STREQ("ver=1", e.peek());
    EXPECT_STREQ("ver=1", e.stored());
    EXPECT_FALSE(e.modified());
  }

  // keep_stored (imports): the stored value stays, the element is modified.
  std::snprintf(buf, sizeof buf, "%04x", rec::checksum("config-control", 14, "ver=7", 5));
  std::string seven = make_record("config-control", buf, "ver=7");
  EXPECT_TRUE(e.load(seven.data(), true, false));
  EXPECT_STREQ("ver=7", e.peek());
  EXPECT_STREQ("ver=1", e.stored());
  EXPECT_TRUE(e.modified());
  EXPECT_EQ(updated, e.state());
}

TEST_F(element_test, LoadNeverReadsPastTheRecord) {
  // Fields without their terminating zeros, in a buffer of exactly one record
  // (the sanitizer build catches any read beyond it).
  std::vector<char> bytes(rec::size, 'k');
  element e(store, std::string(32, 'k').c_str(), "");
  EXPECT_FALSE(e.load(bytes.data(), false, false));  // key field not terminated
  // A key field without an end names no element, so the record is passed over and the state does
  // not become corrupt.
  EXPECT_EQ(undefined, e.state());

  std::string value(196, 'v');
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", rec::checksum(std::string(32, 'k').c_str(), 32, value.data(), 196));
  std::string r = make_record(std::string(32, 'k'), buf, value);
  // The value fills bytes 39 to 234, and 235 is where its zero would stand. load must stop after
  // 196 characters by count, not by looking for the zero.
  r[235] = 'X';  // the value field runs to the end of the record
  std::memcpy(bytes.data(), r.data(), rec::size);
  EXPECT_TRUE(e.load(bytes.data(), false, false));
  EXPECT_EQ(value, e.peek());
}

TEST_F(element_test, UndoAndUpdate) {
  element e(store, "e", "");
  e.set("stored");
  e.commit();
  e.set("changed");
  e.undo();
  EXPECT_STREQ("stored", e.peek());
  EXPECT_EQ(updated, e.state());
  EXPECT_FALSE(e.modified());

  EXPECT_EQ(3, e.update("XYZ", 2, 10));  // writes 3, clears up to position 10
  // XYZ replaces "ore" in "stored", and the clearing removes the "d" behind it; without that the
  // value would read "stXYZd".
  EXPECT_STREQ("stXYZ", e.peek());
  EXPECT_TRUE(e.modified());
  EXPECT_EQ(0, e.update("abc", 197, 3));
  // From 194 there is room for two characters before the limit of 196, so "ab" is written. The
  // text itself still ends at position 5, which is why the bytes are checked by index.
  EXPECT_EQ(2, e.update("abcdef", 194, 10));  // never past the value field
  EXPECT_EQ('a', e.peek()[194]);
  EXPECT_EQ('b', e.peek()[195]);
  EXPECT_EQ('\0', e.peek()[196]);
}

// A saved element under a new name is not in any copy yet.
TEST_F(element_test, ARenamedElementIsModifiedUntilItIsSaved) {
  element e(store, "list-2", "");
  e.set("kept");
  e.commit();
  e.set_key("list-2");
  EXPECT_FALSE(e.modified()) << "the same name";
  e.set_key("list-1");
  // The value has not changed, but a record under the old name cannot be loaded by the new one, so
  // the rename alone has to cause a save.
  EXPECT_TRUE(e.modified());
  EXPECT_STREQ("kept", e.peek());
  e.commit();
  EXPECT_FALSE(e.modified());
}

TEST_F(element_test, ShowPrintsStateLetterAndMark) {
  element e(store, "dns-conf", "h=unit");
  std::ostringstream out;
  e.show(true, out);
  std::string key_col = std::string(33 - 8, ' ') + "dns-conf";
  // Key, "data" and "default" are set flush right in 33 columns (25 + 8, 29 + 4, 26 + 7), and the
  // values line up behind them. The data line is empty because nothing has been committed.
  EXPECT_EQ(key_col + " [d*] h=unit\n" + std::string(29, ' ') + "data      \n" + std::string(26, ' ') +
                "default      h=unit\n",
            out.str());
  e.commit();
  out.str("");
  e.show(false, out);
  EXPECT_EQ(key_col + " [c ] h=unit\n", out.str());
  // The enum has a fixed underlying type, so a number without a name, such as 9, is a legal value
  // and state_letter must cope with it.
  EXPECT_EQ('?', state_letter(static_cast<element_state>(9)));
  EXPECT_EQ(std::string("udvCuc"), std::string({state_letter(undefined), state_letter(defaulted), state_letter(valid),
                                                state_letter(corrupt), state_letter(updated), state_letter(committed)}));
}

}  // namespace

namespace {

// A part of the unit that holds a value in memory and writes it into its
// element; what a page changed is put back from the element.
TEST_F(element_test, kept_settings_put_back_the_values_written_when_kept) {
  element held(store, "kept-a", "a=1"), other(store, "kept-b", "b=1");
  std::string running = "a=2", read_back;
  bool lists_held = false;
  // The first function runs at once, to bring the elements up to date before their values are
  // noted; the second runs at put-back. Both capture locals by reference, so put_back must be
  // called while those still exist.
  auto put_back = keep_settings(
      store,
      [&] {
        lists_held = entries_held::now();
        held.set(running);
      },
      [&] { read_back = held.peek(); });
  EXPECT_TRUE(lists_held) << "the counted lists keep their entries while kept";
  EXPECT_FALSE(entries_held::now());
  EXPECT_STREQ(held.peek(), "a=2") << "the running value written";

  held.set("a=3");
  other.set("b=3");
  auto later = std::make_unique<element>(store, "kept-c", "c=1");
  later->set("c=3");
  put_back();
  EXPECT_STREQ(held.peek(), "a=2");
  // This part never writes kept-b, yet it goes back too: the values kept are those of the store's
  // elements, not just the ones the first function sets.
  EXPECT_STREQ(other.peek(), "b=1");
  // Reading "a=2" and not "a=3" shows the order: elements are restored first, then the second
  // function runs.
  EXPECT_EQ(read_back, "a=2") << "the part reads what was put back";
  EXPECT_STREQ(later->peek(), "c=3") << "an element made after is not one kept";

  // An element gone since is skipped.
  auto gone = std::make_unique<element>(store, "kept-d", "d=1");
  auto again = keep_settings(store, [] {}, [] {});
  // The element is destroyed between keeping and putting back, so put-back must not rely on a
  // pointer taken earlier.
  gone.reset();
  again();
  EXPECT_STREQ(held.peek(), "a=2");
}

}  // namespace
