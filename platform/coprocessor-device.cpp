// The co-processor drivers' calls: the real ioctl on the unit's character
// devices, the models that answer from their state files on a host.
#include "platform/coprocessor-device.h"

#include "platform/host-record.h"
#include "platform/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace zt::platform {

namespace {

// A state file is a few kilobytes at most: the whole flash is 512 pages.
constexpr off_t MAX_MODEL_FILE = 256 * 1024;

// Set from the device path at open. It decides which requests apply() answers and which form of
// the state text is written back.
enum class kind { main_board, radio };

// Which model each open descriptor of a host is, and one request at a time
// in this process (several threads share a descriptor; the file lock keeps
// out other processes).
struct open_models {
  // Held for a model's whole read, change and write-back. flock alone would not do, since it
  // belongs to the open file and a second thread on the same descriptor would be granted it at
  // once.
  std::mutex lock;
  // Keyed by descriptor number. Numbers are reused after a close, so an entry must not outlive its
  // descriptor.
  std::map<int, kind> kinds;
};

open_models& models() {
  static auto* m = new open_models;  // lives as long as the process
  return *m;
}

// Built octet by octet, so neither the host's byte order nor the buffer's alignment matters: 80 05
// 00 00 gives 0x0580.
std::uint32_t get_le32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

void put_le32(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_number(std::string_view text, std::uint32_t& out) {
  std::string s(text);
  // strtoul would take an empty string as 0 with nothing left over, so "led=" has to be refused
  // here.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno, so an old value must not linger. The limit below
  // matters where unsigned long has 64 bits.
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFUL) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Needs exactly two digits per octet, 128 in all. On failure out may be partly filled, so callers
// pass a page they then discard.
bool parse_page(std::string_view hex, coprocessor_model::page& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string page_hex(const coprocessor_model::page& p) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : p) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads by position from octet 0, because the descriptor stays open over many requests and its own
// file offset must play no part.
bool read_file(int fd, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size > MAX_MODEL_FILE) {
    errno = EIO;
    return false;
  }
  out.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file became shorter after fstat; the resize below keeps only what was really read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

bool write_file(int fd, const std::string& text) {
  // Cut to nothing first, or a shorter new state would be followed by the tail of the old one.
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void record_page(const char* what, unsigned address) {
  char line[64];
  std::snprintf(line, sizeof line, "varno3g %s 0x%04x", what, address);
  host_record(line);
}

// The record's data when it is the guard record.
bool guarded(const void* argument) {
  if (argument == nullptr) return false;
  const auto* record = static_cast<const unsigned char*>(argument);
  // The count word must be exactly 4 and the next four octets the pattern; octets after those are
  // not looked at.
  return get_le32(record) == sizeof(COPROCESSOR_GUARD_PATTERN) &&
         std::memcmp(record + 4, COPROCESSOR_GUARD_PATTERN, sizeof(COPROCESSOR_GUARD_PATTERN)) == 0;
}

// One request on a model's state; errno for the answer, 0 when it worked.
// changed is set when the state must be written back.
int apply(kind k, coprocessor_model& m, unsigned long request, void* argument, bool& changed) {
  // Checked before word_in or word_out touch the buffer. An unknown request counts as taking an
  // argument, so with null it answers EFAULT and not ENOTTY.
  const bool takes_argument = request != RADIO_RESET_MODULE && request != RADIO_ERASE_PAGE &&
                              request != RADIO_WRITE_PAGE;
  if (takes_argument && argument == nullptr) return EFAULT;
  auto word_in = [&] { return get_le32(argument); };
  auto word_out = [&](std::uint32_t v) { put_le32(argument, v); };

  if (k == kind::main_board) {
    switch (request) {
      case COPROCESSOR_READ_VERSION:
        word_out(m.version);
        return 0;
      case COPROCESSOR_SET_LED_MODE:
        m.led = word_in();
        changed = true;
        return 0;
      default:
        return ENOTTY;
    }
  }

  // Both flags are false when the file holds another mode, such as mode=3. Then only the four
  // requests of the first switch work, and the mode-bound ones answer EIO.
  const bool application = m.mode == RADIO_MODE_APPLICATION;
  const bool boot_loader = m.mode == RADIO_MODE_BOOTLOADER;
  switch (request) {
    case COPROCESSOR_READ_VERSION:
      word_out(boot_loader ? RADIO_BOOTLOADER_INFORMATION : m.version);
      return 0;
    case RADIO_READ_MODE:
      word_out(m.mode);
      return 0;
    case RADIO_INVALIDATE_APPLICATION:
      if (!guarded(argument)) return EINVAL;
      // Only the mode changes here: the programmed pages stay until each is erased by its own
      // request.
      m.mode = RADIO_MODE_BOOTLOADER;
      changed = true;
      host_record("varno3g invalidate");
      return 0;
    case RADIO_RESET:
      if (!guarded(argument)) return EINVAL;
      // With the application already running, a reset alters no field but is still recorded.
      if (boot_loader) {
        m.mode = RADIO_MODE_APPLICATION;
        // Address 0x05BF is octet 63 of page 0x0580. If that page is erased the version becomes
        // 255.
        m.version = m.flash(RADIO_VERSION_ADDRESS);
        m.buffer = coprocessor_model::erased();
      }
      changed = true;
      host_record("varno3g reset");
      return 0;
    default:
      break;
  }

  // This switch only sorts requests by mode: a known one in the wrong mode gives EIO, an unknown
  // one ENOTTY. A new mode-bound request needs a case both here and in the switch below.
  switch (request) {
    case COPROCESSOR_SET_LED_MODE:
    case RADIO_SET_CONNECTION_DETAILS:
    case RADIO_SET_MODULE_POWER:
    case RADIO_READ_MODULE_POWER:
    case RADIO_RESET_MODULE:
    case RADIO_SELECT_SIM:
    case RADIO_READ_SIM:
    case RADIO_READ_SIM_SWITCH:
    case RADIO_READ_SIM_SWITCH_STORED:
      if (!application) return EIO;
      break;
    case RADIO_SET_PROGRAMMING_ADDRESS:
    case RADIO_READ_DATA:
    case RADIO_LOAD_PAGE_DATA:
    case RADIO_ERASE_PAGE:
    case RADIO_WRITE_PAGE:
      if (!boot_loader) return EIO;
      break;
    default:
      return ENOTTY;
  }

  // The mask works because the page size is a power of two: 0x05C5 gives 0x05C0. Erase and write
  // therefore act on the whole page that holds the programming address.
  const unsigned page_address = m.address & ~(COPROCESSOR_PAGE_SIZE - 1);
  // Cases that break go on to set changed and have the file rewritten; those that return 0 leave
  // it as it is.
  switch (request) {
    case COPROCESSOR_SET_LED_MODE:
      m.led = word_in();
      break;
    case RADIO_SET_CONNECTION_DETAILS:
      m.details = word_in();
      break;
    case RADIO_SET_MODULE_POWER:
      m.power = word_in() != 0 ? 1 : 0;
      break;
    case RADIO_READ_MODULE_POWER:
      word_out(m.power);
      return 0;
    case RADIO_RESET_MODULE:
      ++m.resets;
      break;
    case RADIO_SELECT_SIM:
      if (word_in() > 1) return EINVAL;
      m.sim = word_in();
      break;
    case RADIO_READ_SIM:
      word_out(m.sim);
      return 0;
    case RADIO_READ_SIM_SWITCH:
      word_out(m.sim_switch);
      return 0;
    case RADIO_READ_SIM_SWITCH_STORED:
      word_out(m.stored);
      // Nothing to clear, so the file need not be rewritten.
      if (m.stored == 0) return 0;
      m.stored = 0;
      break;
    case RADIO_SET_PROGRAMMING_ADDRESS:
      if (word_in() >= RADIO_FLASH_SIZE) return EINVAL;
      m.address = word_in();
      break;
    case RADIO_READ_DATA:
      // Low octet first: 0x30 followed by 0xFF reads as 0xFF30. At the last address, 0x7FFF, the
      // second octet lies outside the flash and reads as 0xFF.
      word_out(std::uint32_t(m.flash(m.address)) | std::uint32_t(m.flash(m.address + 1)) << 8);
      return 0;
    case RADIO_LOAD_PAGE_DATA: {
      const auto* record = static_cast<const unsigned char*>(argument);
      std::uint32_t count = get_le32(record);
      unsigned offset = m.address % COPROCESSOR_PAGE_SIZE;
      // The data must stay within one page: at 0x05F0 the offset is 48, so 16 octets fit and 32
      // are refused. Testing count by itself first keeps the sum from wrapping.
      if (count > COPROCESSOR_RECORD_DATA || offset + count > COPROCESSOR_PAGE_SIZE) return EINVAL;
      // Loading replaces octets of the temporary page and does not advance the address, so the
      // caller sets a new address before each further record.
      std::memcpy(m.buffer.data() + offset, record + 4, count);
      char line[64];
      std::snprintf(line, sizeof line, "varno3g load 0x%04x %u", m.address, static_cast<unsigned>(count));
      host_record(line);
      break;
    }
    case RADIO_ERASE_PAGE:
      // An absent entry is an erased page, so erasing one twice does no harm. The temporary page
      // is not touched.
      m.pages.erase(page_address);
      record_page("erase", page_address);
      break;
    case RADIO_WRITE_PAGE: {
      coprocessor_model::page p = coprocessor_model::erased();
      if (auto it = m.pages.find(page_address); it != m.pages.end()) p = it->second;
      // Programming can only turn ones into zeros: 0xF0 followed by 0x3C leaves 0x30. Octets not
      // loaded are 0xFF in the temporary page and so leave the flash unchanged.
      for (unsigned i = 0; i < p.size(); ++i) p[i] &= m.buffer[i];
      // A page of nothing but 0xFF is dropped, so the map and the file list programmed pages only.
      if (p == coprocessor_model::erased())
        m.pages.erase(page_address);
      else
        m.pages[page_address] = p;
      // Without this, octets loaded for this page would also be written into the next one.
      m.buffer = coprocessor_model::erased();
      record_page("write", page_address);
      break;
    }
    default:
      return ENOTTY;
  }
  changed = true;
  return 0;
}

}  // namespace

coprocessor_model::page coprocessor_model::erased() {
  page p;
  p.fill(0xFF);
  return p;
}

// Fills a local model and hands it over only at the end, so out is untouched on failure. Missing
// keys keep their defaults, hence an empty file is a valid state, and the last of repeated keys or
// pages wins.
bool coprocessor_model::parse(std::string_view text, coprocessor_model& out) {
  coprocessor_model m;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line may lack its newline; then the whole rest is consumed and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("page ", 0) == 0) {
      std::string_view rest = trim(line.substr(5));
      std::size_t gap = rest.find_first_of(" \t");
      if (gap == std::string_view::npos) return false;
      std::uint32_t address = 0;
      page p;
      if (!parse_number(rest.substr(0, gap), address) || address % COPROCESSOR_PAGE_SIZE != 0 ||
          address >= RADIO_FLASH_SIZE || !parse_page(trim(rest.substr(gap)), p))
        return false;
      m.pages[address] = p;
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "buffer") {
      if (!parse_page(value, m.buffer)) return false;
      continue;
    }
    std::uint32_t* field = key == "version"   ? &m.version
                           : key == "mode"    ? &m.mode
                           : key == "led"     ? &m.led
                           : key == "details" ? &m.details
                           : key == "power"   ? &m.power
                           : key == "resets"  ? &m.resets
                           : key == "sim"     ? &m.sim
                           : key == "switch"  ? &m.sim_switch
                           : key == "stored"  ? &m.stored
                           : key == "address" ? &m.address
                                              : nullptr;
    // The value of an unknown key is not even parsed, but a line without "=" has already failed.
    if (field != nullptr && !parse_number(value, *field)) return false;
  }
  out = std::move(m);
  return true;
}

// Writes only what the model holds, so comments and unknown keys of the file are gone after the
// first request that changes state.
std::string coprocessor_model::text(bool radio) const {
  std::ostringstream out;
  out << "version=" << version << "\n";
  if (!radio) {
    out << "led=" << led << "\n";
    return out.str();
  }
  char address_text[16];
  std::snprintf(address_text, sizeof address_text, "0x%04x", address);
  out << "mode=" << mode << "\nled=" << led << "\ndetails=" << details << "\npower=" << power
      << "\nresets=" << resets << "\nsim=" << sim << "\nswitch=" << sim_switch << "\nstored=" << stored
      << "\naddress=" << address_text << "\nbuffer=" << page_hex(buffer) << "\n";
  // The map is ordered by address, so equal states give equal text.
  for (const auto& [at, p] : pages) {
    std::snprintf(address_text, sizeof address_text, "0x%04x", at);
    out << "page " << address_text << " " << page_hex(p) << "\n";
  }
  return out.str();
}

unsigned char coprocessor_model::flash(unsigned at) const {
  auto it = pages.find(at & ~(COPROCESSOR_PAGE_SIZE - 1));
  return it == pages.end() ? 0xFF : it->second[at % COPROCESSOR_PAGE_SIZE];
}

int coprocessor_device_open(std::string_view device) {
  // No O_CREAT: a missing state file fails the open and is not made up with defaults.
  int fd = ::open(unit_path(device).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // A character device is not entered in the map, which is what later sends its requests to the
  // real ioctl.
  if (S_ISCHR(st.st_mode)) return fd;
  kind k;
  if (device == MAINBOARD_COPROCESSOR) {
    k = kind::main_board;
  } else if (device == RADIO_COPROCESSOR) {
    k = kind::radio;
  } else {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  open_models& m = models();
  std::lock_guard<std::mutex> g(m.lock);
  m.kinds[fd] = k;
  return fd;
}

int coprocessor_device_request(int fd, unsigned long request, void* argument) {
  open_models& all = models();
  std::unique_lock<std::mutex> g(all.lock);
  auto it = all.kinds.find(fd);
  if (it == all.kinds.end()) {
    // Not a model: the unit's own driver, or a descriptor of no co-processor.
    g.unlock();
    // Any non-negative driver answer becomes 0. The lock is already released, so a slow driver
    // does not hold up other descriptors.
    return ::ioctl(fd, request, argument) < 0 ? -1 : 0;
  }
  const kind k = it->second;
  if (::flock(fd, LOCK_EX) != 0) return -1;
  // The outcome is kept here and put in errno last, since unlocking the file could change errno.
  int error = 0;
  std::string text;
  coprocessor_model m;
  if (!read_file(fd, text)) {
    error = errno;
  } else if (!coprocessor_model::parse(text, m)) {
    error = EIO;
  } else {
    bool changed = false;
    error = apply(k, m, request, argument, changed);
    if (changed && !write_file(fd, m.text(k == kind::radio)) && error == 0) error = errno;
  }
  ::flock(fd, LOCK_UN);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int coprocessor_device_close(int fd) {
  {
    open_models& m = models();
    std::lock_guard<std::mutex> g(m.lock);
    // Removed before the close: once closed, the number may go to another thread's open, whose new
    // entry a later erase would delete. For a real device there is no entry and this does nothing.
    m.kinds.erase(fd);
  }
  return ::close(fd);
}

}  // namespace zt::platform
