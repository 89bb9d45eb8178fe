// The image header and digest as both the daemon's check and the upgrade
// program read them.
#include "monitor/system/upgrader-service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zt::qnv::upgrader {

namespace {

// A text that fills its field has no NUL, so the search stops at size and the whole field is
// taken.
std::string field_text(const unsigned char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

image_header parse_header(const unsigned char (&h)[HEADER_SIZE]) {
  image_header out;
  out.ident_ok = std::memcmp(h, IDENT, sizeof IDENT) == 0;
  out.name = field_text(h + NAME_OFFSET, NAME_SIZE);
  out.release = field_text(h + RELEASE_OFFSET, RELEASE_SIZE);
  // The eight characters carry no separators: "05112023" becomes "05/11/2023".
  const std::string day_month_year(reinterpret_cast<const char*>(h + DATE_OFFSET), DATE_SIZE);
  out.date = day_month_year.substr(0, 2) + "/" + day_month_year.substr(2, 2) + "/" + day_month_year.substr(4, 4);
  // The most significant octet comes first: 00 00 01 02 gives 258. The casts matter because an
  // unsigned char is promoted to int, and a top octet of 0x80 or more would be shifted into the
  // sign bit.
  out.product = static_cast<unsigned>(h[PRODUCT_OFFSET]) << 24 | static_cast<unsigned>(h[PRODUCT_OFFSET + 1]) << 16 |
                static_cast<unsigned>(h[PRODUCT_OFFSET + 2]) << 8 | h[PRODUCT_OFFSET + 3];
  std::memcpy(out.digest, h + DIGEST_OFFSET, DIGEST_SIZE);
  return out;
}

// One read may bring fewer octets than asked, so it goes on until the header is full; an end of
// file before that is a failure. On success the descriptor stands just behind the header, where
// check_digest must start.
bool read_header(int fd, unsigned char (&header)[HEADER_SIZE]) {
  std::size_t got = 0;
  while (got < HEADER_SIZE) {
    ssize_t r = ::read(fd, header + got, HEADER_SIZE - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void digest_start(zlb::md5::sum& digest, const unsigned char (&header)[HEADER_SIZE]) {
  digest.init();
  // Only the octets before the digest field are summed, since a digest cannot cover itself.
  digest.append(header, static_cast<int>(DIGEST_OFFSET));
}

bool digest_matches(zlb::md5::sum& digest, const unsigned char (&header)[HEADER_SIZE]) {
  unsigned char computed[DIGEST_SIZE];
  // This closes the sum; digest_start must run again before the object is used for another image.
  digest.finish(computed, static_cast<int>(sizeof computed));
  return std::memcmp(computed, header + DIGEST_OFFSET, DIGEST_SIZE) == 0;
}

digest_result check_digest(int fd, const unsigned char (&header)[HEADER_SIZE], void (*after_read)()) {
  unsigned char piece[DIGEST_READ_SIZE];
  return check_digest(fd, header, after_read, piece, sizeof piece);
}

// Sums the header's first part, then everything from the descriptor's position to the end of the
// file, and compares. The caller has already read the header from fd.
digest_result check_digest(int fd, const unsigned char (&header)[HEADER_SIZE], void (*after_read)(),
                           unsigned char* buffer, std::size_t size) {
  zlb::md5::sum digest;
  digest_start(digest, header);
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Called once more at the end or on an error, so even an empty body gives one call.
      if (after_read) after_read();
      // Kept apart from mismatch, so a failing read is not reported as a damaged image.
      if (n < 0) return digest_result::read_error;
      break;
    }
    // after_read follows every DIGEST_READ_SIZE octets, whatever one read took.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += DIGEST_READ_SIZE) {
      // A read of two and a half pieces is summed as two full ones and a half, with three calls of
      // after_read.
      const std::size_t piece = std::min<std::size_t>(DIGEST_READ_SIZE, static_cast<std::size_t>(n) - at);
      digest.append(buffer + at, static_cast<int>(piece));
      if (after_read) after_read();
    }
  }
  return digest_matches(digest, header) ? digest_result::match : digest_result::mismatch;
}

}  // namespace zt::qnv::upgrader
