// The modem emulator's, phone book's, framers' and DNP3 gateway's keys on
// records of their own: what each get answers, what each set stores, what
// is refused and leaves the record as it was, short calls, and the phone
// book's export read back as CSV.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/root.h"
#include "platform/testing/temp-root.h"
#include "zlb/web/request-test-support.h"
#include "zlb/web/serial/framer-keys.h"
#include "zlb/web/serial/modem-keys.h"
#include "zlb/web/serial/net-keys.h"

namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;
namespace zws = zlb::web::serial;

namespace {

using words = std::vector<char const*>;

// The words of one call, key first, and the exact text it must answer. The words are bare
// pointers, so whatever they point to has to outlive the call; string literals do.
struct step {
  words w;
  std::string answer;
};

// Puts the words of a call into a failure message, which is how a failing row in a long table is
// found.
std::string joined(words const& w) {
  std::string s;
  for (auto* x : w) s += std::string(x) + " ";
  return s;
}

// Takes the words by value because the key functions want a char const**, which data() of a const
// vector would not give. An empty list makes argc 0, and data() may then be null, so it also tests
// that the count is checked before argv is read.
template <class Record, class Fn>
std::string call(Fn fn, Record& record, words w) {
  // A new request for each call, so an answer left from an earlier call cannot pass for this
  // one's. The EXPECT_TRUE holds the functions to returning true even when they refuse.
  zt::qnv::web::testing::answer_request r;
  EXPECT_TRUE(fn(r.request(), static_cast<int>(w.size()), w.data(), record));
  return r.result();
}

// Runs the steps in order on one record, each a get or a set.
template <class Record, class Get, class Set>
void run(Record& record, Get get, Set set, std::vector<std::pair<bool, step>> const& steps) {
  // The record carries over from step to step, so the order of the rows matters: a get checks what
  // the sets before it left behind. A mismatch does not stop the run, so one failed set can make
  // later gets fail too; look at the first failure.
  for (auto const& [setting, s] : steps) {
    const std::string answer = setting ? call(set, record, s.w) : call(get, record, s.w);
    EXPECT_EQ(answer, s.answer) << (setting ? "set " : "get ") << joined(s.w);
  }
}

// Names for the bool that leads each row, so that the tables read as gets and sets.
constexpr bool GET = false;
constexpr bool SET = true;

// The order of the members matters: the temporary root is built before the store and destroyed
// after it, so the store never exists without it.
struct store_root {
  zt::platform::testing::temp_root root;
  zlb::configs::agent store{"/etc/config/qnv", 3, 5000, true, false, false};
};

}  // namespace

TEST(modem_keys, the_emulator_profile) {
  store_root s;
  zm::data d(s.store, "S0");
  // The wrappers give run() and call() one callable shape, with the record as the last argument,
  // and auto& spares naming the request type.
  auto get = [](auto& r, int c, char const** v, zm::data& x) { return zws::modem_emul_serial_get(r, c, v, x); };
  auto set = [](auto& r, int c, char const** v, zm::data& x) { return zws::modem_emul_serial_set(r, c, v, x); };
  // The init string shows where escaping happens: it is set with bare angle brackets and read back
  // with them as entities, while its '&' comes back unchanged. Setting the rings back to 4 after
  // the 255 matters as well, because the last get compares with 4 to show that the short calls
  // stored nothing. Unknown keys answer "-100" here, not the "-10" of the network side.
  run(d, get, set,
      {{SET, {{"rings", "4"}, "0"}},
       {SET, {{"carrier-mode", "0"}, "0"}},
       {SET, {{"carrier-val", "1"}, "0"}},
       {SET, {{"dtr", "3"}, "0"}},
       {SET, {{"init-string", "AT&C1 <x>"}, "0"}},
       {GET, {{"rings"}, "4"}},
       {GET, {{"carrier-mode"}, "0"}},
       {GET, {{"carrier-val"}, "1"}},
       {GET, {{"dtr"}, "3"}},
       {GET, {{"init-string"}, "AT&C1 &lt;x&gt;"}},
       // The rings before the answer live in a one-byte S-register: -1 (read
       // as all ones), 256 and words are refused, 255 is taken.
       {SET, {{"rings", "-1"}, "-1"}},
       {SET, {{"rings", "256"}, "-1"}},
       {SET, {{"rings", "two"}, "-1"}},
       {SET, {{"rings", ""}, "-1"}},
       {GET, {{"rings"}, "4"}},
       {SET, {{"rings", "255"}, "0"}},
       {GET, {{"rings"}, "255"}},
       {SET, {{"rings", "4"}, "0"}},
       {GET, {{"nosuch"}, "-100"}},
       {SET, {{"nosuch", "1"}, "-100"}},
       // Short calls change nothing.
       {SET, {{"rings"}, "-122"}},
       {GET, {{}, "-122"}},
       {GET, {{"rings"}, "4"}}});
}

TEST(modem_keys, the_network_side) {
  // Built without a store or a phone book; the last two rows depend on the book being absent.
  zm::net_data d;
  auto get = [](auto& r, int c, char const** v, zm::net_data& x) { return zws::modem_emul_net_get(r, c, v, x); };
  auto set = [](auto& r, int c, char const** v, zm::net_data& x) { return zws::modem_emul_net_set(r, c, v, x); };
  // The first block of sets is finished before the gets begin, so a set that wrote into another
  // key's field would show when that key is read. "use-cmep" is a flag: it is set to 7 and reads
  // back as 1. For the ports, 65536 is the first number that no longer fits, and "50x" shows that
  // leading digits alone are not enough. Each refusal is followed by a get that still finds the
  // earlier value.
  run(d, get, set,
      {{SET, {{"use-loopback", "1"}, "0"}},
       {SET, {{"listen-addr", "10.1.2.3"}, "0"}},
       {SET, {{"listen-port", "6001"}, "0"}},
       {SET, {{"connect-addr", "plc.lan"}, "0"}},
       {SET, {{"connect-port", "502"}, "0"}},
       {SET, {{"alternate-dial-string-port-separator", ":"}, "0"}},
       {SET, {{"dial-mode", "2"}, "0"}},
       {SET, {{"dial-connect-timeout", "30"}, "0"}},
       {SET, {{"can-listen", "0"}, "0"}},
       {SET, {{"use-cmep", "7"}, "0"}},
       {SET, {{"delay-before-connect", "3"}, "0"}},
       {SET, {{"keepalive", "5"}, "0"}},
       {SET, {{"tcp-nodelay", "1"}, "0"}},
       {GET, {{"use-loopback"}, "1"}},
       {GET, {{"listen-addr"}, "10.1.2.3"}},
       {GET, {{"listen-port"}, "6001"}},
       {GET, {{"connect-addr"}, "plc.lan"}},
       {GET, {{"connect-port"}, "502"}},
       {GET, {{"alternate-dial-string-port-separator"}, ":"}},
       {GET, {{"dial-mode"}, "2"}},
       {GET, {{"dial-connect-timeout"}, "30"}},
       {GET, {{"can-listen"}, "0"}},
       {GET, {{"use-cmep"}, "1"}},
       {GET, {{"delay-before-connect"}, "3"}},
       {GET, {{"keepalive"}, "5"}},
       {GET, {{"tcp-nodelay"}, "1"}},
       // Ports that do not fit and hosts with control characters are
       // refused and change nothing.
       {SET, {{"connect-port", "65536"}, "-1"}},
       {SET, {{"connect-port", "50x"}, "-1"}},
       {SET, {{"listen-port", "99999"}, "-1"}},
       {SET, {{"connect-addr", "a\nb"}, "-1"}},
       {GET, {{"connect-port"}, "502"}},
       {GET, {{"listen-port"}, "6001"}},
       {GET, {{"connect-addr"}, "plc.lan"}},
       {GET, {{"nosuch"}, "-10"}},
       {SET, {{"nosuch", "1"}, "-10"}},
       {SET, {{"dial-mode"}, "-122"}},
       // Without a book every phone-book command answers -5.
       {GET, {{"pb", "size"}, "-5"}},
       {SET, {{"pb", "-1", "delete"}, "-5"}}});
}

TEST(phone_book_keys, entries_and_their_connect_addresses) {
  store_root s;
  // The last argument is how many entries the book may hold; the test of the full book below
  // reaches it.
  zm::phone_book book(s.store, "ss-modem-em-net-S0", 15);
  // The phone-book functions take a pointer to the book, while call() passes a reference, so these
  // wrappers take the address.
  auto get = [](auto& r, int c, char const** v, zm::phone_book& b) { return zws::phone_book_get(r, c, v, &b); };
  auto set = [](auto& r, int c, char const** v, zm::phone_book& b) { return zws::phone_book_set(r, c, v, &b); };
  // "configure" answers with the index of the entry it wrote: Office gets 0, Plant 1, the one sent
  // to index 7 gets 2, and rewriting entry 1 answers 1 again, which leaves three entries. Dial
  // strings are turned to upper case, descriptions are not. The refusals differ by cause: "-1" for
  // a bad value, "-6" for an unknown command, "-10" for a missing entry, "-11" for a missing
  // connect address and "-122" for too few words. At the end, deleting index 5 of two entries
  // answers "0" and removes nothing, whereas deleting "-1" empties the book.
  run(book, get, set,
      {{GET, {{"pb", "size"}, "0"}},
       {SET, {{"pb", "-1", "configure", "Office", "atd123"}, "0"}},
       {GET, {{"pb", "0", "dial-string"}, "ATD123"}},
       {GET, {{"pb", "0", "description"}, "Office"}},
       {SET, {{"pb", "-1", "configure", "Plant", "555"}, "1"}},
       // An index past the end appends.
       {SET, {{"pb", "7", "configure", "x", "556"}, "2"}},
       {SET, {{"pb", "1", "configure", "Plant 2", "557"}, "1"}},
       {GET, {{"pb", "1", "dial-string"}, "557"}},
       // A dial string with ';' is refused and changes nothing.
       {SET, {{"pb", "0", "configure", "Other", "12;34"}, "-1"}},
       {GET, {{"pb", "0", "dial-string"}, "ATD123"}},
       {GET, {{"pb", "size"}, "3"}},
       // So are control characters in what the export and the dialling read.
       {SET, {{"pb", "0", "configure", "a\r\nb", "1"}, "-1"}},
       {SET, {{"pb", "0", "configure", "a", "1\t2"}, "-1"}},
       {GET, {{"pb", "0", "description"}, "Office"}},
       {SET, {{"pb", "0", "connect", "-1", "configure", "plc", "10.0.0.9", "502"}, "0"}},
       {GET, {{"pb", "0", "connect", "size"}, "1"}},
       {GET, {{"pb", "0", "connect", "0", "port"}, "502"}},
       {GET, {{"pb", "0", "connect", "0", "fqdn"}, "10.0.0.9"}},
       {GET, {{"pb", "0", "connect", "0", "description"}, "plc"}},
       {GET, {{"pb", "0", "connect", "3", "fqdn"}, "-11"}},
       {GET, {{"pb", "0", "connect", "0", "nosuch"}, "-6"}},
       {SET, {{"pb", "0", "connect", "0", "configure", "plc", "10.0.0.10", "503"}, "0"}},
       {GET, {{"pb", "0", "connect", "0", "fqdn"}, "10.0.0.10"}},
       {SET, {{"pb", "0", "connect", "3", "configure", "plc", "h", "1"}, "-11"}},
       {SET, {{"pb", "9", "connect", "-1", "configure", "plc", "h", "1"}, "-10"}},
       // Ports that do not fit, hosts with line breaks: refused.
       {SET, {{"pb", "0", "connect", "-1", "configure", "plc", "h", "65536"}, "-1"}},
       {SET, {{"pb", "0", "connect", "-1", "configure", "plc", "h", "port"}, "-1"}},
       {SET, {{"pb", "0", "connect", "-1", "configure", "plc", "h\nx", "1"}, "-1"}},
       {GET, {{"pb", "0", "connect", "size"}, "1"}},
       {SET, {{"pb", "0", "connect", "0", "nosuch"}, "-6"}},
       {SET, {{"pb", "0", "nosuch"}, "-6"}},
       {GET, {{"pb", "0", "nosuch"}, "-6"}},
       {GET, {{"pb", "9", "description"}, "-10"}},
       {SET, {{"pb", "9", "connect", "0", "delete"}, "-10"}},
       // Short calls read nothing past their words and change nothing.
       {GET, {{"pb"}, "-122"}},
       {GET, {{"pb", "0"}, "-122"}},
       {GET, {{"pb", "0", "connect"}, "-122"}},
       {GET, {{"pb", "0", "connect", "0"}, "-122"}},
       {SET, {{"pb", "0"}, "-122"}},
       {SET, {{"pb", "0", "configure", "x"}, "-122"}},
       {SET, {{"pb", "0", "connect", "-1"}, "-122"}},
       {SET, {{"pb", "0", "connect", "-1", "configure", "plc", "h"}, "-122"}},
       {GET, {{"pb", "size"}, "3"}},
       {SET, {{"pb", "0", "connect", "0", "delete"}, "0"}},
       {GET, {{"pb", "0", "connect", "size"}, "0"}},
       // "-1" as the address deletes the whole entry: the next moves up.
       {SET, {{"pb", "0", "connect", "-1", "delete"}, "0"}},
       {GET, {{"pb", "0", "description"}, "Plant 2"}},
       {SET, {{"pb", "5", "delete"}, "0"}},
       {GET, {{"pb", "size"}, "2"}},
       {SET, {{"pb", "-1", "delete"}, "0"}},
       {GET, {{"pb", "size"}, "0"}}});
}

// A description "Desc;d=999" kept as it stood became, after a save and a
// restart, an entry dialled as 999: every text of an entry is one item of
// its record, and ';' or '=' in one is refused.
TEST(phone_book_keys, texts_that_would_add_items_to_the_records_are_refused) {
  // The store outlives the inner block, so the second book reads what the first one left in it.
  // The block ends the first book's life before the second is built under the same name.
  store_root s;
  {
    zm::phone_book book(s.store, "ss-modem-em-net-S0", 15);
    auto set = [](auto& r, int c, char const** v, zm::phone_book& b) { return zws::phone_book_set(r, c, v, &b); };
    // The rows build on each other. The first creates entry 0 and the fifth gives it a connect
    // address; the refused rows then try to overwrite one of these or to add a second address, so
    // one that got through would show in the checks after the reload.
    struct {
      words w;
      std::string answer;
    } const cases[] = {
        {{"pb", "-1", "configure", "Desc", "125"}, "0"},
        {{"pb", "0", "configure", "Desc;d=999", "125"}, "-1"},
        {{"pb", "0", "configure", "a=b", "125"}, "-1"},
        {{"pb", "0", "configure", "Desc", "12=5"}, "-1"},
        {{"pb", "0", "connect", "-1", "configure", "plc", "10.0.0.9", "502"}, "0"},
        {{"pb", "0", "connect", "0", "configure", "plc;c=evil", "10.0.0.9", "502"}, "-1"},
        {{"pb", "0", "connect", "0", "configure", "plc", "evil;p=23", "502"}, "-1"},
        {{"pb", "0", "connect", "-1", "configure", "x", "h=1", "23"}, "-1"},
    };
    for (auto const& c : cases) EXPECT_EQ(call(set, book, c.w), c.answer) << joined(c.w);
    // Has to come before the second book reads the records, while this book still exists.
    book.finalise();
  }
  // The records as a restart reads them.
  zm::phone_book again(s.store, "ss-modem-em-net-S0", 15);
  // The entries are loaded by this call, so it has to precede the size check.
  again.ReadConfigurationElements();
  // ASSERT and not EXPECT, because the lines below dereference entry 0. A size of 1 also shows
  // that no refused text turned into an entry of its own.
  ASSERT_EQ(again.Size(), 1u);
  EXPECT_EQ(again.GetEntry(0u)->dial_string, "125");
  EXPECT_EQ(again.GetEntry(0u)->description, "Desc");
  // The last row asked for a second address with the host "h=1"; finding one address shows that it
  // was not added. It is an ASSERT because address 0 is dereferenced next.
  ASSERT_EQ(again.GetEntry(0u)->ConnectAddressSize(), 1u);
  EXPECT_EQ(again.GetEntry(0u)->GetConnectAddress(0)->address.host, "10.0.0.9");
  // Still the port of the accepted row; the refused rows for this address carried the same port,
  // so the host and the text are what tell them apart.
  EXPECT_EQ(again.GetEntry(0u)->GetConnectAddress(0)->address.port, 502);
  EXPECT_EQ(again.GetEntry(0u)->GetConnectAddress(0)->text, "plc");
}

TEST(phone_book_keys, a_full_book_takes_no_new_entry) {
  store_root s;
  zm::phone_book book(s.store, "ss-modem-em-net-S0", 15);
  auto set = [](auto& r, int c, char const** v, zm::phone_book& b) { return zws::phone_book_set(r, c, v, &b); };
  // Fills the book to its limit of 15: the dial strings run from 100 to 114, and each answer is
  // the new entry's index, 0 to 14.
  for (int i = 0; i < 15; ++i) {
    // Kept in a named string because the words hold just its c_str(), which must stay valid until
    // the call returns.
    const std::string dial = std::to_string(100 + i);
    EXPECT_EQ(call(set, book, {"pb", "-1", "configure", "e", dial.c_str()}), std::to_string(i));
  }
  // The two "-1" differ: as an argument it asks for a new entry, as an answer it is the refusal.
  EXPECT_EQ(call(set, book, {"pb", "-1", "configure", "e", "999"}), "-1");
  // An index past the end also means a new entry, so it must meet the same limit; otherwise 20
  // would be a way round it.
  EXPECT_EQ(call(set, book, {"pb", "20", "configure", "e", "999"}), "-1");
  EXPECT_EQ(book.Size(), 15u);
  // An entry already there still takes new values.
  EXPECT_EQ(call(set, book, {"pb", "14", "configure", "last", "999"}), "14");
  // Index 14 is the last of the 15 entries, the one where a limit check off by one would show.
  EXPECT_EQ(book.GetEntry(14u)->dial_string, "999");
}

TEST(phone_book_keys, upload_writes_the_export_readable_by_everyone) {
  store_root s;
  zm::phone_book book(s.store, "ss-modem-em-net-S0", 15);
  auto get = [](auto& r, int c, char const** v, zm::phone_book& b) { return zws::phone_book_get(r, c, v, &b); };
  auto set = [](auto& r, int c, char const** v, zm::phone_book& b) { return zws::phone_book_set(r, c, v, &b); };
  EXPECT_EQ(call(set, book, {"pb", "-1", "configure", "Office", "atd123"}), "0");
  // The quotes in this text are there for the export, where CSV needs them doubled.
  EXPECT_EQ(call(set, book, {"pb", "0", "connect", "-1", "configure", "plc \"a\"", "10.0.0.9", "502"}), "0");
  // Something stale there, and a link beside it, are not written through.
  s.root.write("/etc/victim", "keep");
  const std::string file = s.root(zws::PHONE_BOOK_FILE);
  // The link can be made only once its directory exists, and in the new temporary root nothing
  // else has created it.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // Puts a link where the export will go. An export that simply opened this path for writing would
  // follow the link and overwrite the file it points to.
  std::filesystem::create_symlink(s.root("/etc/victim"), file);

  // The answer is the bare file name, without a directory.
  EXPECT_EQ(call(get, book, {"pb", "upload"}), "phonebook.txt");
  EXPECT_EQ(s.root.read("/etc/victim"), "keep");
  // Below the header an entry has one row of its own, with an empty address and no port, and then
  // one row per connect address. That second row repeats the dial string and carries the address's
  // own text as its description, not the entry's "Office". Ports stand without quotes, and the
  // quotes inside plc "a" are doubled.
  EXPECT_EQ(s.root.read(zws::PHONE_BOOK_FILE),
            "\"Dial String\",\"Connect Address\",\"Connect Port\",\"Description\"\n"
            "\"ATD123\",\"\",,\"Office\"\n"
            "\"ATD123\",\"10.0.0.9\",502,\"plc \"\"a\"\"\"\n");
  // lstat, because stat would follow a link left in place and report its target, itself a regular
  // file, so the check would pass wrongly.
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0644: the owner
  // writes, everyone reads.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A directory that cannot hold the file: the answer says so.
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  // A plain file of this name keeps a directory from being created there. Unlike taking away write
  // permission, this also makes the export fail when the tests run as root.
  s.root.write("/web/configurationfiles", "not a directory");
  EXPECT_EQ(call(get, book, {"pb", "upload"}), "-1");
}

TEST(framer_keys, the_basic_framer_and_its_match_characters) {
  zs::filter::basic_framer_data d;
  auto get = [](auto& r, int c, char const** v, zs::filter::basic_framer_data& x) {
    return zws::basic_framer_get(r, c, v, x);
  };
  auto set = [](auto& r, int c, char const** v, zs::filter::basic_framer_data& x) {
    return zws::basic_framer_set(r, c, v, x);
  };
  // Match characters are sent as hexadecimal and read back as two lower-case digits: "  0d" with
  // its leading blanks gives "0d", "A" gives "0a", and an empty text clears the character. "0x"
  // must fail although a lenient parser would take the 0 and stop at the x. "max-match-chars" can
  // be read but not set, so its set answers like an unknown key. "debug" is a flag, and 9 reads
  // back as 1.
  run(d, get, set,
      {{SET, {{"match-char", "0", "  0d"}, "0"}},
       {GET, {{"match-char", "0"}, "0d"}},
       {SET, {{"match-char", "1", "A"}, "0"}},
       {GET, {{"match-char", "1"}, "0a"}},
       {SET, {{"match-char", "1", ""}, "0"}},
       {GET, {{"match-char", "1"}, ""}},
       {SET, {{"match-wait", "7"}, "0"}},
       // An index of 2 or more, a character past ff or not hexadecimal:
       // refused, nothing changes.
       {SET, {{"match-char", "2", "0a"}, "-1"}},
       {SET, {{"match-char", "0", "100"}, "-1"}},
       {SET, {{"match-char", "0", "0x"}, "-1"}},
       {SET, {{"match-char", "0", "zz"}, "-1"}},
       {GET, {{"match-char", "2"}, "-1"}},
       {GET, {{"match-char", "0"}, "0d"}},
       {GET, {{"match-wait"}, "7"}},
       {GET, {{"max-match-chars"}, "2"}},
       {SET, {{"max-match-chars", "3"}, "-10"}},
       {SET, {{"max-pkt-size", "512"}, "0"}},
       {SET, {{"threshold-size", "256"}, "0"}},
       {SET, {{"timeout", "5"}, "0"}},
       {SET, {{"match-type", "2"}, "0"}},
       {SET, {{"debug", "9"}, "0"}},
       {GET, {{"max-pkt-size"}, "512"}},
       {GET, {{"threshold-size"}, "256"}},
       {GET, {{"timeout"}, "5"}},
       {GET, {{"match-type"}, "2"}},
       {GET, {{"debug"}, "1"}},
       {GET, {{"nosuch"}, "-10"}},
       {SET, {{"nosuch", "1"}, "-10"}},
       {SET, {{"match-char", "0"}, "-122"}},
       {GET, {{"match-char"}, "-122"}},
       {SET, {{"timeout"}, "-122"}},
       {GET, {{"timeout"}, "5"}}});
  // Looks at the record itself: index 0 is match1, and hexadecimal 0d is 13. The refused sets for
  // index 0 left it alone.
  EXPECT_EQ(d.match1, 13);
  // Index 1 was first set to 0a and then cleared; -1 is how the record holds "no character", since
  // 0 is a valid one.
  EXPECT_EQ(d.match2, -1);
}

TEST(framer_keys, the_modbus_framer) {
  zs::filter::modbus::data d;
  auto get = [](auto& r, int c, char const** v, zs::filter::modbus::data& x) { return zws::modbus_framer_get(r, c, v, x); };
  auto set = [](auto& r, int c, char const** v, zs::filter::modbus::data& x) { return zws::modbus_framer_set(r, c, v, x); };
  // The four values differ from each other, so two keys that shared or swapped a field would be
  // noticed by the gets.
  run(d, get, set,
      {{SET, {{"resp-timeout", "50"}, "0"}},
       {SET, {{"framing-timeout", "3"}, "0"}},
       {SET, {{"retries", "4"}, "0"}},
       {SET, {{"framing", "1"}, "0"}},
       // Stored as given; the floors are the record's when it is saved.
       {GET, {{"resp-timeout"}, "50"}},
       {GET, {{"framing-timeout"}, "3"}},
       {GET, {{"retries"}, "4"}},
       {GET, {{"framing"}, "1"}},
       {GET, {{"nosuch"}, "-10"}},
       {SET, {{"nosuch", "1"}, "-10"}},
       {SET, {{"retries"}, "-122"}}});
}

TEST(dnp3_keys, the_gateway_record) {
  // A record on its own, with no gateway running and no store behind it.
  zs::dnp3::data d;
  auto get = [](auto& r, int c, char const** v, zs::dnp3::data& x) { return zws::dnp3_gateway_get(r, c, v, x); };
  auto set = [](auto& r, int c, char const** v, zs::dnp3::data& x) { return zws::dnp3_gateway_set(r, c, v, x); };
  // The three ports and the three hosts all differ, so mixing up the listening, master and backup
  // sides would show. "backup-hold" takes three words and fills two fields, type 1 and 30 seconds
  // here. With two words it is refused before anything is stored, which the type still reading 1
  // and not 2 confirms. A port of "-1" fails because a sign is not a digit, so it cannot wrap
  // round to a large number.
  run(d, get, set,
      {{SET, {{"use-loopback", "1"}, "0"}},
       {SET, {{"listen-addr", "10.0.0.1"}, "0"}},
       {SET, {{"listen-port", "20001"}, "0"}},
       {SET, {{"master-addr", "master.lan"}, "0"}},
       {SET, {{"master-port", "20000"}, "0"}},
       {SET, {{"backup-master-addr", "backup.lan"}, "0"}},
       {SET, {{"backup-master-port", "20002"}, "0"}},
       {SET, {{"backup-hold", "1", "30"}, "0"}},
       {SET, {{"station-type", "1"}, "0"}},
       {SET, {{"keepalive", "4"}, "0"}},
       {SET, {{"tcp-conn-timeout", "5"}, "0"}},
       {SET, {{"tcp-conn-fails", "6"}, "0"}},
       {SET, {{"address", "7"}, "0"}},
       {SET, {{"udp-dest", "1"}, "0"}},
       {SET, {{"tcp-nodelay", "1"}, "0"}},
       {SET, {{"tcp-accept-new", "1"}, "0"}},
       {SET, {{"master-only", "1"}, "0"}},
       {SET, {{"debug", "1"}, "0"}},
       {GET, {{"use-loopback"}, "1"}},
       {GET, {{"listen-addr"}, "10.0.0.1"}},
       {GET, {{"listen-port"}, "20001"}},
       {GET, {{"master-addr"}, "master.lan"}},
       {GET, {{"backup-master-port"}, "20002"}},
       {GET, {{"backup-master-addr"}, "backup.lan"}},
       {GET, {{"master-port"}, "20000"}},
       {GET, {{"station-type"}, "1"}},
       {GET, {{"keepalive"}, "4"}},
       {GET, {{"tcp-nodelay"}, "1"}},
       {GET, {{"tcp-accept-new"}, "1"}},
       {GET, {{"tcp-conn-timeout"}, "5"}},
       {GET, {{"tcp-conn-fails"}, "6"}},
       {GET, {{"address"}, "7"}},
       {GET, {{"udp-dest"}, "1"}},
       {GET, {{"master-only"}, "1"}},
       {GET, {{"debug"}, "1"}},
       {GET, {{"backup-hold-seconds"}, "30"}},
       {GET, {{"backup-hold-type"}, "1"}},
       // "backup-hold" is set together; its parts are read one by one.
       {GET, {{"backup-hold"}, "-10"}},
       {SET, {{"backup-hold-type", "2"}, "-10"}},
       {SET, {{"backup-hold", "2"}, "-122"}},
       {GET, {{"backup-hold-type"}, "1"}},
       // Ports past 65535 or not numbers change nothing.
       {SET, {{"master-port", "70000"}, "-1"}},
       {SET, {{"backup-master-port", "-1"}, "-1"}},
       {SET, {{"listen-port", "x"}, "-1"}},
       {GET, {{"master-port"}, "20000"}},
       {GET, {{"backup-master-port"}, "20002"}},
       {GET, {{"listen-port"}, "20001"}},
       {GET, {{"nosuch"}, "-10"}},
       {SET, {{"nosuch", "1"}, "-10"}},
       {SET, {{"station-type"}, "-122"}}});
}
