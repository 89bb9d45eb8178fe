// The factory-configuration driver's calls: the real ioctl on the unit's
// character device, the stand-in that answers from the factory file on a host.
#include "platform/factory-device.h"

#include "platform/root.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zt::platform {

namespace {

// Storage beyond this is never looked at; real factory data is a few records.
constexpr off_t MAX_FILE_SIZE = 64 * 1024;

// Built from single octets, so neither the host's byte order nor the alignment of p matters. Each
// octet is widened before its shift, because 0x80 << 24 would not fit a signed int. Octets 01 00
// 00 80 give 0x80000001.
std::uint32_t get_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads the file behind fd; false (errno set) when it cannot be read.
bool read_storage(int fd, std::vector<unsigned char>& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // The cap is applied before the allocation, so an oversized file costs at most 64 KiB of memory.
  off_t size = std::min(st.st_size, MAX_FILE_SIZE);
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < out.size()) {
    // Reading at explicit offsets leaves the descriptor's position alone, so each request starts
    // again at the file's first octet.
    ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file may have shrunk since fstat; the resize below then drops the part that was never
    // filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// The first complete record of an item, or null.
const unsigned char* find_record(const std::vector<unsigned char>& file, std::uint32_t item) {
  // Records follow the magic directly. In a file of 100 octets they start at 8 and 48; one at 88
  // would end at 128, past the end, so the last 12 octets are ignored.
  for (std::size_t at = sizeof(FACTORY_FILE_MAGIC); at + FACTORY_FILE_RECORD_SIZE <= file.size();
       at += FACTORY_FILE_RECORD_SIZE) {
    if (get_le32(&file[at]) == item) return &file[at];
  }
  return nullptr;
}

int answer_from_file(int fd, unsigned long request, factory_request_buffer& buffer) {
  // An unknown request is refused before the file is read, so it gets ENOTTY even when the magic
  // is bad.
  if (request != FACTORY_ITEM_REQUEST && request != FACTORY_BOOTLOADER_REQUEST) {
    errno = ENOTTY;
    return -1;
  }
  std::vector<unsigned char> file;
  if (!read_storage(fd, file)) return -1;
  // The length test must come first, since memcmp reads all 8 octets.
  if (file.size() < sizeof(FACTORY_FILE_MAGIC) ||
      std::memcmp(file.data(), FACTORY_FILE_MAGIC, sizeof(FACTORY_FILE_MAGIC)) != 0) {
    errno = EIO;
    return -1;
  }
  if (request == FACTORY_BOOTLOADER_REQUEST) {
    // The buffer is passed as a reference to an array, so sizeof gives all 47 octets, not a
    // pointer's size. Without a boot-loader record the answer is success with zeros.
    std::memset(buffer, 0, sizeof(buffer));
    if (const unsigned char* r = find_record(file, FACTORY_BOOTLOADER_ITEM))
      std::memcpy(buffer, r + FACTORY_ITEM_DATA_OFFSET, FACTORY_BOOTLOADER_TEXT_SIZE);
    return 0;
  }
  // The item number is taken before the clearing, which spares those first 4 octets. An absent
  // item still returns 0, so the caller must look at the valid word, left at 0, to tell.
  std::uint32_t item = get_le32(buffer);
  std::memset(buffer + 4, 0, sizeof(buffer) - 4);
  if (const unsigned char* r = find_record(file, item))
    std::memcpy(buffer + 4, r + 4, FACTORY_FILE_RECORD_SIZE - 4);
  return 0;
}

}  // namespace

int factory_device_open() { return ::open(unit_path(FACTORY_DEVICE).c_str(), O_RDWR | O_CLOEXEC); }

int factory_device_request(int fd, unsigned long request, factory_request_buffer& buffer) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  // A positive ioctl result is folded into 0 to keep the 0 or -1 contract.
  if (S_ISCHR(st.st_mode)) return ::ioctl(fd, request, buffer) < 0 ? -1 : 0;
  return answer_from_file(fd, request, buffer);
}

void factory_device_close(int fd) {
  // A failed open's -1 may be passed here.
  if (fd >= 0) ::close(fd);
}

factory_image& factory_image::set(std::uint32_t item, std::uint32_t value) {
  std::vector<unsigned char> data(4);
  put_le32(data.data(), value);
  return set_raw(item, data);
}

factory_image& factory_image::set_raw(std::uint32_t item, const std::vector<unsigned char>& data,
                                      std::uint32_t valid) {
  // Setting an item again replaces its valid word and data, so an image holds one record per item.
  record& r = items_[item];
  r.valid = valid;
  r.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), FACTORY_ITEM_DATA_SIZE)));
  return *this;
}

factory_image& factory_image::set_text(std::uint32_t item, const std::string& text) {
  return set_raw(item, std::vector<unsigned char>(text.begin(), text.end()));
}

factory_image& factory_image::set_mac(unsigned n, const unsigned char (&mac)[6]) {
  // MAC number n is stored as item 20 + n, so n = 1 goes to item 21.
  return set_raw(20 + n, std::vector<unsigned char>(mac, mac + 6));
}

factory_image& factory_image::set_bootloader(const std::string& text) {
  return set_text(FACTORY_BOOTLOADER_ITEM, text.substr(0, FACTORY_BOOTLOADER_TEXT_SIZE));
}

factory_image& factory_image::erase(std::uint32_t item) {
  items_.erase(item);
  return *this;
}

std::vector<unsigned char> factory_image::bytes() const {
  std::vector<unsigned char> out(FACTORY_FILE_MAGIC, FACTORY_FILE_MAGIC + sizeof(FACTORY_FILE_MAGIC));
  for (const auto& [item, r] : items_) {
    // Zeroed for each item, so data shorter than 32 octets is padded. Two items give 8 + 2 * 40 =
    // 88 octets.
    unsigned char rec[FACTORY_FILE_RECORD_SIZE] = {};
    put_le32(rec, item);
    put_le32(rec + 4, r.valid);
    std::copy(r.data.begin(), r.data.end(), rec + FACTORY_ITEM_DATA_OFFSET);
    out.insert(out.end(), rec, rec + sizeof(rec));
  }
  return out;
}

bool factory_image::write(const std::string& host_path) const {
  std::vector<unsigned char> b = bytes();
  int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == b.size();
  // The close comes first in the expression so that the descriptor is released after a short write
  // too.
  return ::close(fd) == 0 && ok;
}

}  // namespace zt::platform
