// Small helpers the daemon's managers share: event-rate limits, counters and
// checksums, number and time texts, finding and stopping outside processes,
// field splitting of received text, serial-port set-up, temporary names,
// path checks and Base64. They report problems on standard output and
// never throw.
//
// Paths given to these functions are paths of the unit ("/var/run/x.pid",
// "/dev/ttyS0"); they are resolved under the unit root when opened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace zt::qnv {

// At most max_events events per window of period seconds (0 = unlimited).
class rate_limit {
 public:
  rate_limit() = default;
  // True when one more event may happen now; counts it. Callable from any
  // thread: the alarm senders share the daemon's limiters.
  bool can_event();

  std::atomic<unsigned long> period{3600};
  std::atomic<unsigned long> max_events{10};

 private:
  std::mutex lock_;
  unsigned long window_end_ = 0;
  unsigned long count_ = 0;
};

// A 64-bit total fed from a wrapping 32-bit counter: readings are added as
// differences; a jump of 0x3FFFFFFF or more (a reset) adds nothing.
class Counter64BitSetFrom32Bit {
 public:
  void Set(unsigned reading);
  unsigned long long Get() const { return total_; }

 private:
  unsigned long long total_ = 0;
  unsigned last_ = 0;
};

// The Internet checksum (RFC 1071) of a block, words taken little-endian.
unsigned short CalculateCheck(const unsigned char* data, unsigned length);

// Whole seconds of the monotonic clock.
unsigned long UptimeSeconds();

// Texts written into the caller's buffer of the given size (snprintf rules).
void format_byte_count(unsigned long long bytes, char* buf, int size);
void convert_time_to_str(unsigned long seconds, char* buf, int size);
void format_packet_count(unsigned long long count, char* buf, int size);
// The time of day in UTC, "hh:mm:ss".
std::string timestamp_now();

bool FileExists(const char* path);

// Makes the file at the unit path hold exactly these bytes: true when it
// does afterwards. A file that holds them already is left as it is (not
// opened for writing, its times kept), so a save that changed nothing
// rewrites nothing; a new file is made with the mode given. A link in the
// file's place is refused (false), never written or read through.
bool write_unit_file(const char* path, const void* data, std::size_t size, mode_t mode);

// The pid of the first of the unit's own processes (platform/processes.h)
// whose command line (arguments joined by blanks) begins with the words of
// command: "/bin/pppd" finds a pppd started with arguments, ".../ttyS1" never
// finds ".../ttyS10". 0 when none does. Processes with an empty command line
// (kernel threads, zombies) never match.
int check_process(const char* command);
// Sends SIGTERM to the process check_process finds; with wait, checks once a
// second for 11 seconds whether it is gone and then sends SIGKILL. Messages
// start with prefix ("Util" when null) when verbose.
void kill_process(const char* command, bool wait, const char* prefix = nullptr, bool verbose = false);
// The live process whose pid the file holds, or 0.
int check_process_by_pid_file(const char* path);
// As kill_process for the pid the file holds; false when there is none.
bool kill_process_by_pid_file(const char* path, bool wait);

// A unit path "/tmp/ztqnv.unique.N" no other caller gets in the next 100000
// calls; a stale file of that name is removed. The caller creates the file.
std::string short_lived_unique_temp_file();

void SplitIntoDirectoryAndFileName(const std::string& path, std::string& dir, std::string& file);
// True for a relative path that never climbs above its start.
bool IsPathBelowCurrentDirectory(const std::string& path);
std::string EscapeStringCustomList(const std::string& text, const std::set<char>& special, char escape);

// Comma-separated fields: the length of the field starting at or after pos
// (pos moves onto it), or -1 when there is none; continue with pos = next.
// A field may be double-quoted (the quotes are not part of it).
inline constexpr unsigned FIELD_NPOS = static_cast<unsigned>(std::string::npos);
int parse_comma_delim_string(const std::string& text, unsigned& pos, unsigned& next);
bool parse_comma_delim_integer(const std::string& text, unsigned& pos, unsigned& next, int& value);

// Sets or clears O_NONBLOCK; the result of the setting call.
int descriptor_nonblocking(int fd, bool on);
// Raw 8-bit terminal mode with no speed; false after a message on failure.
bool serial_raw_mode(int fd);
// Opens a serial port read-write and non-blocking at a terminal speed code.
// parity: 0 none, 1 odd, other even; flow: 0 none, 1 RTS/CTS, 2 XON/XOFF,
// 3 both (the serial library's parity and flow values). The descriptor, or -1.
int open_serial(const char* device, unsigned speed, int data_bits, int stop_bits, int parity, int flow,
                bool verbose);

// Base64 (RFC 4648 alphabet, "=" fill, no line breaks), appended to a string
// in pieces.
struct base64_encodestate {
  int step;
  char result;
  int stepcount;
};
void base64_init_encodestate(base64_encodestate* state);
char base64_encode_value(char value);
int base64_encode_block(const char* data, int length, std::string& out, base64_encodestate* state);
int base64_encode_blockend(std::string& out, base64_encodestate* state);

}  // namespace zt::qnv
