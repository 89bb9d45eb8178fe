// The daemon's side of a firmware upgrade: checks an image file (its header,
// the product it is for, whether it fits the image partition, its digest)
// and hands a valid one to the upgrade program, "/bin/upgrader <path> &",
// which writes the flash, stops every process and restarts the unit.
//
// States: Idle -> (check) ValidFile or InvalidFile -> (another check) ... ;
// ValidFile -> (upgrade_qnv) Upgrading, which is final; clear() goes back
// to Idle and deletes a valid image. Paths are the unit's.
#pragma once

#include <string>

#include "hardware/factory-config.h"
#include "monitor/branding.h"
#include "monitor/process.h"
#include "zlb/md5/sum.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {

class service;

namespace upgrader {

enum UpgradeState { Idle = 0, InvalidFile = 1, ValidFile = 2, Upgrading = 3 };

// "Idle", "InvalidFile", "ValidFile", "Upgrading"; "INVALID" for any other.
const char* UpgradeStateString(UpgradeState state);

// The image header: 128 octets before the flash payload.
inline constexpr std::size_t HEADER_SIZE = 128;
inline constexpr unsigned char IDENT[6] = {0x55, 0xAC, 0xDC, 0xAC, 0xDC, 0x55};
inline constexpr std::size_t NAME_OFFSET = 8, NAME_SIZE = 32;
inline constexpr std::size_t RELEASE_OFFSET = 40, RELEASE_SIZE = 16;
inline constexpr std::size_t DATE_OFFSET = 56, DATE_SIZE = 8;
inline constexpr std::size_t PRODUCT_OFFSET = 64;
// The digest covers header octets 0 to 111 and the payload.
inline constexpr std::size_t DIGEST_OFFSET = 112, DIGEST_SIZE = 16;

// What the check reads of a header. The texts stop at their NUL or at the
// end of their field; the date is DD/MM/YYYY.
struct image_header {
  bool ident_ok = false;
  std::string name;
  std::string release;
  std::string date;
  unsigned product = 0;  // big-endian in the header
  unsigned char digest[DIGEST_SIZE] = {};
};
image_header parse_header(const unsigned char (&header)[HEADER_SIZE]);

// The image reader shared by this check and the upgrade program
// (upgrader-service-image.cpp, which needs nothing of the daemon).
//
// Reads the header from fd's position: true when all 128 octets came.
bool read_header(int fd, unsigned char (&header)[HEADER_SIZE]);

// The digest reads the rest of the file in pieces of this size.
inline constexpr std::size_t DIGEST_READ_SIZE = 1024;
enum class digest_result { match, mismatch, read_error };
// The digest of header octets 0 to 111 followed by fd's content from its
// position to its end, against the header's digest. after_read, when set,
// runs after every read. A failed read is a read error, never a mismatch.
digest_result check_digest(int fd, const unsigned char (&header)[HEADER_SIZE], void (*after_read)() = nullptr);
// The same reading into the caller's buffer, size octets at a time (at
// least DIGEST_READ_SIZE); after_read still runs after every
// DIGEST_READ_SIZE octets digested, and after the last read.
digest_result check_digest(int fd, const unsigned char (&header)[HEADER_SIZE], void (*after_read)(),
                           unsigned char* buffer, std::size_t size);
// The same in steps, for a reader that digests while it does other work:
// start with the header, append the payload, then compare.
void digest_start(zlb::md5::sum& digest, const unsigned char (&header)[HEADER_SIZE]);
bool digest_matches(zlb::md5::sum& digest, const unsigned char (&header)[HEADER_SIZE]);

// The module type whose units take only some releases.
inline constexpr unsigned RESTRICTED_MODULE = 10;
// Whether a release text may go onto a unit with that module.
bool release_supports_restricted_module(const std::string& release);

struct upgrade_file_info {
  std::string name;
  std::string path;
  std::string release;
  std::string date;    // DD/MM/YYYY
  std::string reason;  // of the last failed check; empty after a good one
  UpgradeState state = Idle;
};

class service {
 public:
  service(zt::qnv::service& owner, const FactoryConfig::Parser& factory, const branding::manager& brand);
  virtual ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Deletes a valid image; back to Idle.
  void clear();
  // Checks the file; true when it is a valid image for this unit. Each
  // failure prints its "UPGRADE: " line and leaves its reason.
  bool process_upgrade_file(char const* path);
  // From ValidFile only: starts the upgrade program in the background and
  // returns true; otherwise false and nothing happens.
  bool upgrade_qnv();

  // A copy of the record, for the pages and commands that show it.
  upgrade_file_info info() const;

 private:
  bool fail(const char* reason);

  // The central service this hand-over works for; nothing of it is needed
  // yet.
  [[maybe_unused]] zt::qnv::service& owner_;
  const FactoryConfig::Parser& factory_;
  const branding::manager& brand_;
  upgrade_file_info info_;
  process runner_;
  mutable zlb::os::mutex lock_;
};

}  // namespace upgrader
}  // namespace zt::qnv
