// The shared helpers of the daemon's managers.
#include "monitor/utils.h"

#include "monitor/file-writer.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/root.h"
#include "zlb/os/mutex.h"
#include "zlb/os/time.h"
#include "zlb/os/write-all.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

namespace zt::qnv {

namespace {

constexpr unsigned KILL_CHECKS = 11;
constexpr unsigned long ONE_SECOND_US = 1000000UL;
// How long a killed process may take to be gone before the caller goes on
// regardless (one in uninterruptible sleep may take longer).
constexpr std::chrono::milliseconds KILLED_WAIT{2000};

// A process that has ended but that its parent has not reaped yet (an
// orphan waits for the first process, which may take its time) runs no
// more: its state in /proc/<pid>/stat is Z.
bool process_exists(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the process can be signalled. Numbers of 0 and
  // below are turned away first, since kill would take them for process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // kill has already found the process, so a state that cannot be read counts as still running;
  // the same holds for the other early returns below.
  if (fd < 0) return true;
  char stat[512];
  ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view text(stat, static_cast<std::size_t>(n));
  // The program's name stands in parentheses and may itself hold blanks or a ")", so the search
  // runs from the end. In "12 (a) b) S 1" the last ")" is followed by a blank and then the state,
  // two places on.
  const auto end = text.rfind(')');
  if (end == std::string_view::npos || end + 2 >= text.size()) return true;
  return text[end + 2] != 'Z' && text[end + 2] != 'X';
}

// SIGTERM, then with wait up to 11 checks a second apart before SIGKILL.
void terminate(pid_t pid, bool wait, const char* prefix, const char* what, bool verbose) {
  if (verbose) std::cout << prefix << ": sending SIGTERM to " << what << std::endl;
  ::kill(pid, SIGTERM);
  // Without wait the caller continues while the process may still be shutting down, and no SIGKILL
  // follows.
  if (!wait) return;
  // Each check that still finds the process is followed by a second's delay, so SIGKILL comes
  // after about 11 s. A process that ends sooner is noticed at the next check.
  for (unsigned i = 0; i < KILL_CHECKS; ++i) {
    if (!process_exists(pid)) return;
    zlb::os::delay(ONE_SECOND_US);
  }
  if (verbose) std::cout << prefix << ": sending SIGKILL to " << what << std::endl;
  ::kill(pid, SIGKILL);
  // Callers start the program again next: the old one must not be seen.
  zt::platform::wait_for_process_end(pid, KILLED_WAIT);
}

// The positive pid written as decimal text in the first octets of a file;
// 0 when the file cannot be read or holds no such number.
pid_t read_pid_file(const char* path, std::size_t octets) {
  int fd = ::open(zt::platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[16] = {};
  // octets must be at most 15, as the terminating zero is written at text[n] in a buffer of 16.
  // The callers pass 7 and 8.
  ssize_t n = ::read(fd, text, octets);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // A negative or zero "pid" would signal a process group or every process.
  long pid = std::strtol(text, nullptr, 10);
  // strtol stops at the first character that is no digit, so "1234\n" gives 1234, and text without
  // a number gives 0. The upper limit keeps the value within a 32-bit pid.
  return pid > 0 && pid <= 0x7FFFFFFFL ? static_cast<pid_t>(pid) : 0;
}

bool read_attributes(int fd, termios& t) { return ::tcgetattr(fd, &t) == 0; }

}  // namespace

bool rate_limit::can_event() {
  // Zero means no limit. It returns before the count or the window is touched, so a limit set
  // later does not inherit these events.
  if (max_events == 0) return true;
  // Check and increment happen under one lock; otherwise two threads could both take the last
  // place in the window.
  std::lock_guard<std::mutex> g(lock_);
  unsigned long now = zlb::os::uptime();
  // The first event opens the first window, in the unit's first second too.
  if (count_ == 0 || now > window_end_) {
    // The window is fixed, not sliding: refused events do not extend it, and the event that opens
    // it is counted as its first.
    window_end_ = now + period;
    count_ = 1;
    return true;
  }
  if (count_ < max_events) {
    ++count_;
    return true;
  }
  return false;
}

void Counter64BitSetFrom32Bit::Set(unsigned reading) {
  // Unsigned subtraction works modulo 2^32, so a counter that wrapped from 0xFFFFFFF0 to 0x10
  // still gives the true difference 0x20.
  unsigned delta = reading - last_;
  // A larger difference is taken for a reset and adds nothing, so readings must come often enough
  // for real growth between two of them to stay within this limit. The reading is stored either
  // way, and counting goes on from the new value.
  if (delta <= 0x3FFFFFFEU) total_ += delta;
  last_ = reading;
}

unsigned short CalculateCheck(const unsigned char* data, unsigned length) {
  // The sum is wider than 16 bits, so carries gather in its upper part and are folded in at the
  // end. One fold may produce another carry, hence the loop: 0x1FFFF becomes 0x10000 and then 1.
  unsigned long sum = 0;
  unsigned i = 0;
  for (; i + 1 < length; i += 2) sum += data[i] + 256UL * data[i + 1];
  // An odd last octet counts as the low half of a word whose high half is zero.
  if (i < length) sum += data[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<unsigned short>(~sum & 0xFFFF);
}

unsigned long UptimeSeconds() {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(zt::platform::current_clock().monotonic());
  return t.count() > 0 ? static_cast<unsigned long>(t.count()) : 0;
}

void format_byte_count(unsigned long long bytes, char* buf, int size) {
  struct unit {
    unsigned long long value;
    const char* name;
  } const units[] = {{1ULL << 40, "TB"}, {1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "kB"}};
  // Units run from largest to smallest, so the first one not above the value is the right one.
  // Below 1024 none fits and the plain byte count is printed.
  for (const unit& u : units) {
    if (bytes < u.value) continue;
    unsigned long whole = static_cast<unsigned long>(static_cast<std::uint32_t>(bytes / u.value));
    // Dividing by the next smaller unit and taking the remainder modulo 1024 gives the fraction in
    // 1024ths; times 25/256 turns it into hundredths. For 1536 that is 512, then 50. The largest
    // remainder, 1023, gives 99, so the fraction cannot spill over into a third digit.
    unsigned long hundredths = static_cast<unsigned long>((bytes / (u.value / 1024)) % 1024 * 25 / 256);
    std::snprintf(buf, static_cast<std::size_t>(size), "%lu.%02lu %s", whole, hundredths, u.name);
    return;
  }
  std::snprintf(buf, static_cast<std::size_t>(size), "%llu B", bytes);
}

void convert_time_to_str(unsigned long seconds, char* buf, int size) {
  // Each part is divided down and then reduced by the next larger unit: 90061 s gives 1 day, 25 %
  // 24 = 1 hour, 1501 % 60 = 1 minute and 1 second.
  unsigned long days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, secs = seconds % 60;
  std::size_t n = static_cast<std::size_t>(size);
  if (days == 0)
    std::snprintf(buf, n, "%02lu:%02lu:%02lu", hours, minutes, secs);
  else if (days == 1)
    std::snprintf(buf, n, "%lu day %02lu:%02lu:%02lu", days, hours, minutes, secs);
  else
    std::snprintf(buf, n, "%lu days %02lu:%02lu:%02lu", days, hours, minutes, secs);
}

void format_packet_count(unsigned long long count, char* buf, int size) {
  char plain[32];
  int digits = std::snprintf(plain, sizeof(plain), "%llu", count);
  if (size <= 0) return;
  // digits / 3 is an upper estimate of the commas. Six digits count as two although "123,456" has
  // one, so that text is grouped from size 9 on, though 8 would hold it.
  if (digits + 1 > size || digits + digits / 3 + 1 > size) {
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", plain);
    return;
  }
  int out = 0;
  for (int i = 0; i < digits; ++i) {
    // A comma goes before a digit when the digits still to come, this one included, are a multiple
    // of three: in 1234567 before the 2 and the 5. The test for i > 0 keeps 123 from starting with
    // one.
    if (i > 0 && (digits - i) % 3 == 0) buf[out++] = ',';
    buf[out++] = plain[i];
  }
  buf[out] = '\0';
}

std::string timestamp_now() {
  time_t now = zt::platform::current_clock().wall().tv_sec;
  tm utc{};
  // gmtime_r fills the local structure, so concurrent callers share no buffer.
  gmtime_r(&now, &utc);
  char text[16];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool FileExists(const char* path) {
  int fd = ::open(zt::platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// Whether the file at the host path is a regular file of exactly these bytes
// (a link in its place is none).
bool file_holds(const std::string& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The size is compared first, so a longer file that merely begins with the bytes is ruled out
  // without reading it. If fstat fails, st is not looked at.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size;
  const char* expected = static_cast<const char*>(data);
  char piece[4096];
  for (std::size_t done = 0; same && done < size;) {
    // Reading no more than what is still expected keeps memcmp within data. A size of 0 skips the
    // loop, so an empty file matches empty data.
    ssize_t n = ::read(fd, piece, std::min(sizeof piece, size - done));
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means the file became shorter after fstat; it counts as different, like
    // a read error.
    if (n <= 0 || std::memcmp(piece, expected + done, static_cast<std::size_t>(n)) != 0) same = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same;
}

}  // namespace

bool write_unit_file(const char* path, const void* data, std::size_t size, mode_t mode) {
  const std::string file = zt::platform::unit_path(path);
  // file_holds takes the host path, while open_for_writing below gets the path as the caller gave
  // it. When the bytes match, mode is not applied either.
  if (file_holds(file, data, size)) return true;
  int fd = open_for_writing(path, true, mode);
  if (fd < 0) return false;
  bool ok = zlb::os::write_all(fd, data, size);
  ::close(fd);
  return ok;
}

int check_process(const char* command) {
  // The unit's own processes only: a daemon of the same name that another
  // unit runs on this host is never found, nor stopped.
  int pid = zt::platform::find_unit_process(command);
  // A failed scan is printed and then reported as 0, the same as "not running", so kill_process
  // does nothing in both cases.
  if (pid < 0) {
    std::cout << "Util: unable to open the /proc directory, " << std::strerror(errno) << std::endl;
    return 0;
  }
  return pid;
}

void kill_process(const char* command, bool wait, const char* prefix, bool verbose) {
  int pid = check_process(command);
  if (pid == 0) return;
  terminate(pid, wait, prefix ? prefix : "Util", command, verbose);
}

int check_process_by_pid_file(const char* path) {
  pid_t pid = read_pid_file(path, 8);
  // A missing or unreadable pid file gives pid 0, which process_exists refuses, so it ends in the
  // same 0 as a process that is gone.
  return process_exists(pid) ? pid : 0;
}

bool kill_process_by_pid_file(const char* path, bool wait) {
  pid_t pid = read_pid_file(path, 7);
  if (!process_exists(pid)) return false;
  // With wait false the true returned below says that SIGTERM was sent, not that the process has
  // ended. The empty texts are not printed, since verbose is off.
  terminate(pid, wait, "", "", false);
  return true;
}

std::string short_lived_unique_temp_file() {
  static zlb::os::mutex* lock = new zlb::os::mutex;  // lives as long as the process
  static unsigned counter = 0;
  unsigned n;
  {
    // The lock covers just the counter. Once a thread has its own number, the file check below can
    // run without it.
    zlb::os::mutex_guard g(*lock);
    n = counter;
    counter = (counter + 1) % 100000;
  }
  std::string name = "/tmp/ztqnv.unique." + std::to_string(n);
  std::string host = zt::platform::unit_path(name);
  struct stat st;
  // lstat looks at the entry itself, so a link that points nowhere is found as well, and unlink
  // removes the link, not its target.
  if (::lstat(host.c_str(), &st) == 0) {
    std::cout << "warning: temporary file " << name << " exists" << std::endl;
    ::unlink(host.c_str());
  }
  // The name is returned as the unit sees it, not as the host path, and no file is created; that
  // is left to the caller. The name comes up again after 100000 calls.
  return name;
}

void SplitIntoDirectoryAndFileName(const std::string& path, std::string& dir, std::string& file) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir.clear();
    file = path;
    return;
  }
  // dir must not be the same string as path: it is overwritten here, before the file name is cut
  // from path.
  dir = path.substr(0, slash);
  file = path.substr(slash + 1);
}

bool IsPathBelowCurrentDirectory(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '~') return false;
  // Counts how many directories deep the path stands below its start. The check works on the text
  // alone, so the path need not exist.
  long depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // The depth is checked at every "..", not at the end: "a/../../b" goes 1, 0, -1 and is
      // refused there, although "b" would bring it back to 0.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::string EscapeStringCustomList(const std::string& text, const std::set<char>& special, char escape) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The escape character gets no special treatment. If the text is to be decoded again, the
    // caller has to put it into special too.
    if (special.count(c)) out += escape;
    out += c;
  }
  return out;
}

int parse_comma_delim_string(const std::string& text, unsigned& pos, unsigned& next) {
  const std::size_t length = text.size();
  // pos is both input and output: the place to start from, then the start of the field's content.
  // A result of -1 means no field is left and leaves next as it was, while 0 is an empty field.
  if (pos == FIELD_NPOS || pos >= length) return -1;
  while (pos < length && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= length) return -1;
  if (text[pos] == '"') {
    ++pos;
    std::size_t close = text.find('"', pos);
    if (close == std::string::npos) {
      next = static_cast<unsigned>(length);
      return static_cast<int>(length - pos);
    }
    // The search for the comma starts at the closing quote, so commas inside the quotes are passed
    // over and any text after the quote is skipped.
    std::size_t comma = text.find(',', close);
    next = static_cast<unsigned>(comma == std::string::npos ? length : comma + 1);
    return static_cast<int>(close - pos);
  }
  std::size_t comma = text.find(',', pos);
  if (comma == std::string::npos) {
    // Marks the end of the walk: handed back as pos, it makes the next call return -1. The quoted
    // branch uses the text's length to the same effect.
    next = FIELD_NPOS;
    return static_cast<int>(length - pos);
  }
  next = static_cast<unsigned>(comma + 1);
  return static_cast<int>(comma - pos);
}

bool parse_comma_delim_integer(const std::string& text, unsigned& pos, unsigned& next, int& value) {
  int length = parse_comma_delim_string(text, pos, next);
  if (length < 0) return false;
  // The field is copied out first so that the conversion stops at its end. Text without digits
  // gives 0 and still counts as success; value is left alone only when there is no field.
  value = static_cast<int>(std::strtoul(text.substr(pos, static_cast<std::size_t>(length)).c_str(), nullptr, 10));
  return true;
}

int descriptor_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return flags;
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and passed
  // back with one bit changed.
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

bool serial_raw_mode(int fd) {
  termios t;
  if (!read_attributes(fd, t)) {
    std::cout << "Util: failed to get attributes on fd " << fd << ", " << std::strerror(errno) << std::endl;
    return false;
  }
  t.c_iflag = IGNBRK;
  t.c_oflag = (t.c_oflag & ~OPOST) | ONOCR;
  // Replacing the control flags as a whole also clears parity, a second stop bit and hardware flow
  // control left by an earlier user of the port.
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | IEXTEN);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    std::cout << "Util: failed to set attributes on fd " << fd << ", " << std::strerror(errno) << std::endl;
    return false;
  }
  return true;
}

int open_serial(const char* device, unsigned speed, int data_bits, int stop_bits, int parity, int flow,
                bool verbose) {
  // O_NONBLOCK keeps the open from waiting for a carrier and stays set on the descriptor returned.
  // O_NOCTTY keeps the port from becoming the daemon's controlling terminal.
  int fd = ::open(zt::platform::unit_path(device).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (verbose) std::cout << "Util: failed to open port " << device << ", " << std::strerror(errno) << std::endl;
    return -1;
  }
  termios t;
  if (!read_attributes(fd, t)) {
    // The message comes before the close, which could change errno.
    if (verbose)
      std::cout << "Util: failed to get attributes on port " << device << ", " << std::strerror(errno) << std::endl;
    ::close(fd);
    return -1;
  }
  bool software = flow == 2 || flow == 3, hardware = flow == 1 || flow == 3;
  t.c_iflag = IGNBRK | (software ? IXON | IXOFF : 0);
  tcflag_t size = data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
  // This assignment must come before the two speed calls: Linux keeps the speed bits in the same
  // field, and they would be wiped out here.
  t.c_cflag = CREAD | size | CLOCAL;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  if (parity != 0) t.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
  if (hardware) t.c_cflag |= CRTSCTS;
  t.c_oflag = (t.c_oflag & ~OPOST) | ONOCR;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | IEXTEN);
  // These two matter once a caller switches the descriptor to blocking: a read then waits for at
  // least one octet, with no time limit.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, static_cast<speed_t>(speed));
  ::cfsetospeed(&t, static_cast<speed_t>(speed));
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    if (verbose)
      std::cout << "Util: failed to set attributes on port " << device << ", " << std::strerror(errno) << std::endl;
    ::close(fd);
    return -1;
  }
  int dtr = TIOCM_DTR;
  ::ioctl(fd, TIOCMBIS, &dtr);  // not every port has modem lines (a pseudo-terminal has none)
  return fd;
}

// Needed before the first block of every text, since base64_encode_blockend does not reset the
// state.
void base64_init_encodestate(base64_encodestate* state) {
  state->step = 0;
  state->result = 0;
  state->stepcount = 0;
}

char base64_encode_value(char value) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Taken as unsigned, a negative char lands above 63 and gives "=" instead of an index before the
  // table.
  unsigned char v = static_cast<unsigned char>(value);
  return v > 63 ? '=' : alphabet[v];
}

int base64_encode_block(const char* data, int length, std::string& out, base64_encodestate* state) {
  for (int i = 0; i < length; ++i) {
    unsigned char octet = static_cast<unsigned char>(data[i]);
    unsigned char carried = static_cast<unsigned char>(state->result);
    // step is the position within a group of three octets, and result holds the bits not yet
    // written, already shifted into place. "foo" gives 25 (Z), then 32 | 6 = 38 (m), then 60 | 1 =
    // 61 (9) and 47 (v).
    switch (state->step) {
      case 0:
        out += base64_encode_value(static_cast<char>(octet >> 2));
        state->result = static_cast<char>((octet & 0x03) << 4);
        state->step = 1;
        break;
      case 1:
        out += base64_encode_value(static_cast<char>(carried | octet >> 4));
        state->result = static_cast<char>((octet & 0x0F) << 2);
        state->step = 2;
        break;
      default:
        out += base64_encode_value(static_cast<char>(carried | octet >> 6));
        out += base64_encode_value(static_cast<char>(octet & 0x3F));
        state->result = 0;
        state->step = 0;
        if (++state->stepcount == 18) state->stepcount = 0;
        break;
    }
  }
  // Counts all of out, including what it held before this call.
  return static_cast<int>(out.size());
}

int base64_encode_blockend(std::string& out, base64_encodestate* state) {
  // After one octet of a group two bits are left, after two octets four; they go out as one more
  // character and are padded to four. "f" ends as "Zg==" and "fo" as "Zm8=". A complete group
  // needs nothing.
  if (state->step == 1) {
    out += base64_encode_value(state->result);
    out += "==";
  } else if (state->step == 2) {
    out += base64_encode_value(state->result);
    out += "=";
  }
  return static_cast<int>(out.size());
}

}  // namespace zt::qnv
