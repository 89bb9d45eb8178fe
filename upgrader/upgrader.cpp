// The upgrade program's steps: check, stop, program, restart.
#include "upgrader/upgrader.h"

#include "hardware/board-support-factory.h"
#include "hardware/factory-config.h"
#include "monitor/branding.h"
#include "platform/system.h"
#include "zlb/log/outside-text.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks an upgrade image, stops the unit's processes, writes the payload to the image partition
// and restarts the unit. run() sets the order: validate_image() leaves the header and the open
// file in state(), the product check reads that header, kill_processes() opens the watchdog, and
// program_image() takes the file over and compares its header again before it erases anything. The
// checks in run() come before kill_processes(), so an image refused there leaves the unit running.
// The steps share state() and two static buffers, so they must run one after another in one
// thread.
extern char** environ;

namespace upgrader {

namespace img = zt::qnv::upgrader;
namespace platform = zt::platform;

namespace {

constexpr const char* IDENTITY = "upgrader";
constexpr std::size_t NEW_LINE_EVERY = 40;
// Read-back comparison runs in pieces of this size: a whole block in one
// read.
constexpr std::size_t VERIFY_SIZE = BLOCK_SIZE;

// Must hold HEADER_SIZE + BLOCK_SIZE octets: validate_image() reads blocks behind a copy of the
// header, while program_image() reads them to the start.
unsigned char buffer[BUFFER_SIZE];
// Apart from buffer, because reads_back() compares the two while the block just written is still
// in buffer.
unsigned char verify_buffer[VERIFY_SIZE];

// A console line: the text, "\n" and a flush.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Ends no line, so without the flush a progress mark could stay in stdout's buffer until the next
// newline.
void put(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void log(int priority, const char* text) { platform::system_log(priority, text); }

void sleep_seconds(int seconds) { platform::current_clock().sleep(std::chrono::seconds(seconds)); }

void leds(unsigned char status, unsigned char signal) {
  program_state& s = state();
  if (s.status_led) s.status_led->Mode(status);
  if (s.signal_led) s.signal_led->Mode(signal);
}

// Setting the descriptor to -1 makes a second call harmless; otherwise it could close a number
// that has since been given to another file.
void close_image() {
  program_state& s = state();
  if (s.image_fd >= 0) ::close(s.image_fd);
  s.image_fd = -1;
}

// Goes on after short reads, so a result below size means the end of the file and 0 means nothing
// was left. An error gives -1 even when some octets had already arrived.
ssize_t read_block(int fd, unsigned char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = ::read(fd, into + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

// Uses pread, so the descriptor's own position stays where it was. A size of 0 is true without a
// read.
bool reads_back(int flash, unsigned long offset, const unsigned char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    std::size_t n = size - done < VERIFY_SIZE ? size - done : VERIFY_SIZE;
    ssize_t r = ::pread(flash, verify_buffer, n, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // A short read fails like a differing octet, which catches a partition that ends inside the
    // block.
    if (r != static_cast<ssize_t>(n) || std::memcmp(verify_buffer, bytes + done, n) != 0) return false;
    done += n;
  }
  return true;
}

namespace {

// Appends what the partition holds over [0, size) to the digest, a block at
// a time with the watchdog fed after each; false when it cannot all be read.
bool digest_partition(int flash, unsigned long size, zlb::md5::sum& digest) {
  for (unsigned long done = 0; done < size;) {
    std::size_t n = size - done < VERIFY_SIZE ? size - done : VERIFY_SIZE;
    ssize_t r = ::pread(flash, verify_buffer, n, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(n)) return false;
    digest.append(verify_buffer, static_cast<int>(n));
    watchdog_tickle();
    done += n;
  }
  return true;
}

// The partition's size and erase block; false after the console line.
bool partition_geometry(int flash, unsigned long& size, unsigned long& erase_size) {
  // An erase size of 0 is refused here because program_image() divides by it and steps its erase
  // loop by it.
  if (platform::flash_partition_size(flash, size) != 0 || platform::flash_partition_erase_size(flash, erase_size) != 0 ||
      erase_size == 0) {
    say("upgrader: can't ioctl flash device");
    return false;
  }
  return true;
}

}  // namespace

// Built on the first call and shared from then on. restartinit() and watchdog_tickle() are called
// through plain function pointers without arguments, so this is how they reach the descriptors.
program_state& state() {
  static program_state s;
  return s;
}

// A negative descriptor makes this do nothing, so validation can pass it as a callback before
// kill_processes() has opened the device.
void watchdog_tickle() {
  if (state().watchdog_fd >= 0) platform::watchdog_device_feed(state().watchdog_fd);
}

// Returns 1 with the checked file open in state().image_fd, or -1 with that field at -1. The new
// descriptor stays in a local until the end, so each refusal after the open closes it itself.
int validate_image(char const* path) {
  program_state& s = state();
  close_image();
  int fd = ::open(platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string line = "can't open file: " + zt::qnv::log::outside_text(path);
    log(LOG_ERR, line.c_str());
    return -1;
  }
  struct stat st;
  if (!img::read_header(fd, s.header) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    log(LOG_ERR, "image file IO error");
    return -1;
  }
  std::memcpy(buffer, s.header, img::HEADER_SIZE);
  if (!img::parse_header(s.header).ident_ok) {
    log(LOG_ERR, "not a valid upgrade file");
    say("upgrader: invalid upgrade header.");
    ::close(fd);
    return -1;
  }
  // Whether the payload fits is known before anything stops.
  int flash = platform::flash_partition_open(platform::FLASH_IMAGE_PARTITION, O_RDONLY);
  if (flash < 0) {
    say("upgrader: can't open flash device");
    ::close(fd);
    return -1;
  }
  unsigned long size = 0, erase_size = 0;
  const bool known = partition_geometry(flash, size, erase_size);
  platform::flash_partition_close(flash);
  if (!known) {
    ::close(fd);
    return -1;
  }
  // read_header() has succeeded, so the file holds at least a header and the subtraction cannot
  // wrap. A payload exactly as large as the partition is accepted.
  const unsigned long long payload = static_cast<unsigned long long>(st.st_size) - img::HEADER_SIZE;
  if (payload > size) {
    log(LOG_ERR, "file too large for flash");
    say("upgrader: file too large for flash");
    ::close(fd);
    return -1;
  }
  // The block buffer past the header copy takes the reads.
  switch (img::check_digest(fd, s.header, watchdog_tickle, buffer + img::HEADER_SIZE, BLOCK_SIZE)) {
    case img::digest_result::read_error:
      log(LOG_ERR, "image file IO error");
      say("upgrader: IO error");
      ::close(fd);
      return -1;
    case img::digest_result::mismatch:
      log(LOG_ERR, "image file checksum failed");
      say("upgrader: checksum failed");
      ::close(fd);
      return -1;
    case img::digest_result::match:
      break;
  }
  // Keeping the descriptor ties programming to the file that was checked, even if another is
  // renamed over the path meanwhile.
  s.image_fd = fd;
  return 1;
}

// The order matters: init is stopped first so that it does not start again what the signals end,
// and SIGTERM gets five seconds to work before SIGKILL.
void kill_processes() {
  say("upgrader: killing tasks...");
  sleep_seconds(1);
  platform::signal_init(SIGTSTP);
  // From here any normal exit lets init go on. state() was first used before this registration, so
  // the handler runs before that object is destroyed.
  std::atexit(restartinit);
  ::sync();
  ::signal(SIGTERM, SIG_IGN);
  ::setpgrp();
  sleep_seconds(1);
  ::signal(SIGHUP, SIG_IGN);
  platform::signal_all(SIGTERM);
  sleep_seconds(5);
  platform::signal_all(SIGKILL);
  sleep_seconds(2);
  platform::console_reopen_stdout();
  // Opened only after the kill, when the process that held the device before is gone; many
  // watchdog drivers admit one opener at a time.
  state().watchdog_fd = platform::watchdog_device_open();
}

void restartinit() {
  say("upgrader: restarting init process...");
  platform::signal_init(SIGCONT);
  program_state& s = state();
  // Closed before the feeder starts, so that the feeder can open the device itself.
  if (s.watchdog_fd >= 0) ::close(s.watchdog_fd);
  s.watchdog_fd = -1;
  // The unit's own feeder takes the watchdog over again.
  const std::string program = platform::unit_path("/bin/watchdog");
  char device[] = "/dev/watchdog";
  char* args[] = {const_cast<char*>(program.c_str()), device, nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) == 0) {
    int status;
    // Waits for the started program to exit, so one that stayed in the foreground would hold up
    // this program's end.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void reboot_now() { platform::restart_unit(); }

int program_image(char const* path) {
  program_state& s = state();
  const auto started = platform::current_clock().monotonic();
  int image = s.image_fd;
  // Ownership moves to the local, which fail() or the success path closes; close_image() can then
  // not close it twice.
  s.image_fd = -1;
  if (image < 0) image = ::open(platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (image < 0) {
    say("upgrader: can't open image file");
    return -1;
  }
  // Stays -1 until the partition is open; fail() captures it by reference and may pass that -1 to
  // flash_partition_close().
  int flash = -1;
  auto fail = [&](const char* line) {
    if (line) say("%s", line);
    ::close(image);
    platform::flash_partition_close(flash);
    return -1;
  };
  struct stat st;
  if (::fstat(image, &st) != 0) return fail("upgrader: can't stat file");
  say("upgrader: starting reprogramming");
  unsigned char header[img::HEADER_SIZE];
  // Validation left the position at the end of the payload. Rewinding and reading the header again
  // puts it at the payload's first octet, where read_block() carries on.
  if (st.st_size < static_cast<off_t>(img::HEADER_SIZE) || ::lseek(image, 0, SEEK_SET) != 0 ||
      !img::read_header(image, header))
    return fail("upgrader: io read error");
  const unsigned long payload = static_cast<unsigned long>(st.st_size) - img::HEADER_SIZE;
  // The header validated is the header written.
  if (std::memcmp(header, s.header, img::HEADER_SIZE) != 0) return fail("upgrader: checksum failed");

  flash = platform::flash_partition_open(platform::FLASH_IMAGE_PARTITION, O_RDWR);
  if (flash < 0) return fail("upgrader: can't open flash device");
  unsigned long size = 0, erase_size = 0;
  if (!partition_geometry(flash, size, erase_size)) return fail(nullptr);  // its line is out
  if (size < payload) return fail("upgrader: file too large for flash");
  // Rounds up to whole erase blocks: 65537 octets with blocks of 4096 make 17 blocks, 69632
  // octets; with blocks of 131072 they make one.
  const unsigned long unlock = (payload + erase_size - 1) / erase_size * erase_size;
  (void)platform::flash_partition_unlock(flash, 0, unlock);

  // Both are offsets from the partition's start. Before each write, erased is a multiple of
  // erase_size and at least written + count. With 128 KiB erase blocks the first 64 KiB piece
  // erases one block and the second none; with 4 KiB blocks a full piece erases sixteen.
  unsigned long written = 0, erased = 0;
  for (unsigned long c = 0; written < payload; ++c) {
    if (c % 2 == 0)
      leds(3, 2);
    else
      leds(2, 3);
    put("#");
    if ((c + 1) % NEW_LINE_EVERY == 0) put("\n");
    ssize_t n = read_block(image, buffer, BLOCK_SIZE);
    // The file became shorter than fstat said; written then stays below payload and the check
    // after the loop refuses it.
    if (n == 0) break;
    if (n < 0) return fail("upgrader: read IO error during upgrade");
    const unsigned long count = static_cast<unsigned long>(n);
    watchdog_tickle();
    // Each erase block once, before the first write into it.
    while (erased < written + count) {
      if (platform::flash_partition_erase(flash, erased, erase_size) != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "upgrader: can't erase flash at offset %lu", erased);
        return fail(line);
      }
      erased += erase_size;
    }
    watchdog_tickle();
    ssize_t w;
    do {
      w = ::pwrite(flash, buffer, count, static_cast<off_t>(written));
    } while (w < 0 && errno == EINTR);
    // A short write is a failure too; it is not continued.
    if (w != n) return fail("upgrader: flash write IO error during upgrade");
    if (!reads_back(flash, written, buffer, count)) return fail("upgrader: flash verify error during upgrade");
    watchdog_tickle();
    written += count;
  }
  // The image outlasts a loss of power before success is reported and the
  // unit restarts into it. The disk takes it while the partition is read
  // back once more and digested: what it holds is what the header's digest
  // is checked against.
  if (platform::flash_partition_sync_start(flash) != 0) return fail("upgrader: flash write IO error during upgrade");
  zlb::md5::sum digest;
  img::digest_start(digest, header);
  if (!digest_partition(flash, written, digest)) return fail("upgrader: flash verify error during upgrade");
  if (platform::flash_partition_sync_wait(flash) != 0) return fail("upgrader: flash write IO error during upgrade");
  // The length test catches a file that shrank or grew during the copy, the digest one whose
  // octets changed.
  if (written != payload || !img::digest_matches(digest, header)) return fail("upgrader: checksum failed");
  ::close(image);
  platform::flash_partition_close(flash);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(platform::current_clock().monotonic() - started);
  put("\n");
  say("upgrader: programming successfully completed is %d seconds", static_cast<int>(seconds.count()));
  return 1;
}

// The LEDs keep the result after the return, in place of the alternating progress pattern.
int program_and_show(char const* path) {
  int result = program_image(path);
  if (result < 0)
    leds(LED_FAILURE, LED_FAILURE);
  else
    leds(LED_SUCCESS, LED_SUCCESS);
  return result;
}

// Returns 1 for a refusal, with the unit still running. Once the processes are stopped, the unit
// restarts whether programming succeeded or not.
int run(int argc, char** argv) {
  platform::open_system_log(IDENTITY, LOG_NDELAY, LOG_USER);
  platform::console_reopen_stdout();
  log(LOG_INFO, "starting");
  if (argc < 2) {
    say("upgrader: usage: %s filename", zt::qnv::log::outside_text(argc > 0 ? argv[0] : IDENTITY).c_str());
    return 1;
  }
  if (validate_image(argv[1]) < 0) {
    log(LOG_ERR, "image file is invalid: upgrade failed");
    say("upgrader: invalid image file");
    return 1;
  }
  zt::qnv::FactoryConfig::Parser parser;
  if (!parser.ReadConfig()) {
    log(LOG_ERR, "failed to read hardware config: upgrade failed");
    say("upgrader: invalid hardware config");
    // Validation left the image open, so each refusal from here to kill_processes() has to close
    // it.
    close_image();
    return 1;
  }
  // A foreign image must not be written even when started by hand.
  if (img::parse_header(state().header).product != zt::qnv::branding::manager(parser).get_upgrade_product_code()) {
    log(LOG_ERR, "upgrade file not for this product: upgrade failed");
    say("upgrader: upgrade file not for this product.");
    close_image();
    return 1;
  }
  platform::close_system_log();
  sleep_seconds(10);
  kill_processes();

  program_state& s = state();
  bool ok = false;
  s.boardSupport = zt::qnv::BoardSupportFactory::ConstructBoardSupport(parser, ok);
  if (!ok) {
    log(LOG_ERR, "Unable to find the board support package for this device, continuing");
    say("upgrader: invalid board support, continuing");
  }
  s.boardSupport->Init();
  s.boardSupport->PowerOffModule();
  // Must be set before program_and_show(), since leds() skips a null LED without a word.
  s.status_led = s.boardSupport->StatusLED();
  s.signal_led = s.boardSupport->SignalLED();
  sleep_seconds(5);
  program_and_show(argv[1]);
  sleep_seconds(5);
  reboot_now();
  return 0;
}

}  // namespace upgrader
