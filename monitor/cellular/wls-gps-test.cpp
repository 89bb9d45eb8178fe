// The GPS reader and position report, fed NMEA lines directly and through a
// pseudo-terminal, with a GPS manager on a store of the test's own.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <sstream>

#include "monitor/cellular/wls-gps.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"

namespace {

using namespace std::chrono_literals;
using namespace zt::qnv::wls_3g;

// The receiver's example fix: 48°07.038' N, 11°31.000' E, 8 satellites.
constexpr char const* gga_example = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

// A sentence with its checksum appended.
std::string nmea(std::string const& body) {
  // The XOR runs over the body alone, because the "$" and the "*" are added afterwards. This
  // mirrors checksum_holds, which sums from index 1 up to the star.
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

// A link to a module that does not answer. The tests call gps_ without starting it, so no
// controller thread exists and this class just satisfies the constructor.
class silent_link : public gps_module_link {
 public:
  bool ready_to_send_at_command() override { return false; }
  ATCommandResponse send_at_command(std::string const&, std::string&) override { return not_ready; }
  void restart_module(bool) override {}
};

class Reader : public ::testing::Test {
 protected:
  // The clock is swapped before the first sentence is parsed, since Set stamps each stored fix
  // with the uptime. Standard output goes to log_ because the manager and the reader write their
  // "Location: " lines to std::cout.
  void SetUp() override {
    zt::platform::use_clock(&clock_);
    saved_ = std::cout.rdbuf(log_.rdbuf());
  }
  void TearDown() override {
    // std::cout must get its own buffer back before log_ is destroyed, or later output would write
    // through a dangling pointer.
    std::cout.rdbuf(saved_);
    zt::platform::use_clock(nullptr);
  }

  std::string report(char const* what) {
    GPSPosition p = gps_.GetPosition();
    char const* argv[] = {what};
    return GPSPositionGetHander(p, 1, argv);
  }
  int count(std::string const& text) {
    // Takes a snapshot of the log so far. Counts therefore add up over a whole test, and a second
    // identical message shows up as 2.
    std::string s = log_.str();
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }

  // The order of these members matters: gps_ is built on store_ and link_, and reader_ holds a
  // reference to gps_. Destruction runs the other way, so the reader goes before the manager it
  // reports to.
  zt::platform::simulated_clock clock_;
  zt::platform::testing::temp_root root_;
  zlb::configs::agent store_{"/etc/config/qnv", 1, 50, true, false, false};
  silent_link link_;
  GPSManager gps_{store_, link_, zt::qnv::FactoryConfig::ModuleType(5)};
  GPSMonitor reader_{gps_};
  std::ostringstream log_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(Reader, TheExampleFixIsStoredLoggedAndReported) {
  reader_.ParseLine(gga_example);
  GPSPosition p = gps_.GetPosition();
  EXPECT_EQ(p.quality, gps_fix_gps);
  EXPECT_EQ(p.time_text, "12:35:19 UTC");
  // The position keeps the receiver's ddmm.mmmm form, so 48°07.038' is held as 4807.038. Degrees
  // and minutes are separated when a report or log line is made.
  EXPECT_FLOAT_EQ(p.latitude, 4807.038f);
  EXPECT_TRUE(p.north);
  EXPECT_FLOAT_EQ(p.longitude, 1131.0f);
  EXPECT_TRUE(p.east);
  EXPECT_EQ(p.satellites_tracked, 8);
  EXPECT_EQ(count("Location: 48 Degrees 7.038' N 11 Degrees 31.000' E\n"), 1) << log_.str();
  EXPECT_EQ(report("valid"), "1");
  EXPECT_EQ(report("latitude"), "48&deg; 7.038' N");
  EXPECT_EQ(report("longitude"), "11&deg; 31.000' E");
  EXPECT_EQ(report("google-maps-input"), "48%B0+7.038%27+N+11%B0+31.000%27+E");
  EXPECT_EQ(report("sat-time-taken"), "12:35:19 UTC");
  EXPECT_EQ(report("sat-tracked"), "8");
  EXPECT_FALSE(report("time-taken").empty());
  // The time text comes from ctime_r, which ends its result with a newline, and TimeStamp has to
  // strip it.
  EXPECT_EQ(report("time-taken").find('\n'), std::string::npos);
}

TEST_F(Reader, TheManagersLogLineRoundsMinutesToThreeDecimals) {
  // 3351.1234 splits into 33 degrees and 51.1234 minutes, printed as 51.123. 15112.3456 gives 151
  // and 12.3456, which rounds up to 12.346.
  gps_.SetLocation(gps_fix_gps, "", 5, 3351.1234f, true, 15112.3456f, true);
  EXPECT_EQ(count("Location: 33 Degrees 51.123' N 151 Degrees 12.346' E\n"), 1) << log_.str();
  // Small values check the padding: 512.5 is 5 degrees, shown as 05, and 7.25 has no whole
  // hundreds, so its degrees read 00.
  gps_.SetLocation(gps_fix_gps, "", 5, 512.5f, false, 7.25f, false);
  EXPECT_EQ(count("Location: 05 Degrees 12.500' S 00 Degrees 7.250' W\n"), 1) << log_.str();
}

// Lines that must leave the stored position as it was.
TEST_F(Reader, SentencesThatCarryNoUsableFixChangeNothing) {
  reader_.ParseLine(gga_example);
  const std::string before = log_.str();
  const GPSPosition first = gps_.GetPosition();
  // Moving the clock makes a wrongly stored sentence visible even if its values matched, because
  // Set would take a new uptime and the age would fall back from 30 seconds.
  clock_.advance(30s);
  // The cases made with nmea carry a right checksum, so it is the quality or the talker that stops
  // them and not the checksum test. All the positions differ from the example's.
  struct {
    std::string line;
    char const* why;
  } const cases[] = {
      {nmea("GPGGA,130000,1111.111,S,02222.222,W,0,08,0.9,545.4,M,46.9,M,,"), "quality 0: no fix"},
      {nmea("GPGGA,130000,1111.111,S,02222.222,W,9,08,0.9,545.4,M,46.9,M,,"), "quality 9 is not a quality"},
      {nmea("GNGGA,130000,1111.111,S,02222.222,W,1,08,0.9,545.4,M,46.9,M,,"), "another talker"},
      {"GPGGA,130000,1111.111,S,02222.222,W,1,08,0.9,545.4,M,46.9,M,,", "no $"},
      {"$GPGGA,130000,1111.111,S,02222.222,W,1,08,0.9,545.4,M,46.9,M,,*00", "wrong checksum"},
      {"$GPGGA,130000,1111.111,S,02222.222,W,1,08,0.9,545.4,M,46.9,M,,*4", "checksum cut short"},
      {"$GPRMC,130000,A,1111.111,S,02222.222,W,022.4,084.4,230394,003.1,W", "unused sentence"},
      {"", "empty"},
      {"$", "identifier missing"},
  };
  for (auto const& c : cases) {
    reader_.ParseLine(c.line);
    GPSPosition p = gps_.GetPosition();
    EXPECT_EQ(p.quality, gps_fix_gps) << c.why;
    EXPECT_FLOAT_EQ(p.latitude, 4807.038f) << c.why;
    EXPECT_EQ(p.uptime, first.uptime) << c.why;
  }
  EXPECT_EQ(log_.str(), before);
  EXPECT_EQ(report("age"), "30&nbsp;sec");
}

TEST_F(Reader, ASentenceCutAfterTheAltitudeUnitInvalidatesTheFixButKeepsTheCoordinates) {
  reader_.ParseLine(gga_example);
  // Nothing follows the unit "M", not even a comma, so parse_gga finds no further field and clears
  // the quality. The new coordinates in this sentence are not taken over.
  reader_.ParseLine("$GPGGA,130000,1111.111,S,02222.222,W,1,08,0.9,545.4,M");
  GPSPosition p = gps_.GetPosition();
  EXPECT_EQ(p.quality, gps_fix_invalid);
  EXPECT_FLOAT_EQ(p.latitude, 4807.038f);
  EXPECT_EQ(report("valid"), "0");
  EXPECT_EQ(report("latitude"), "48&deg; 7.038' N");
}

TEST_F(Reader, FieldsThatAreMissingOrNotNumbersReadAsZero) {
  // Time 000000: no time text.
  reader_.ParseLine(nmea("GPGGA,000000,4807.038,S,01131.000,W,2,,0.9,545.4,M,46.9,M,,"));
  // Quality 2 is stored as it stands, and the empty satellite field leaves the count at its
  // starting 0. S and W come through as false.
  GPSPosition p = gps_.GetPosition();
  EXPECT_EQ(p.quality, gps_fix_dgps);
  EXPECT_EQ(p.time_text, "");
  EXPECT_FALSE(p.north);
  EXPECT_FALSE(p.east);
  EXPECT_EQ(p.satellites_tracked, 0);
  // Text in the number fields leaves 0 behind, and 0° N 0° E is within range. The sentence is
  // therefore stored as a fix and not counted as bad.
  reader_.ParseLine(nmea("GPGGA,abc,lat,N,lon,E,1,zz,0.9,545.4,M,46.9,M,,"));
  p = gps_.GetPosition();
  EXPECT_EQ(p.time_text, "");
  EXPECT_FLOAT_EQ(p.latitude, 0);
  EXPECT_FLOAT_EQ(p.longitude, 0);
  EXPECT_EQ(report("latitude"), "00&deg; 0.000' N");
  EXPECT_EQ(reader_.bad_sentences(), 0u);
}

// A fix at a place that cannot be: nothing stored or logged, the sentence
// counted as bad. Without a checksum, as a receiver may send them.
TEST_F(Reader, ImpossiblePositionsAreDroppedAndCounted) {
  reader_.ParseLine(gga_example);
  const std::string before = log_.str();
  const GPSPosition first = gps_.GetPosition();
  // 400 nines are far beyond the largest float, about 3.4e38, so this checks that an overflowing
  // number is refused and not taken for a place.
  const std::string digits400(400, '9');
  struct {
    std::string position;
    char const* why;
  } const cases[] = {
      {"9959.999,N,19999.999,E", "99 degrees of latitude, 199 of longitude, 99 minutes"},
      {"-4807.038,N,01131.000,E", "negative latitude"},
      {"4807.038,N,-01131.000,E", "negative longitude"},
      {digits400 + ",N,01131.000,E", "a 400-digit latitude"},
      {"nan,N,01131.000,E", "latitude not a number"},
      {"4807.038,N,inf,E", "infinite longitude"},
      {"4860.000,N,01131.000,E", "60 minutes"},
      {"4807.038,N,01160.500,E", "60.5 minutes of longitude"},
      {"9000.001,N,01131.000,E", "beyond the pole"},
      {"4807.038,N,18000.001,W", "beyond 180 degrees"},
      {"4807.038,X,01131.000,E", "hemisphere X"},
      {"4807.038,n,01131.000,E", "hemisphere n"},
      {"4807.038,N,01131.000,", "no longitude hemisphere"},
      {"4807.038,N,01131.000,S", "S for a longitude"},
  };
  unsigned bad = 0;
  for (auto const& c : cases) {
    reader_.ParseLine("$GPGGA,130000," + c.position + ",1,08,0.9,545.4,M,46.9,M,,");
    // The counter must rise by exactly one per case. This tells a refused position from a sentence
    // that was ignored for some other reason, such as quality 0.
    EXPECT_EQ(reader_.bad_sentences(), ++bad) << c.why;
    GPSPosition p = gps_.GetPosition();
    EXPECT_FLOAT_EQ(p.latitude, 4807.038f) << c.why;
    EXPECT_FLOAT_EQ(p.longitude, 1131.0f) << c.why;
    EXPECT_EQ(p.uptime, first.uptime) << c.why;
  }
  EXPECT_EQ(log_.str(), before);
  EXPECT_EQ(report("latitude"), "48&deg; 7.038' N");

  // The ends of the ranges are places.
  reader_.ParseLine(nmea("GPGGA,130000,9000.000,S,18000.000,W,1,08,0.9,545.4,M,46.9,M,,"));
  // 9000.000 is exactly 90 degrees and 0 minutes, which coordinate_holds accepts, while 9000.001
  // above is refused. The limits themselves belong to the range.
  EXPECT_EQ(report("latitude"), "90&deg; 0.000' S");
  EXPECT_EQ(report("longitude"), "180&deg; 0.000' W");
  reader_.ParseLine(nmea("GPGGA,130000,0059.999,N,00000.000,E,1,08,0.9,545.4,M,46.9,M,,"));
  EXPECT_EQ(report("latitude"), "00&deg; 59.999' N");
  EXPECT_EQ(reader_.bad_sentences(), bad);
  // A checksum that does not hold counts too.
  reader_.ParseLine("$GPGGA,130000,1111.111,S,02222.222,W,1,08,0.9,545.4,M,46.9,M,,*00");
  EXPECT_EQ(reader_.bad_sentences(), bad + 1);
}

// Whatever reaches the position from elsewhere, its report never goes
// through an undefined conversion.
TEST_F(Reader, AStoredValueOutOfRangeReportsZero) {
  // SetLocation does no range check of its own, so these values really are stored. It is split,
  // used by both the log line and the report, that turns them into 0.
  gps_.SetLocation(gps_fix_gps, "", 1, -4807.038f, true, std::numeric_limits<float>::quiet_NaN(), true);
  EXPECT_EQ(report("latitude"), "00&deg; 0.000' N");
  EXPECT_EQ(report("longitude"), "00&deg; 0.000' E");
}

TEST_F(Reader, SatellitesSeenCountTheBlocksOfOneGroup) {
  // Two sentences of one group with four blocks each: the first has number 1 and restarts the
  // count, the second adds to it, giving 4 + 4 = 8.
  reader_.ParseLine(nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"));
  reader_.ParseLine(nmea("GPGSV,2,2,08,15,40,083,,16,17,308,41,17,07,344,39,18,22,228,45"));
  EXPECT_EQ(gps_.GetPosition().satellites_seen, 8);
  EXPECT_EQ(report("sat-seen"), "8");
  // A new group restarts the count.
  reader_.ParseLine(nmea("GPGSV,1,1,03,01,40,083,46,02,17,308,41,12,07,344,"));
  EXPECT_EQ(gps_.GetPosition().satellites_seen, 3);
  // Without numbers or satellite fields the sentence is ignored.
  reader_.ParseLine(nmea("GPGSV,x,1,03,01,40,083,46"));
  reader_.ParseLine(nmea("GPGSV,1,1,03"));
  EXPECT_EQ(gps_.GetPosition().satellites_seen, 3);
  // A stored fix keeps the count.
  reader_.ParseLine(gga_example);
  // Set leaves satellites_seen alone, as that number comes from GPGSV sentences and not from the
  // fix.
  EXPECT_EQ(gps_.GetPosition().satellites_seen, 3);
}

TEST_F(Reader, TheAgeTextRoundsToTheUnitOfItsRow) {
  // An uptime of 0 stands for no fix so far. Age then gives 0, and ages up to 5 seconds produce an
  // empty text.
  EXPECT_EQ(report("age"), "");  // never stored
  reader_.ParseLine(gga_example);
  // The rows sit on both sides of each change of unit. 10799 s is still in minutes, (10799 + 30) /
  // 60 = 180, while 10800 s is in hours. 302400 s is 3.5 days and rounds up to 4.
  struct {
    std::chrono::seconds age;
    char const* text;
  } const rows[] = {
      {0s, ""},
      {5s, ""},
      {6s, "6&nbsp;sec"},
      {239s, "239&nbsp;sec"},
      {240s, "4&nbsp;min"},
      {250s, "4&nbsp;min"},
      {10799s, "180&nbsp;min"},
      {10800s, "3&nbsp;hr"},
      {259199s, "72&nbsp;hr"},
      {259200s, "3&nbsp;days"},
      {302400s, "4&nbsp;days"},
  };
  std::chrono::seconds now = 0s;
  for (auto const& r : rows) {
    // The clock moves forward by the difference between rows, since the fix was stored once and
    // all ages are measured from it.
    clock_.advance(r.age - now);
    now = r.age;
    EXPECT_EQ(report("age"), r.text) << r.age.count();
  }
}

TEST_F(Reader, TheReportAnswersAnErrorForNoOrAnUnknownProperty) {
  GPSPosition p;
  EXPECT_EQ(GPSPositionGetHander(p, 0, nullptr), "GPSPosition ERROR");
  char const* argv[] = {"altitude"};
  EXPECT_EQ(GPSPositionGetHander(p, 1, argv), "GPSPosition ERROR");
  // Nothing has been stored in this test, so the quality is still the invalid one and there is no
  // time to show.
  EXPECT_EQ(report("valid"), "0");
  EXPECT_EQ(report("time-taken"), "");
  EXPECT_EQ(ConvertFixQuality(8), 8);
  EXPECT_EQ(ConvertFixQuality(9), 0);
  EXPECT_EQ(ConvertFixQuality(-1), 0);
}

TEST_F(Reader, APortThatCannotBeOpenedIsReportedOncePerStart) {
  reader_.Start("/dev/ttyGPS");
  // No loop is running here, so the test calls the handlers itself. Each call tries to open the
  // port again, but the failure is logged at the first try alone.
  reader_.timeout();
  reader_.timeout();
  reader_.errored();
  EXPECT_FALSE(reader_.is_open());
  EXPECT_EQ(count("Location: Unable to open GPS port /dev/ttyGPS\n"), 1) << log_.str();
  // ChangeDevice resets the mark that a failure was reported, even for the same path, so the next
  // failed try logs a second line.
  reader_.ChangeDevice("/dev/ttyGPS");
  reader_.timeout();
  EXPECT_EQ(count("Location: Unable to open GPS port /dev/ttyGPS\n"), 2);
  // After Stop a timeout closes the session without trying to open, hence the count stays at 2.
  // The reader's destructor also asserts that it was stopped.
  reader_.Stop();
  reader_.timeout();
  EXPECT_EQ(count("Location: Unable to open GPS port"), 2);
}

TEST_F(Reader, LinesArriveInPiecesOverThePort) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::filesystem::create_directories(root_("/dev"));
  // The reader is given "/dev/ttyGPS", and the link below the test's root leads that name to the
  // slave end of the pseudo-terminal.
  std::filesystem::create_symlink(::ttyname(slave), root_("/dev/ttyGPS"));
  reader_.Start("/dev/ttyGPS");
  reader_.timeout();
  ASSERT_TRUE(reader_.is_open());
  // Raw mode keeps the terminal from translating CR, holding back unfinished lines or echoing. It
  // is set after the reader has opened the port, so these settings are the last ones applied.
  termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  auto write = [&](std::string const& bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  // Reads until the condition holds (the pty passes bytes on in its own time).
  auto read_until = [&](auto done) {
    // The deadline uses the real steady clock, because the simulated one stands still unless a
    // test advances it.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    do {
      reader_.readable();
      if (done()) return true;
      ::usleep(1000);
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  };
  const std::string line = gga_example;
  // Noise with the top bit set and a run of text far past any sentence, then
  // a first fix; then the example split across reads and ended by CR LF.
  write("\xff\xfe\x80 garbage\r\n" + std::string(600, 'x') + "\r\n" +
        nmea("GPGGA,010203,1000.000,S,02000.000,W,1,03,0.9,545.4,M,46.9,M,,") + "\n");
  // The quality starts out invalid, so it turns valid once the first sentence has come through.
  // That also shows that the noise and the long run before it did not spoil the reading.
  ASSERT_TRUE(read_until([&] { return gps_.GetPosition().quality == gps_fix_gps; }));
  EXPECT_EQ(gps_.GetPosition().time_text, "01:02:03 UTC");
  // The first 30 characters end in the middle of the longitude, after "01131". The reader must
  // keep this piece in its buffer until the rest and the line end arrive.
  write(line.substr(0, 30));
  write(line.substr(30) + "\r\n");
  ASSERT_TRUE(read_until([&] { return gps_.GetPosition().time_text == "12:35:19 UTC"; }));
  EXPECT_EQ(count("Location: 10 Degrees 0.000' S 20 Degrees 0.000' W"), 1) << log_.str();
  EXPECT_EQ(count("Location: 48 Degrees 7.038' N 11 Degrees 31.000' E"), 1) << log_.str();
  reader_.Stop();
  reader_.timeout();
  EXPECT_FALSE(reader_.is_open());
  ::close(master);
  ::close(slave);
}

}  // namespace
