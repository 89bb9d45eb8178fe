// The GPS position, its NMEA reader, the GPS manager and the module
// controller.
#include "monitor/cellular/wls-gps.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

#include "monitor/arena.h"
#include "monitor/cellular/csv-parser.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/system-clock.h"
#include "zlb/buffers/lines.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"

namespace zt::qnv::wls_3g {

namespace {

// Put in front of every line that say writes.
constexpr char const* LOCATION = "Location: ";
// A requested fix is cancelled after this long without a new request.
constexpr int FIX_HOLD_S = 239;

// One write a line, so that lines of other threads never come inside it.
void say(std::string const& text) { std::cout << (LOCATION + text + "\n") << std::flush; }

std::string two_digits(unsigned v) {
  // Sixteen bytes hold any 32-bit unsigned value. The width is a minimum: 7 becomes "07", while
  // 180 degrees stays "180".
  char b[16];
  std::snprintf(b, sizeof b, "%02u", v);
  return b;
}

std::string minutes_text(float m) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(m));
  return b;
}

// "48 Degrees 7.038'"
std::string coordinate_text(unsigned degrees, float minutes) {
  return two_digits(degrees) + " Degrees " + minutes_text(minutes) + "'";
}

// ddmm.mmmm into whole degrees and minutes. Only positions the reader
// checked are stored, but a value that is negative, not finite or too big
// for the degrees reads as 0 rather than through an undefined conversion.
void split(float value, unsigned& degrees, float& minutes) {
  // The test comes before the cast because converting NaN, infinity or a value beyond long to an
  // integer is undefined. The upper bound also keeps the degrees below 1000.
  if (!std::isfinite(value) || value < 0.0f || value >= 100000.0f) {
    degrees = 0;
    minutes = 0.0f;
    return;
  }
  const long whole = static_cast<long>(value);  // toward zero
  degrees = static_cast<unsigned>(whole / 100);
  // For 4807.038, whole is 4807 and 4807 / 100 is 48, which leaves 4807.038 - 4800 = 7.038
  // minutes. A float near 4807 has steps of about 0.0005, fine enough for the three decimals
  // shown.
  minutes = value - static_cast<float>(degrees) * 100.0f;
}

// A coordinate in ddmm.mmmm that names a place: finite, not negative,
// minutes below 60, and at most limit degrees in all.
bool coordinate_holds(float value, unsigned limit) {
  // Refuses NaN and infinity before the cast to long below. The bound is in the same ddmm form, so
  // a limit of 90 becomes 9000 and 9000.001 fails here.
  if (!std::isfinite(value) || value < 0.0f || value > static_cast<float>(limit) * 100.0f) return false;
  const long whole = static_cast<long>(value);
  const double degrees = static_cast<double>(whole / 100);
  const double minutes = static_cast<double>(value) - degrees * 100.0;
  // 4860.000 lies under 9000 but splits into 48 degrees and 60 minutes, so the minutes need their
  // own test. 9000.000 passes as 90 + 0 / 60.
  return minutes < 60.0 && degrees + minutes / 60.0 <= static_cast<double>(limit);
}

// Scoped pause of a client's loop, when it has one.
struct loop_hold {
  explicit loop_hold(zlb::async::client& c) {
    // A client that has not been inserted into a core has no loop to pause, and g stays empty.
    // Otherwise the guard lasts as long as this object, which is why callers open a block around
    // it.
    if (auto* core = c.get_core()) g = std::make_unique<zlb::async::core::guard>(*core);
  }
  std::unique_ptr<zlb::async::core::guard> g;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // -1 lets checksum_holds tell a character that is not a hex digit from the digit 0.
  return -1;
}

// A sentence carrying "*hh" must match it: line noise would otherwise be
// stored as a position. Sentences without a checksum are taken as they come.
bool checksum_holds(std::string const& line) {
  // The search starts after the "$". Without a star there is nothing to compare, and the sentence
  // passes.
  const size_t star = line.find('*', 1);
  if (star == std::string::npos) return true;
  // Two characters must follow the star. With "*4" at the end, star + 3 is one more than the size,
  // so the sentence is refused before line[star + 2] would be read past its text.
  if (star + 3 > line.size()) return false;
  const int hi = hex_digit(line[star + 1]), lo = hex_digit(line[star + 2]);
  if (hi < 0 || lo < 0) return false;
  // The checksum is the XOR of the characters between "$" and "*", with both of those left out.
  unsigned char sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  return sum == static_cast<unsigned char>(hi * 16 + lo);
}

}  // namespace

// --- position

int ConvertFixQuality(int quality) { return static_cast<unsigned>(quality) <= 8u ? quality : 0; }

void GPSPosition::Set(GPSFixQualityEnum q, std::string const& text, int tracked, float lat, bool n, float lon,
                      bool e) {
  // Replaces the whole fix except satellites_seen, which CountSatellitesSeen keeps up. The caller
  // must hold the lock that guards the position, as SetLocation does.
  quality = q;
  time_text = text;
  satellites_tracked = tracked;
  latitude = lat;
  north = n;
  longitude = lon;
  east = e;
  // The age is measured from the uptime, so setting the wall clock does not disturb it. The wall
  // time below serves the readable time stamp alone.
  uptime = static_cast<unsigned>(UptimeSeconds());
  // If the wall clock cannot be read the time becomes zero, which TimeStamp shows as an empty
  // text.
  if (zt::platform::get_time_of_day(wall) != 0) wall = timeval{};
}

void GPSPosition::Latitude(unsigned& degrees, float& minutes, bool& n) const {
  split(latitude, degrees, minutes);
  n = north;
}

void GPSPosition::Longitude(unsigned& degrees, float& minutes, bool& e) const {
  split(longitude, degrees, minutes);
  e = east;
}

std::string GPSPosition::TimeStamp() const {
  // Zero seconds means no time was stored, so the start of 1970 is not shown as the time of a fix.
  if (wall.tv_sec == 0) return {};
  char b[64];
  const time_t t = wall.tv_sec;
  if (::ctime_r(&t, b) == nullptr) return {};
  std::string s = b;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

unsigned GPSPosition::Age() const {
  if (uptime == 0) return 0;
  // Both values are unsigned, so the difference stays right even if the seconds counter wraps
  // between them.
  return static_cast<unsigned>(UptimeSeconds()) - uptime;
}

std::string GPSPositionGetHander(GPSPosition const& p, int argc, char const** argv) {
  static const std::string error = "GPSPosition ERROR";
  // The argument list is checked before argv[0] is turned into a string, since building a
  // std::string from a null pointer is undefined.
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return error;
  const std::string what = argv[0];
  unsigned lat_deg = 0, lon_deg = 0;
  float lat_min = 0, lon_min = 0;
  bool north = false, east = false;
  p.Latitude(lat_deg, lat_min, north);
  p.Longitude(lon_deg, lon_min, east);
  if (what == "valid") return p.quality != gps_fix_invalid ? "1" : "0";
  if (what == "time-taken") return p.TimeStamp();
  if (what == "sat-time-taken") return p.time_text;
  if (what == "age") {
    // Up to 5 seconds the text is empty. Beyond that, half a unit is added before the division so
    // that it rounds: 250 s gives (250 + 30) / 60 = 4 min, and 302400 s gives (302400 + 43200) /
    // 86400 = 4 days.
    const unsigned long a = p.Age();
    char b[35];
    if (a <= 5)
      b[0] = '\0';
    else if (a < 240)
      std::snprintf(b, sizeof b, "%lu%ssec", a, "&nbsp;");
    else if (a < 10800)
      std::snprintf(b, sizeof b, "%lu%smin", (a + 30) / 60, "&nbsp;");
    else if (a < 259200)
      std::snprintf(b, sizeof b, "%lu%shr", (a + 1800) / 3600, "&nbsp;");
    else
      std::snprintf(b, sizeof b, "%lu%sdays", (a + 43200) / 86400, "&nbsp;");
    return b;
  }
  if (what == "latitude") return two_digits(lat_deg) + "&deg; " + minutes_text(lat_min) + "' " + (north ? "N" : "S");
  if (what == "longitude") return two_digits(lon_deg) + "&deg; " + minutes_text(lon_min) + "' " + (east ? "E" : "W");
  if (what == "google-maps-input")
    return two_digits(lat_deg) + "%B0+" + minutes_text(lat_min) + "%27+" + (north ? "N" : "S") + "+" +
           two_digits(lon_deg) + "%B0+" + minutes_text(lon_min) + "%27+" + (east ? "E" : "W");
  if (what == "sat-seen") return std::to_string(p.satellites_seen);
  if (what == "sat-tracked") return std::to_string(p.satellites_tracked);
  return error;
}

// --- reader

GPSMonitor::GPSMonitor(GPSManager& manager) : manager_(manager) {}

GPSMonitor::~GPSMonitor() {
  // The reader must have been stopped before it is destroyed. The port may still be open then,
  // because Stop leaves the closing to the next timeout, so it is closed here if that timeout did
  // not come.
  ZT_ASSERT(!running_ || !"~GPSMonitor");
  if (fd_ >= 0) ::close(fd_);
}

void GPSMonitor::Start(std::string const& path) {
  {
    // Path and flags are also read by ReopenSession on the loop, so the loop is paused while they
    // change. The port itself is opened later, when the timeout set below calls ReopenSession.
    loop_hold h(*this);
    path_ = path;
    open_failure_reported_ = 0;
    running_ = true;
  }
  set_timeout(1);
}

void GPSMonitor::ChangeDevice(std::string const& path) {
  {
    loop_hold h(*this);
    path_ = path;
    // Clearing the mark lets a failure on the new device be logged once again. The old port stays
    // open until the timeout.
    open_failure_reported_ = 0;
  }
  set_timeout(1);
}

void GPSMonitor::Stop() {
  {
    loop_hold h(*this);
    // Only the flag changes here. ReopenSession closes the port on its next call and, finding
    // running_ false, does not open it again.
    running_ = false;
  }
  set_timeout(1);
}

void GPSMonitor::ReopenSession() {
  // Every reopening starts from nothing. The unfinished line is dropped too, or the tail of the
  // old session would be joined to the first bytes of the new one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  if (!running_) {
    set_timeout(0);
    return;
  }
  fd_ = open_serial(path_.c_str(), B19200, 8, 1, 0, 0, false);
  if (fd_ < 0) {
    // The port is tried again every retry_ms, so without this mark a missing device would fill the
    // log with the same line.
    if (open_failure_reported_ == 0) {
      open_failure_reported_ = 1;
      say("Unable to open GPS port " + path_);
    }
    set_timeout(retry_ms);
    return;
  }
  // readable reads until the port has nothing left. On a blocking descriptor that last read would
  // hold up the whole loop.
  descriptor_nonblocking(fd_, true);
  set_timeout(0);
}

bool GPSMonitor::get_event_set(int& fd, int& events) {
  // Without an open port there is nothing to wait for, and the reader is driven by its timeout
  // alone.
  if (fd_ < 0) return false;
  fd = fd_;
  events = zlb::async::readable_event;
  return true;
}

bool GPSMonitor::timeout() {
  ReopenSession();
  return true;
}

bool GPSMonitor::errored() {
  ReopenSession();
  return true;
}

bool GPSMonitor::writable() {
  ZT_ASSERT(!"writable");
  return true;
}

bool GPSMonitor::readable() {
  for (;;) {
    // Checked on each pass because the descriptor belongs to ReopenSession, which sets it to -1
    // when closing or when an open fails.
    if (fd_ < 0) return true;
    char chunk[read_size];
    const ssize_t n = ::read(fd_, chunk, read_size);
    if (n == 0) return true;
    if (n < 0) {
      // EAGAIN is the normal end, meaning all waiting bytes were taken. Other errors count as a
      // broken session, which is closed and opened anew.
      if (errno != EAGAIN && errno != EWOULDBLOCK) ReopenSession();
      return true;
    }
    receive(chunk, static_cast<size_t>(n));
  }
}

void GPSMonitor::receive(char const* data, size_t length) {
  buffer_.append(data, ::strnlen(data, length));  // a zero byte ends the chunk
  // A read can end anywhere in a sentence. Whole lines are taken out and parsed, and the remainder
  // waits in buffer_ for the next chunk.
  std::string line;
  while (read_line(buffer_, line)) ParseLine(line);
  // No line end in sight: whatever this is, it is not a sentence.
  if (buffer_.size() > longest_line) buffer_.clear();
}

void GPSMonitor::ParseLine(std::string const& line) {
  if (line.empty() || line[0] != '$') return;
  // The checksum is tested before the identifier, so a damaged sentence of any kind is counted,
  // including kinds that would be ignored below.
  if (!checksum_holds(line)) {
    bad_sentences_.fetch_add(1);
    return;
  }
  CommaParser::Parser p(line, 1, false);
  std::string id;
  if (!CommaParser::GetNext(p, id)) return;
  if (id == "GPGGA")
    parse_gga(line);
  else if (id == "GPGSV")
    parse_gsv(line);
}

void GPSMonitor::parse_gga(std::string const& line) {
  // Parsing starts at index 1, behind the "$", so that the first field is the bare identifier.
  CommaParser::Parser p(line, 1, false);
  std::string id, lat_hemi, lon_hemi, unit;
  int time = 0, quality = 0, tracked = 0;
  float lat = 0, lon = 0, altitude = 0;
  // The results of these calls are ignored on purpose of the defaults above: a field that is empty
  // or not a number leaves 0 behind. Fields are taken strictly by position, so none of these calls
  // can be dropped or moved.
  CommaParser::GetNext(p, id);
  CommaParser::GetNext(p, time);
  CommaParser::GetNext(p, lat);
  CommaParser::GetNext(p, lat_hemi);
  CommaParser::GetNext(p, lon);
  CommaParser::GetNext(p, lon_hemi);
  CommaParser::GetNext(p, quality);
  CommaParser::GetNext(p, tracked);
  CommaParser::SkipNext(p);
  CommaParser::GetNext(p, altitude);
  CommaParser::GetNext(p, unit);
  std::string rest;
  // This test comes before the one for quality, so a shortened sentence clears the stored quality
  // whatever its own quality field says.
  if (p.Get(rest) == zt::utils::csvParser::no_field) {
    // A sentence cut short: the fix it belonged to is no longer known good.
    manager_.ClearFixQuality();
    return;
  }
  // A complete sentence without a fix leaves the last stored one valid. Returning before the range
  // test also keeps its often empty coordinates from being counted as bad.
  if (quality == 0) return;
  // A fix at a place that cannot be is line noise or a receiver fault.
  if (!coordinate_holds(lat, 90) || !coordinate_holds(lon, 180) || (lat_hemi != "N" && lat_hemi != "S") ||
      (lon_hemi != "E" && lon_hemi != "W")) {
    bad_sentences_.fetch_add(1);
    return;
  }
  std::string text;
  // The number packs hhmmss: 123519 gives 12, then 3519 / 100 = 35, then 19. A leading zero is
  // lost in 010203 but two_digits restores it. 0 is treated as no time, which takes in midnight as
  // well as a missing field.
  if (time != 0) {
    const unsigned t = static_cast<unsigned>(time);
    text = two_digits(t / 10000) + ":" + two_digits((t % 10000) / 100) + ":" + two_digits(t % 100) + " UTC";
  }
  // A quality outside 0 to 8 is converted to 0, and SetLocation drops that, so quality 9 changes
  // nothing.
  manager_.SetLocation(static_cast<GPSFixQualityEnum>(ConvertFixQuality(quality)), text, tracked, lat,
                       lat_hemi == "N", lon, lon_hemi == "E");
}

void GPSMonitor::parse_gsv(std::string const& line) {
  CommaParser::Parser p(line, 1, false);
  std::string id, field;
  int total = -1, number = -1;
  CommaParser::GetNext(p, id);
  if (!CommaParser::GetNext(p, total)) total = -1;
  if (!CommaParser::GetNext(p, number)) number = -1;
  CommaParser::SkipNext(p);
  // Both numbers must be readable, for without the sentence number it is unknown whether the count
  // should restart or go on.
  if (total == -1 || number == -1) return;
  // A sentence with no satellite fields returns here, before CountSatellitesSeen could reset the
  // count to 0.
  if (p.Get(field) == zt::utils::csvParser::no_field) return;
  int blocks = 0;
  // Get looks at the current field without moving on, so three skips and one Increment step over
  // the four fields of a block. A block counts when its fourth field is present, even if empty, so
  // "15,40,083," followed by another block is still a satellite.
  while (p.Get(field) != zt::utils::csvParser::no_field) {
    CommaParser::SkipNext(p);
    CommaParser::SkipNext(p);
    CommaParser::SkipNext(p);
    if (p.Get(field) == zt::utils::csvParser::no_field) break;
    p.Increment();
    ++blocks;
  }
  manager_.CountSatellitesSeen(number == 1, blocks);
}

// --- module controller

std::atomic<int> GPSModuleController::live_{0};

GPSModuleController::GPSModuleController(gps_module_link& cellular, GPSManager* gps) : cellular_(cellular), gps_(gps) {
  live_.fetch_add(1);
}

GPSModuleController::~GPSModuleController() {
  bool handed_off;
  {
    zlb::os::mutex_guard g(lock_);
    handed_off = deleted_;
  }
  // The object must not be deleted directly. AsyncDelete sets deleted_ first, and then either it
  // or the thread performs the delete.
  ZT_ASSERT(handed_off || !"~GPSModuleController");
  live_.fetch_sub(1);
}

bool GPSModuleController::Start() {
  zlb::os::mutex_guard g(lock_);
  if (running_.load()) return true;
  // After a Stop the old thread may still be there, and raising running_ is enough to put it back
  // to work. A new thread is made when none is left.
  if (threads_ == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const int rc = ::pthread_create(&id, &attr, &GPSModuleController::StaticStartObjectThread, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      ZT_ASSERT(!"Start");
      return false;
    }
    // The new thread begins by taking lock_, which is still held here, so it cannot reach its own
    // --threads_ before this count is in place.
    ++threads_;
  }
  running_.store(true);
  return true;
}

void GPSModuleController::Stop() {
  zlb::os::mutex_guard g(lock_);
  // The thread is not waited for. It sees the flag on a later pass, cancels a fix it had requested
  // and then idles.
  running_.store(false);
}

void GPSModuleController::AsyncDelete() {
  bool destroy;
  {
    zlb::os::mutex_guard g(lock_);
    if (deleted_) {
      ZT_ASSERT(!"AsyncDelete");
      return;
    }
    running_.store(false);
    // The thread uses gps_ under lock_ and after a null check, so once this block ends the manager
    // may be destroyed. cellular_ is still used by a thread that is finishing and must outlive it.
    gps_ = nullptr;
    deleted_ = true;
    destroy = threads_ == 0;
  }
  // The delete stands outside the block because the guard must release lock_ before the mutex goes
  // with the object. With a thread still counted, that thread deletes the object instead.
  if (destroy) delete this;
}

void* GPSModuleController::StaticStartObjectThread(void* self) {
  auto* c = static_cast<GPSModuleController*>(self);
  bool deleted;
  {
    zlb::os::mutex_guard g(c->lock_);
    deleted = c->deleted_;
  }
  if (!deleted) c->ThreadMain();
  bool destroy;
  {
    zlb::os::mutex_guard g(c->lock_);
    if (c->threads_ == 0)
      ZT_ASSERT(!"StaticStartObjectThread");
    else
      --c->threads_;
    // Decided under the same lock as in AsyncDelete, so exactly one side sees both no thread and
    // deleted_ set.
    destroy = c->threads_ == 0 && c->deleted_;
  }
  if (destroy) delete c;
  return nullptr;
}

void GPSModuleController::sleep_s(unsigned seconds) {
  zt::platform::current_clock().sleep(std::chrono::seconds(seconds));
}

void GPSModuleController::ThreadMain() {
  enum action { none, requested, cancelled };
  unsigned sleep = 1;
  bool fix_active = false;
  unsigned fix_time = 0;
  action last = none;
  for (;;) {
    {
      // Deactivate takes this lock through AsyncDelete while it holds the manager's control_lock_.
      // Whatever is called on gps_ in here must therefore not take control_lock_, or the two
      // threads could block each other.
      zlb::os::mutex_guard g(lock_);
      if (deleted_ || gps_ == nullptr || !gps_->enabled()) break;
      // The outcome of the previous pass is handed over here. Commands are sent without the lock,
      // so their result waits in last until the lock is held and gps_ is known to be there. A
      // failed request leaves the flag set and is tried again.
      if (last == requested) gps_->clear_locate_request();
      if (last == cancelled) gps_->clear_outstanding_locate();
    }
    sleep_s(sleep);
    bool debug, locate, running;
    unsigned period;
    {
      zlb::os::mutex_guard g(lock_);
      if (deleted_ || gps_ == nullptr) break;
      debug = gps_->debug();
      locate = gps_->locate_request();
      period = gps_->period();
      running = running_.load();
    }
    // While the module cannot take commands the thread checks less often, every 4 seconds, and
    // keeps its fix state unchanged.
    if (!cellular_.ready_to_send_at_command()) {
      sleep = 4;
      last = none;
      continue;
    }
    if (!running) {
      // fix_time is cleared here, unlike in the cancel further down, so a periodic fix is due at
      // once when running_ is raised again.
      if (fix_time != 0) {
        DisableGPSFix(debug);
        fix_active = false;
        fix_time = 0;
        last = cancelled;
      } else {
        last = none;
      }
      sleep = 4;
      continue;
    }
    const unsigned now = static_cast<unsigned>(UptimeSeconds());
    const int since = static_cast<int>(now - fix_time);
    // A period of 0 means fixes on request only. Otherwise the first is due at once and the next
    // ones period seconds after the last request. The difference is taken unsigned first, so a
    // wrap of the uptime does no harm.
    const bool due = locate || (period != 0 && (fix_time == 0 || since >= static_cast<int>(period)));
    if (due) {
      if (EnableGPSFix(debug)) {
        fix_active = true;
        fix_time = static_cast<unsigned>(UptimeSeconds());
        last = requested;
      } else {
        last = none;
      }
    } else if (fix_active && fix_time != 0 && since > FIX_HOLD_S) {
      // Reached when no new request came for over 239 seconds. With a period of 600, a fix
      // requested at 1000 s is cancelled at about 1240 s and requested again at 1600 s, because
      // fix_time is kept. With a period of 60 each new request restarts the wait.
      if (DisableGPSFix(debug)) {
        fix_active = false;
        last = cancelled;
      } else {
        last = none;
      }
    } else {
      last = none;
    }
    sleep = 1;
  }
  // The module is told to end a fix still active when the loop breaks off. gps_ may be gone by
  // now, so the debug setting is not read.
  if (fix_active) DisableGPSFix(false);
}

namespace {

void say_answer(std::string const& head, ATCommandResponse r, std::string const& reply) {
  say(head + ATCommandResponseToString(r));
  std::cout << shown(reply) << std::endl;
}

}  // namespace

bool OptionGPSModuleController::IsGPSInterfaceEnabled(bool debug, bool& supported, bool& retry) {
  retry = false;
  std::string reply;
  // There are four outcomes: the interface is on (true), it is off (false with supported
  // unchanged), GPS is not available (supported false), or the module gave no usable answer yet
  // (retry true).
  const ATCommandResponse r = cellular_.send_at_command("_OIFACE?", reply);
  if (r == bad_parameter || r == error) {
    say("Unable to determine wireless mode");
    if (debug) say_answer("Wireless determination response is ", r, reply);
    supported = false;
    return false;
  }
  if (r == not_ready || r == timeout) {
    if (debug) say_answer("Unable to set the wireless mode into GPS mode, ", r, reply);
    retry = true;
    return false;
  }
  const size_t at = reply.find("GPS: ");
  // The character behind "GPS: " is the state, five places after the match. Anything but '0'
  // counts as on, and the length test covers a reply that ends right there.
  if (at != std::string::npos && at + 5 < reply.size()) return reply[at + 5] != '0';
  say("Unable to parse wireless mode answer");
  supported = false;
  return false;
}

bool OptionGPSModuleController::EnableGPSFix(bool debug) {
  // True means that there is nothing to repeat, not that a fix is under way. ThreadMain then takes
  // the request as done and clears it, so an unsupported module is not asked each second.
  if (!gps_supported_) return true;
  if (!gps_interface_on_) {
    bool retry = false;
    gps_interface_on_ = IsGPSInterfaceEnabled(debug, gps_supported_, retry);
    if (!gps_interface_on_) {
      if (!gps_supported_) return true;
      if (retry) {
        sleep_s(10);
        return false;
      }
      std::string reply;
      const ATCommandResponse r = cellular_.send_at_command("_OIFACE=\"GPS\",1", reply);
      switch (r) {
        case ok:
          say("Wireless interface is being restated in GPS mode");
          cellular_.restart_module(false);
          // False is returned although the command worked, because the module is restarting. The
          // request stays open, and a later pass skips this block and sends the fix command.
          gps_interface_on_ = true;
          sleep_s(10);
          return false;
        case bad_parameter:
        case error:
          say("GPS is not supported ");
          if (debug) say_answer("Wireless response is ", r, reply);
          gps_supported_ = false;
          return true;
        case not_ready:
        case timeout:
          if (debug) say_answer("Unable to set the wireless mode into GPS mode, ", r, reply);
          sleep_s(10);
          return false;
      }
      ZT_ASSERT(!"EnableGPSFix");
      return true;
    }
  }
  std::string reply;
  const ATCommandResponse r = cellular_.send_at_command("_OGPS=1", reply);
  // An error answer counts as done too, so the command is not sent again on the next pass. Other
  // failures return false and are retried.
  if (r == ok || r == error) return true;
  if (debug) say_answer("Unable to request a GPS fix, ", r, reply);
  return false;
}

bool OptionGPSModuleController::DisableGPSFix(bool debug) {
  // Without support, or before the interface was found on, no fix can have been requested, and
  // cancelling counts as done without a command.
  if (!gps_supported_ || !gps_interface_on_) return true;
  std::string reply;
  const ATCommandResponse r = cellular_.send_at_command("_OGPS=0", reply);
  if (r == ok) return true;
  if (debug) say_answer("Unable to cancel a GPS fix, ", r, reply);
  return false;
}

GPSModuleController* GPSModuleControllerFactory(FactoryConfig::ModuleType type, GPSManager* gps,
                                                gps_module_link& cellular) {
  const unsigned t = static_cast<unsigned>(type);
  if (t != 5 && t != 7 && t != 10) ZT_ASSERT(!"GPSModuleControllerFactory");
  // The caller gets ownership but must give it up through AsyncDelete, since the destructor
  // asserts that this was called.
  return new OptionGPSModuleController(cellular, gps);
}

// --- manager

GPSManager::GPSManager(zt::qnv::arena& a, manager& cellular, FactoryConfig::ModuleType type)
    : GPSManager(a.store, static_cast<gps_module_link&>(cellular), type) {}

GPSManager::GPSManager(zlb::configs::agent& store, gps_module_link& cellular, FactoryConfig::ModuleType type)
    : zlb::async::core(priority), cellular_(cellular), module_type_(type) {
  element_.insert(store, key, "");
}

GPSManager::~GPSManager() {
  if (monitor_) Stop();
  // Stop has already released the controller if there was a monitor. This branch covers a
  // controller that is left without one.
  if (controller_ != nullptr) {
    controller_->Stop();
    controller_->AsyncDelete();
    controller_ = nullptr;
  }
}

zlb::configs::field_table GPSManager::fields() {
  using namespace zlb::configs;
  // One table serves both Update and Finalise, so reading and writing cannot drift apart. The
  // letters name the stored fields, and changing one would leave existing settings unread.
  return {unsigned_flag('d', debug_), unsigned_flag('e', enabled_), unsigned_flag('l', log_),
          unsigned_number('p', period_)};
}

void GPSManager::Update() { zlb::configs::read_fields(element_, fields()); }

void GPSManager::Finalise() { zlb::configs::write_fields(element_, fields()); }

bool GPSManager::Start(std::string const& gps_port) {
  zlb::os::mutex_guard g(control_lock_);
  started_.store(true);
  gps_port_ = gps_port;
  return Activate();
}

void GPSManager::Stop() {
  // control_lock_ serialises starting, stopping and configuring. The loop's path into the manager
  // uses position_lock_ instead, so the reader can finish a sentence while this call waits for the
  // loop.
  zlb::os::mutex_guard g(control_lock_);
  started_.store(false);
  Deactivate();
}

void GPSManager::Configure(bool enable, int period, bool log) {
  zlb::os::mutex_guard g(control_lock_);
  // Without a change nothing may happen, because Activate on a running manager calls ChangeDevice
  // and reopens the port. A change of the period or log flag alone does go that way.
  if (enable == enabled_.load() && static_cast<unsigned>(period) == period_.load() && log == log_.load()) return;
  enabled_.store(enable);
  period_.store(static_cast<unsigned>(period));
  log_.store(log);
  // Before Start the values are merely kept, and Start applies them through Activate.
  if (!started_.load()) return;
  if (enable)
    Activate();
  else
    Deactivate();
}

void GPSManager::SetDisableFeature() {
  zlb::os::mutex_guard g(control_lock_);
  enabled_.store(false);
  Deactivate();
}

void GPSManager::LocateRequest() {
  if (!enabled_.load()) return;
  // Two flags follow a request: locate_request_ until the thread has asked the module,
  // outstanding_locate_ until a fix arrives or is cancelled. The outstanding one is set first, so
  // the thread cannot see a request without it.
  outstanding_locate_.store(true);
  locate_request_.store(true);
}

bool GPSManager::Activate() {
  if (!started_.load() || !enabled_.load()) return true;
  if (debug_.load() && gps_port_.empty()) say("No GPS port defined");
  if (!monitor_) {
    // The loop has to run and know the client before the reader's Start, which pauses the loop
    // through the client's core and then sets its timeout.
    start();
    monitor_ = std::make_unique<GPSMonitor>(*this);
    insert_client(*monitor_);
    monitor_->Start(gps_port_);
  } else {
    monitor_->ChangeDevice(gps_port_);
  }
  if (controller_ == nullptr) {
    controller_ = GPSModuleControllerFactory(module_type_, this, cellular_);
    controller_->Start();
  }
  return true;
}

void GPSManager::Deactivate() {
  locate_request_.store(false);
  outstanding_locate_.store(false);
  if (controller_ != nullptr) {
    // The controller goes first and lets go of its pointer to this manager. A later Activate
    // builds a new one even if the old thread is still finishing.
    controller_->Stop();
    controller_->AsyncDelete();
    controller_ = nullptr;
  }
  if (monitor_) {
    monitor_->Stop();
    // Out of the loop before it goes: its destructor closes the port.
    remove_client(*monitor_);
    monitor_.reset();
    stop();
  }
}

void GPSManager::SetLocation(GPSFixQualityEnum quality, std::string const& time_text, int tracked, float latitude,
                             bool north, float longitude, bool east) {
  if (quality == gps_fix_invalid) return;
  GPSPosition copy;
  {
    zlb::os::mutex_guard g(position_lock_);
    position_.Set(quality, time_text, tracked, latitude, north, longitude, east);
    // The log line is made from a copy, so the lock is not held during output and the line shows
    // this very fix even if another is stored meanwhile.
    copy = position_;
  }
  outstanding_locate_.store(false);
  if (!log_.load()) return;
  unsigned lat_deg, lon_deg;
  float lat_min, lon_min;
  bool n, e;
  copy.Latitude(lat_deg, lat_min, n);
  copy.Longitude(lon_deg, lon_min, e);
  say(coordinate_text(lat_deg, lat_min) + " " + (n ? "N" : "S") + " " + coordinate_text(lon_deg, lon_min) + " " +
      (e ? "E" : "W"));
}

void GPSManager::ClearFixQuality() {
  zlb::os::mutex_guard g(position_lock_);
  // Just the quality changes. The last coordinates and their age can still be reported, with
  // "valid" answering 0.
  position_.quality = gps_fix_invalid;
}

void GPSManager::CountSatellitesSeen(bool restart, int blocks) {
  zlb::os::mutex_guard g(position_lock_);
  // The first sentence of a group restarts the sum and the following ones add their blocks, so
  // between the sentences of a group the count is a partial one.
  if (restart) position_.satellites_seen = 0;
  position_.satellites_seen += blocks;
}

GPSPosition GPSManager::GetPosition() {
  zlb::os::mutex_guard g(position_lock_);
  // Returns a copy made under the lock, so a caller does not see a fix half replaced by the loop.
  return position_;
}

}  // namespace zt::qnv::wls_3g
