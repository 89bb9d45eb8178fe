// The shared helpers: limits, counters, texts, splitting, paths, Base64 and
// serial set-up on pseudo-terminals.
#include "monitor/utils.h"

#include "platform/clock.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace zq = zt::qnv;
namespace zp = zt::platform;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Installs a simulated clock for one test.
class SimulatedTime {
 public:
  // The member clock is built by the initialiser list before this body runs, so the address handed
  // over is that of a finished object. It starts at 100 s, the value the Uptime test reads back.
  explicit SimulatedTime(bool auto_advance = true) : clock(auto_advance, 100s) { zp::use_clock(&clock); }
  // A destructor body runs before the members are destroyed, so the pointer is withdrawn while the
  // clock still exists.
  ~SimulatedTime() { zp::use_clock(nullptr); }
  zp::simulated_clock clock;
};

// Relies on the defaults of ten events and 3600 s. The first event at uptime 100 s sets the
// window's end to 3700 s; that second still belongs to the window, and 3701 s is the first that
// opens another.
TEST(RateLimit, TenEventsPerHourByDefaultThenANewWindow) {
  SimulatedTime t;
  zq::rate_limit limit;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.can_event()) << i;
  EXPECT_FALSE(limit.can_event());
  t.clock.advance(3600s);  // the window ends at now + 3600: still inside
  EXPECT_FALSE(limit.can_event());
  t.clock.advance(1s);
  EXPECT_TRUE(limit.can_event());
  // The event that opened the new window counted as its first, so nine more fill it.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limit.can_event());
  EXPECT_FALSE(limit.can_event());
}

// At uptime 0 a comparison with the window's end cannot tell "no window yet" from "window
// running", so the empty count has to open it. The window then ends at 180 s: the call at 1 s is
// refused, and the one at 181 s opens the next.
TEST(RateLimit, TheFirstEventOpensTheWindowInTheFirstSecondOfUptimeToo) {
  zp::simulated_clock clock(false, 0s);
  zp::use_clock(&clock);
  zq::rate_limit limit;
  limit.max_events = 1;
  limit.period = 180;
  EXPECT_TRUE(limit.can_event());
  EXPECT_FALSE(limit.can_event());
  clock.advance(1s);
  EXPECT_FALSE(limit.can_event()) << "a second window opened after one second";
  clock.advance(180s);
  EXPECT_TRUE(limit.can_event());
  // This clock is a local without the SimulatedTime wrapper, so it has to be uninstalled by hand
  // before it goes out of scope.
  zp::use_clock(nullptr);
}

// With a maximum of 0 the limiter returns before it counts anything, so the thousand calls leave
// no trace. The later maximum of 2 therefore starts with an empty count: two events pass, the
// window ends at 160 s, and 161 s opens a new one.
TEST(RateLimit, OwnerSetsPeriodAndMaximumZeroIsUnlimited) {
  SimulatedTime t;
  zq::rate_limit limit;
  limit.max_events = 0;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limit.can_event());
  limit.max_events = 2;
  limit.period = 60;
  EXPECT_TRUE(limit.can_event());
  EXPECT_TRUE(limit.can_event());
  EXPECT_FALSE(limit.can_event());
  t.clock.advance(61s);
  EXPECT_TRUE(limit.can_event());
}

TEST(Counter64, AddsDifferencesAcrossWrapsButNotResets) {
  struct Case {
    std::vector<unsigned> readings;
    unsigned long long total;
  };
  // A new counter takes 0 as its previous reading, so the first reading is itself a difference.
  // For 100 then 50 the second difference wraps to 0xFFFFFFCE, far above the limit, and is
  // dropped. The pair 0x3FFFFFFE and 0x3FFFFFFF marks the limit from both sides.
  const Case cases[] = {
      {{0xFFFFFFF0u, 0x10u}, 0x20},  // the first jump from 0 is too large; the wrap adds 0x20
      {{100, 50}, 100},                              // going back adds nothing
      {{0, 0x3FFFFFFEu}, 0x3FFFFFFE},
      {{0, 0x3FFFFFFFu}, 0},  // a jump that large is a reset
      {{10, 20, 30}, 30},
  };
  for (const Case& c : cases) {
    // Each case needs its own counter, because the last reading and the total carry over from one
    // Set to the next.
    zq::Counter64BitSetFrom32Bit counter;
    for (unsigned r : c.readings) counter.Set(r);
    EXPECT_EQ(counter.Get(), c.total) << c.readings.back();
  }
}

TEST(Checksum, InternetChecksumOverLittleEndianWords) {
  // The example of RFC 1071: one's complement sum 0xddf2 in network order,
  // byte-swapped here since words are formed low octet first.
  const unsigned char rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words are 0x0100, 0x03f2, 0xf5f4 and 0xf7f6. They add up to 0x1f2dc, and folding the carry
  // back in gives 0xf2dd, which is then complemented.
  EXPECT_EQ(zq::CalculateCheck(rfc, sizeof(rfc)), static_cast<unsigned short>(~0xf2ddu));
  const unsigned char odd[] = {0x01, 0x02, 0x03};  // 0x0201 + 0x03
  EXPECT_EQ(zq::CalculateCheck(odd, 3), static_cast<unsigned short>(~0x0204u));
  const unsigned char carry[] = {0xff, 0xff, 0x02, 0x00};  // 0xffff + 2 folds to 2
  EXPECT_EQ(zq::CalculateCheck(carry, 4), static_cast<unsigned short>(~0x0002u));
  // With length 0 nothing is added, and the complement of 0 is 0xffff.
  EXPECT_EQ(zq::CalculateCheck(rfc, 0), 0xffff);
}

TEST(Formatting, ByteCountsTimesAndPacketCounts) {
  char buf[64];
  struct Bytes {
    unsigned long long value;
    const char* text;
  };
  // Two decimals are cut off, not rounded: 1048575 is one byte short of 1 MB and reads 1023.99 kB,
  // not 1024.00 kB. 1023 and 1024 show where plain bytes give way to the first unit.
  const Bytes bytes[] = {{0, "0 B"},          {1023, "1023 B"},
                         {1024, "1.00 kB"},   {1536, "1.50 kB"},
                         {1048575, "1023.99 kB"}, {1ull << 30, "1.00 GB"},
                         {(1ull << 20) * 5 / 2, "2.50 MB"}, {(1ull << 40) * 3, "3.00 TB"}};
  for (const Bytes& b : bytes) {
    zq::format_byte_count(b.value, buf, sizeof(buf));
    EXPECT_STREQ(buf, b.text) << b.value;
  }
  struct Time {
    unsigned long seconds;
    const char* text;
  };
  // The day part is left out below 86400 s, is singular for exactly one day and plural from two
  // on.
  const Time times[] = {{59, "00:00:59"},
                        {86400 + 3600 + 60 + 1, "1 day 01:01:01"},
                        {2 * 86400, "2 days 00:00:00"},
                        {86399, "23:59:59"}};
  for (const Time& t : times) {
    zq::convert_time_to_str(t.seconds, buf, sizeof(buf));
    EXPECT_STREQ(buf, t.text) << t.seconds;
  }
  struct Packets {
    unsigned long long value;
    int size;
    const char* text;
  };
  // The size includes the terminating zero. "1,234,567" takes nine characters, so size 10 holds
  // it, while size 9 falls back to the bare digits and size 5 cuts those to four.
  const Packets packets[] = {{1234567, 64, "1,234,567"}, {123, 64, "123"},         {0, 64, "0"},
                             {1000, 64, "1,000"},       {123456, 64, "123,456"},   {18446744073709551615ull, 64, "18,446,744,073,709,551,615"},
                             {1234567, 9, "1234567"},   {1234567, 10, "1,234,567"}, {1234567, 5, "1234"}};
  for (const Packets& p : packets) {
    zq::format_packet_count(p.value, buf, p.size);
    EXPECT_STREQ(buf, p.text) << p.value << " in " << p.size;
  }
}

TEST(Formatting, TimestampIsUtcTimeOfDay) {
  SimulatedTime t;
  // Three whole days plus 13:05:09, so the date part must drop out of the text. Eleven hours later
  // the time has passed midnight and reads 00:05:09.
  t.clock.set_wall(timespec{86400 * 3 + 13 * 3600 + 5 * 60 + 9, 0});
  EXPECT_EQ(zq::timestamp_now(), "13:05:09");
  t.clock.advance(3600s * 11);
  EXPECT_EQ(zq::timestamp_now(), "00:05:09");
}

TEST(Uptime, WholeSecondsOfTheMonotonicClock) {
  SimulatedTime t;
  EXPECT_EQ(zq::UptimeSeconds(), 100u);
  // 102.5 s must read as 102: the fraction is cut off, not rounded.
  t.clock.advance(2500ms);
  EXPECT_EQ(zq::UptimeSeconds(), 102u);
}

TEST(Paths, SplittingAndStayingBelowTheCurrentDirectory) {
  struct Split {
    const char *path, *dir, *file;
  };
  // "/x" and "name" both give an empty directory, so a caller cannot tell a file in the root
  // directory from a bare name by the directory alone.
  const Split splits[] = {{"/etc/config/qnv", "/etc/config", "qnv"}, {"name", "", "name"}, {"/x", "", "x"}, {"a/", "a", ""}};
  for (const Split& s : splits) {
    // Both outputs start with other text, so a result left unassigned, an empty one too, would
    // show.
    std::string dir = "junk", file = "junk";
    zq::SplitIntoDirectoryAndFileName(s.path, dir, file);
    EXPECT_EQ(dir, s.dir) << s.path;
    EXPECT_EQ(file, s.file) << s.path;
  }
  struct Below {
    const char* path;
    bool below;
  };
  // "a/../../b" climbs above the start halfway and is refused, although its last part goes down
  // again. "a/b/../.." ends exactly at the start, which still counts as below. Empty parts and "."
  // change nothing.
  const Below below[] = {{"a/../b", true}, {"a/../../b", false}, {"./x", true}, {"/etc/x", false}, {"", false},
                         {"~/x", false},   {"..", false},        {"a//b/./..", true}, {"../a", false}, {"a/b/../..", true}};
  for (const Below& b : below) EXPECT_EQ(zq::IsPathBelowCurrentDirectory(b.path), b.below) << b.path;
  // The escape character is in the set itself, so the backslash at the end comes out doubled.
  EXPECT_EQ(zq::EscapeStringCustomList("a\"b$c\\", {'"', '$', '\\'}, '\\'), "a\\\"b\\$c\\\\");
  EXPECT_EQ(zq::EscapeStringCustomList("plain", {'"'}, '\\'), "plain");
}

TEST(TemporaryNames, CycleThroughOneHundredThousandAndClearStaleFiles) {
  zp::testing::temp_root root;
  std::filesystem::create_directories(root("/tmp"));
  std::string first = zq::short_lived_unique_temp_file();
  ASSERT_EQ(first.rfind("/tmp/ztqnv.unique.", 0), 0u);
  // The counter belongs to the process and earlier tests may have moved it, so the test reads the
  // number after the 18 characters of the prefix and reckons from there.
  unsigned n = static_cast<unsigned>(std::stoul(first.substr(18)));
  std::string second = zq::short_lived_unique_temp_file();
  EXPECT_EQ(second, "/tmp/ztqnv.unique." + std::to_string((n + 1) % 100000));
  // A stale file of the next name is reported and removed.
  std::string next = "/tmp/ztqnv.unique." + std::to_string((n + 2) % 100000);
  root.write(next, "stale");
  CaptureStdout();
  EXPECT_EQ(zq::short_lived_unique_temp_file(), next);
  EXPECT_EQ(GetCapturedStdout(), "warning: temporary file " + next + " exists\n");
  EXPECT_FALSE(std::filesystem::exists(root(next)));
  // Three names are used up by now; these 99997 calls complete the 100000, so the next call comes
  // round to the first name again.
  for (int i = 3; i < 100000; ++i) zq::short_lived_unique_temp_file();
  EXPECT_EQ(zq::short_lived_unique_temp_file(), first);
}

// Four threads with 500 names each stay well below the cycle of 100000, so a repeated name could
// not be blamed on the wrap. Each thread fills its own list, and the lists are read after all
// joins, so the test itself needs no lock.
TEST(TemporaryNames, ThreadsNeverGetTheSameName) {
  zp::testing::temp_root root;
  std::vector<std::string> names[4];
  std::vector<std::thread> threads;
  for (auto& list : names)
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(zq::short_lived_unique_temp_file());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : names) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2000u);
}

// All fields of a text, as the callers walk them.
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  unsigned pos = 0, next = 0;
  // The bound ends the walk even if the parser failed to move forward, so such an error shows as a
  // wrong list instead of a hang.
  for (int guard = 0; guard < 100; ++guard) {
    // The call moves pos to the first character of the field's content, past blanks and an opening
    // quote, so pos and length together cut out the field. The following field is searched from
    // next.
    int length = zq::parse_comma_delim_string(text, pos, next);
    if (length < 0) break;
    out.push_back(text.substr(pos, static_cast<std::size_t>(length)));
    pos = next;
  }
  return out;
}

TEST(CommaFields, QuotedUnquotedAndEmptyFields) {
  using V = std::vector<std::string>;
  // Blanks before a field are skipped but those after it stay, hence "b ". The comma inside the
  // quotes does not split.
  EXPECT_EQ(fields("a, b ,\"c,d\""), (V{"a", "b ", "c,d"}));
  EXPECT_EQ(fields("a,,b"), (V{"a", "", "b"}));
  // After the trailing comma the next position equals the length of the text, which ends the walk.
  // So no empty last field appears, unlike the empty one between two commas.
  EXPECT_EQ(fields("a,"), (V{"a"}));
  // What stands between a closing quote and the next comma is dropped.
  EXPECT_EQ(fields("\"x\" junk, y"), (V{"x", "y"}));
  // A quote that is not closed takes the rest of the text, commas included.
  EXPECT_EQ(fields("\"open,end"), (V{"open,end"}));
  EXPECT_EQ(fields("   "), V{});
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields("+CSQ: 17,99 "), (V{"+CSQ: 17", "99 "}));

  std::string text = "12, 7,x";
  unsigned pos = 0, next = 0;
  int value = -1;
  ASSERT_TRUE(zq::parse_comma_delim_integer(text, pos, next, value));
  EXPECT_EQ(value, 12);
  pos = next;
  ASSERT_TRUE(zq::parse_comma_delim_integer(text, pos, next, value));
  EXPECT_EQ(value, 7);
  pos = next;
  // "x" holds no digits, yet the call succeeds with 0; a caller cannot tell this from a written
  // zero. It was the last field, so the next call has nothing left and returns false.
  ASSERT_TRUE(zq::parse_comma_delim_integer(text, pos, next, value));
  EXPECT_EQ(value, 0);
  pos = next;
  EXPECT_FALSE(zq::parse_comma_delim_integer(text, pos, next, value));
  pos = zq::FIELD_NPOS;
  EXPECT_EQ(zq::parse_comma_delim_string(text, pos, next), -1);
}

TEST(Base64, Rfc4648VectorsWholeAndInPieces) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00", "//4A"}};
  for (const auto& [plain, coded] : vectors) {
    // Pieces of one, two and three octets break the input at different points of a three-octet
    // group, so the state has to carry leftover bits from one call to the next.
    for (std::size_t piece = 1; piece <= 3; ++piece) {
      zq::base64_encodestate state;
      zq::base64_init_encodestate(&state);
      std::string out;
      std::size_t at = 0;
      int length = 0;
      // The table's string was built from a literal and so ends before the zero octet, as does the
      // literal it is compared with here. The third octet is put back by giving the length; with
      // two octets the result would be "//4=".
      std::string input = plain == "\xff\xfe\x00" ? std::string("\xff\xfe\x00", 3) : plain;
      while (at < input.size()) {
        std::size_t n = std::min(piece, input.size() - at);
        length = zq::base64_encode_block(input.data() + at, static_cast<int>(n), out, &state);
        at += n;
      }
      length = zq::base64_encode_blockend(out, &state);
      EXPECT_EQ(out, coded) << testing::PrintToString(plain) << " in pieces of " << piece;
      // The length returned is that of the whole output so far, not of the last piece.
      EXPECT_EQ(length, static_cast<int>(coded.size()));
    }
  }
  EXPECT_EQ(zq::base64_encode_value(0), 'A');
  EXPECT_EQ(zq::base64_encode_value(63), '/');
  EXPECT_EQ(zq::base64_encode_value(64), '=');
}

// A pseudo-terminal whose slave stands for a serial port under the root.
class SerialPort : public ::testing::Test {
 protected:
  // The link makes the pseudo-terminal reachable as /dev/ttyS1 under the temporary root, where
  // open_serial looks for its device. slave_ stays open until TearDown, so a case that closes its
  // own descriptor does not close the last one of the slave side.
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
    std::filesystem::create_directories(root("/dev"));
    std::filesystem::create_symlink(name_, root("/dev/ttyS1"));
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  zp::testing::temp_root root;
  int master_ = -1, slave_ = -1;
  char name_[128] = {};
};

TEST_F(SerialPort, OpenSetsFramingFlowSpeedAndStaysNonBlocking) {
  struct Case {
    int data_bits, stop_bits, parity, flow;
  };
  // Flow 1 is hardware, 2 software and 3 both. Parity 1 is odd, and other values apart from 0 are
  // even. Nine data bits is no known width and is taken as eight.
  const Case cases[] = {{8, 1, 0, 0}, {7, 2, 1, 1}, {5, 1, 2, 2}, {6, 1, 3, 3}, {9, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data_bits << " bits, parity " << c.parity << ", flow " << c.flow);
    int fd = zq::open_serial("/dev/ttyS1", B115200, c.data_bits, c.stop_bits, c.parity, c.flow, true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // A pseudo-terminal always reads back CS8 without PARENB; the rest it keeps.
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop_bits == 2);
    // PARODD belongs to parity 1 alone; 2 and 3 turn parity on without it.
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 1);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == 1 || c.flow == 3);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.flow == 2 || c.flow == 3);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_iflag & IGNBRK);
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // Octets pass untouched both ways.
    ASSERT_EQ(write(master_, "a\rb\n", 4), 4);
    char got[8] = {};
    // The port is non-blocking, so read fails until the octets have arrived. The loop tries again
    // every 5 ms for up to 60 s.
    for (int i = 0; i < 12000 && read(fd, got, sizeof(got)) < 0; ++i) usleep(5000);
    EXPECT_STREQ(got, "a\rb\n");
    close(fd);
  }
}

TEST_F(SerialPort, FailuresAreReportedWhenVerbose) {
  CaptureStdout();
  EXPECT_EQ(zq::open_serial("/dev/ttyS7", B19200, 8, 1, 0, 0, true), -1);
  EXPECT_EQ(GetCapturedStdout(), "Util: failed to open port /dev/ttyS7, No such file or directory\n");
  CaptureStdout();
  EXPECT_EQ(zq::open_serial("/dev/ttyS7", B19200, 8, 1, 0, 0, false), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  // An ordinary file opens without trouble but has no terminal attributes, which leads to the
  // second failure path.
  root.write("/dev/notatty", "");
  CaptureStdout();
  EXPECT_EQ(zq::open_serial("/dev/notatty", B19200, 8, 1, 0, 0, true), -1);
  EXPECT_EQ(GetCapturedStdout(), "Util: failed to get attributes on port /dev/notatty, Inappropriate ioctl for device\n");
}

TEST_F(SerialPort, RawModeAndNonBlockingSwitch) {
  ASSERT_TRUE(zq::serial_raw_mode(slave_));
  termios t;
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  // The input flags are replaced as a whole, so the comparison is for equality, not for one bit.
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_TRUE(t.c_oflag & ONOCR);
  // Both zero means a read returns at once with whatever is there, unlike the port from
  // open_serial, which asks for at least one octet.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  CaptureStdout();
  EXPECT_FALSE(zq::serial_raw_mode(pipefd[0]));
  EXPECT_EQ(GetCapturedStdout(), "Util: failed to get attributes on fd " + std::to_string(pipefd[0]) +
                                     ", Inappropriate ioctl for device\n");
  // The whole flag word is compared before and after, so a switch that disturbed another flag
  // would fail here.
  int before = fcntl(pipefd[0], F_GETFL);
  EXPECT_EQ(zq::descriptor_nonblocking(pipefd[0], true), 0);
  EXPECT_EQ(fcntl(pipefd[0], F_GETFL), before | O_NONBLOCK);
  EXPECT_EQ(zq::descriptor_nonblocking(pipefd[0], false), 0);
  EXPECT_EQ(fcntl(pipefd[0], F_GETFL), before & ~O_NONBLOCK);
  // A bad descriptor already fails when its flags are read, and that -1 is passed on.
  EXPECT_EQ(zq::descriptor_nonblocking(-1, true), -1);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(Files, ExistsMeansReadableUnderTheRoot) {
  zp::testing::temp_root root;
  root.write("/etc/present", "x");
  EXPECT_TRUE(zq::FileExists("/etc/present"));
  EXPECT_FALSE(zq::FileExists("/etc/absent"));
  std::filesystem::create_directories(root("/etc/dir"));
  // The test for existence is an open for reading, which a directory passes too.
  EXPECT_TRUE(zq::FileExists("/etc/dir"));
}

// A file that holds the bytes already is not written (its inode, times and
// mode stay); any other content, even one that begins with them or differs
// in one octet of the same length, is replaced; a missing file is made.
TEST(Files, WriteUnitFileRewritesOnlyWhatDiffers) {
  zp::testing::temp_root root;
  const std::string wanted = "127.0.0.1 localhost unit\n";
  std::string one_off = wanted;
  // Position 4 is the first "0" of the address. The length stays the same, so the size check
  // passes and the comparison of the octets has to find the difference.
  one_off[4] = '9';
  const std::string longer = wanted + "more\n";
  struct {
    const char* what;
    const char* before;  // null: no file
    bool untouched;
  } cases[] = {
      {"the same bytes", wanted.c_str(), true},
      {"one octet differs", one_off.c_str(), false},
      {"longer, beginning with them", longer.c_str(), false},
      {"shorter", "127.0.0.1", false},
      {"empty", "", false},
      {"no file", nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string path = root("/etc/config/hosts");
    std::filesystem::remove(path);
    struct stat before {};
    if (c.before != nullptr) {
      root.write("/etc/config/hosts", c.before);
      ::chmod(path.c_str(), 0640);
      // An old time, so that a rewrite shows in the modification time.
      const timespec old[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
    }
    // The mode 0700 counts for a file that is newly made; the existing files keep their 0640, as
    // checked at the end of the loop.
    EXPECT_TRUE(zq::write_unit_file("/etc/config/hosts", wanted.data(), wanted.size(), 0700)) << c.what;
    EXPECT_EQ(root.read("/etc/config/hosts"), wanted) << c.what;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (c.untouched) {
      EXPECT_EQ(after.st_mtime, before.st_mtime) << c.what;
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    } else if (c.before != nullptr) {
      EXPECT_NE(after.st_mtime, before.st_mtime) << c.what;
    }
    EXPECT_EQ(after.st_mode & 07777, c.before != nullptr ? 0640u : 0700u) << c.what;
  }
  // A directory in the file's place is no file holding the bytes.
  std::filesystem::create_directories(root("/etc/config/dir"));
  // The directory can be opened for reading, so the check for a regular file has to turn it down,
  // and then opening it for writing fails.
  EXPECT_FALSE(zq::write_unit_file("/etc/config/dir", wanted.data(), wanted.size(), 0700));
}

// A link planted in the file's place is refused, whatever it points at: a
// file of other bytes, one of these very bytes, or nothing yet. Nothing is
// written through it and the link stays.
TEST(Files, WriteUnitFileRefusesALinkInTheFilesPlace) {
  zp::testing::temp_root root;
  const std::string wanted = "127.0.0.1 localhost unit\n";
  // The second target holds exactly the wanted bytes: a comparison that followed the link would
  // find them equal and report success. The null leaves the link pointing at nothing, where an
  // open that followed it could create the target.
  const char* befores[] = {"secret\n", wanted.c_str(), nullptr};
  for (const char* before : befores) {
    SCOPED_TRACE(before ? before : "no target");
    const std::string target = root("/outside");
    std::filesystem::remove(target);
    if (before != nullptr) root.write("/outside", before);
    std::filesystem::create_directories(root("/etc/config"));
    // This removes the link left by the round before, not the file it points at.
    std::filesystem::remove(root("/etc/config/hosts"));
    std::filesystem::create_symlink(target, root("/etc/config/hosts"));
    EXPECT_FALSE(zq::write_unit_file("/etc/config/hosts", wanted.data(), wanted.size(), 0700));
    EXPECT_TRUE(std::filesystem::is_symlink(root("/etc/config/hosts")));
    if (before != nullptr)
      EXPECT_EQ(root.read("/outside"), before);
    else
      EXPECT_FALSE(std::filesystem::exists(target));
  }
}

}  // namespace
