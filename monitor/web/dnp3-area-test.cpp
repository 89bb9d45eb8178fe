// The "dnp3" area's handlers on a unit's endpoint (the write rights of
// "qnvSet" are the dispatch's, tested with it): every key of both
// directions, the master keys, the codes of unknown keys and bad indexes,
// short calls and refused values.
#include <string>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/web/web-service.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::testing {
namespace {

// The fixture reads a unit's configuration once and then calls the two static handlers directly on
// that unit's endpoint, passing the words a request would carry. Settings therefore live as long
// as one test: a row in a table sees what the rows before it left behind, and the order of the
// rows is part of the test.
class web_dnp3_test : public unit_fixture {
 protected:
  web_dnp3_test() : units(std::make_unique<service>("/web")) { units->read_config(); }
  std::string get(std::vector<const char*> words) {
    // A fresh request for each call keeps an earlier answer from being mistaken for this one's.
    // The handler must return true even when it refuses, because the refusal is in the result
    // text.
    web::testing::answer_request r;
    EXPECT_TRUE(web::service::dnp3_get_handler(units->get_arena().dnp3, r.request(), static_cast<int>(words.size()),
                                               words.data()));
    return r.result();
  }
  std::string set(std::vector<const char*> words) {
    web::testing::answer_request r;
    EXPECT_TRUE(web::service::dnp3_set_handler(units->get_arena().dnp3, r.request(), static_cast<int>(words.size()),
                                               words.data()));
    return r.result();
  }
  // Joins the words of a call, so that a failed row of a table can be told from the others in the
  // message.
  std::string text(std::vector<const char*> const& words) {
    std::string t;
    for (auto* w : words) t += std::string(w) + " ";
    return t;
  }

  std::unique_ptr<service> units;
};

TEST_F(web_dnp3_test, settings_read_back_as_they_were_set_and_refused_values_change_nothing) {
  // Each row sets, then reads. A refused row reads back the value from before it: keepalive stays
  // 60 after "0" is refused. No earlier row sets confirm-timeout, so its 30 is what the unit
  // started with. The address row shows the cut to 16 bits: 65546 - 65536 = 10. Flags come back as
  // 1 for any nonzero number, here 5.
  struct {
    std::vector<const char*> set;
    std::string answer;
    std::vector<const char*> get;
    std::string value;
  } const cases[] = {
      {{"dnp3", "mode", "2"}, "0", {"dnp3", "mode"}, "2"},
      {{"dnp3", "mode", "4"}, "-20", {"dnp3", "mode"}, "2"},
      {{"dnp3", "address", "65546"}, "0", {"dnp3", "address"}, "10"},
      {{"dnp3", "def-master", "1024"}, "0", {"dnp3", "def-master"}, "1024"},
      {{"dnp3", "keepalive", "60"}, "0", {"dnp3", "keepalive"}, "60"},
      {{"dnp3", "keepalive", "0"}, "-20", {"dnp3", "keepalive"}, "60"},
      {{"dnp3", "confirm-timeout", "0"}, "-20", {"dnp3", "confirm-timeout"}, "30"},
      {{"dnp3", "confirm-resends", "0"}, "0", {"dnp3", "confirm-resends"}, "0"},
      {{"dnp3", "listen-port", "20001"}, "0", {"dnp3", "listen-port"}, "20001"},
      {{"dnp3", "listen-port", "0"}, "-20", {"dnp3", "listen-port"}, "20001"},
      {{"dnp3", "use-loopback", "5"}, "0", {"dnp3", "use-loopback"}, "1"},
      {{"dnp3", "limit-master", "1"}, "0", {"dnp3", "limit-master"}, "1"},
      {{"dnp3", "unsol-default", "1"}, "0", {"dnp3", "unsol-default"}, "1"},
      {{"dnp3", "use-local-time", "0"}, "0", {"dnp3", "use-local-time"}, "0"},
      // Too short: nothing read, nothing changed.
      {{"dnp3", "mode"}, "-122", {"dnp3", "mode"}, "2"},
      {{"dnp3"}, "-122", {"dnp3", "has"}, "1"},
      // The unknown-key codes differ between the directions.
      {{"dnp3", "nosuch", "1"}, "-20", {"dnp3", "nosuch"}, "-15"},
  };
  for (auto const& c : cases) {
    // The answer and the stored value are checked apart: a handler could answer "-20" and still
    // have written the field.
    EXPECT_EQ(set(c.set), c.answer) << text(c.set);
    EXPECT_EQ(get(c.get), c.value) << text(c.get);
  }
}

// Each checked setting takes both ends of its range and refuses the
// numbers just past them, a sign (read as all ones) and one past 64 bits.
TEST_F(web_dnp3_test, checked_settings_take_their_whole_range_and_nothing_past_it) {
  // A null "below" marks a range that starts at 0. The number just under it is -1, which the loop
  // tries for each key anyway.
  struct {
    const char* key;
    const char* low;
    const char* high;
    const char* below;
    const char* above;
  } const cases[] = {
      {"mode", "0", "3", nullptr, "4"},
      {"keepalive", "1", "86400", "0", "86401"},
      {"confirm-timeout", "1", "86400", "0", "86401"},
      {"confirm-resends", "0", "255", nullptr, "256"},
      {"listen-port", "1", "65535", "0", "65536"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.key);
    // The low end is stored first and read back, so the later read of the high end proves a second
    // change and not a value left from the start.
    EXPECT_EQ(set({"dnp3", c.key, c.low}), "0");
    EXPECT_EQ(get({"dnp3", c.key}), c.low);
    EXPECT_EQ(set({"dnp3", c.key, c.high}), "0");
    EXPECT_EQ(get({"dnp3", c.key}), c.high);
    for (const char* refused : {c.below, c.above, "-1", "18446744073709551616"}) {
      if (refused == nullptr) continue;
      EXPECT_EQ(set({"dnp3", c.key, refused}), "-20") << refused;
    }
    // All the refused numbers came after the high end was stored, so one read here shows that none
    // of them got through.
    EXPECT_EQ(get({"dnp3", c.key}), c.high);
  }
}

TEST_F(web_dnp3_test, masters_are_added_read_and_deleted_by_index) {
  // The rows tell one story. With addresses in masters 0 and 1, two are valid, 4 - 2 = 2 are left
  // and the next free one is 2. Deleting 0 makes 0 the next free again, and filling 0, 2 and 3
  // leaves none, hence -1. Link address 65636 reads back as 65636 - 65536 = 100. Master 1 never
  // got a port, so its port reads as empty text.
  struct {
    bool is_set;
    std::vector<const char*> words;
    std::string answer;
  } const cases[] = {
      {false, {"dnp3", "master", "count"}, "4"},
      {false, {"dnp3", "master", "next-free"}, "0"},
      {false, {"dnp3", "master", "valid-count"}, "0"},
      {true, {"dnp3", "master", "ip-addr", "0", "10.0.0.5"}, "0"},
      {true, {"dnp3", "master", "ip-port", "0", "20001"}, "0"},
      {true, {"dnp3", "master", "dnp-addr", "0", "65636"}, "0"},
      {true, {"dnp3", "master", "unsol", "0", "1"}, "0"},
      {true, {"dnp3", "master", "ip-addr", "1", "10.0.0.6"}, "0"},
      {false, {"dnp3", "master", "valid", "0"}, "1"},
      {false, {"dnp3", "master", "ip-addr", "0"}, "10.0.0.5"},
      {false, {"dnp3", "master", "ip-port", "0"}, "20001"},
      {false, {"dnp3", "master", "ip-port", "1"}, ""},
      {false, {"dnp3", "master", "dnp-addr", "0"}, "100"},
      {false, {"dnp3", "master", "unsol", "0"}, "1"},
      {false, {"dnp3", "master", "valid-count"}, "2"},
      {false, {"dnp3", "master", "space"}, "2"},
      {false, {"dnp3", "master", "next-free"}, "2"},
      {true, {"dnp3", "master", "delete", "0"}, "0"},
      {false, {"dnp3", "master", "valid", "0"}, "0"},
      {false, {"dnp3", "master", "ip-addr", "0"}, ""},
      {false, {"dnp3", "master", "next-free"}, "0"},
      {true, {"dnp3", "master", "ip-addr", "0", "10.0.0.1"}, "0"},
      {true, {"dnp3", "master", "ip-addr", "2", "10.0.0.2"}, "0"},
      {true, {"dnp3", "master", "ip-addr", "3", "10.0.0.3"}, "0"},
      {false, {"dnp3", "master", "next-free"}, "-1"},
      // Indexes outside 0 to 3, unknown master keys, short calls.
      {false, {"dnp3", "master", "valid", "4"}, "-111"},
      {true, {"dnp3", "master", "unsol", "-1", "1"}, "-111"},
      {false, {"dnp3", "master", "nosuch", "0"}, "-20"},
      {true, {"dnp3", "master", "nosuch", "0", "1"}, "-15"},
      {false, {"dnp3", "master", "valid"}, "-122"},
      {false, {"dnp3", "master"}, "-122"},
      {true, {"dnp3", "master", "ip-addr", "0"}, "-122"},
      {false, {"dnp3", "master", "ip-addr", "0"}, "10.0.0.1"},
  };
  // The last row reads master 0 again, to show that the short and refused calls before it left its
  // address alone.
  for (auto const& c : cases) EXPECT_EQ(c.is_set ? set(c.words) : get(c.words), c.answer) << text(c.words);
}

}  // namespace
}  // namespace zt::qnv::testing
