// The image check and the hand-over to the upgrade program.
#include "monitor/system/upgrader-service.h"

#include "monitor/shell-escape.h"
#include "platform/flash-partition.h"
#include "platform/root.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/outside-text.h"
#include "zlb/os/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace zt::qnv::upgrader {

namespace {

// A path of the unit; unit_path() turns it into the real one when the command is built.
constexpr const char* UPGRADER_PROGRAM = "/bin/upgrader";

// The reasons a page shows.
constexpr const char* IO_ERROR = "I/O error";
constexpr const char* FILE_INVALID = "File invalid";
constexpr const char* NOT_FOR_PRODUCT = "Upgrade not for this product";
constexpr const char* ROM_FAILURE = "IO failure on ROM";
constexpr const char* TOO_LARGE = "File too large for ROM";
constexpr const char* CHECKSUM_FAILED = "Image checksum failed";

// Closes the image file and the partition whatever the check's outcome.
struct descriptors {
  // -1 stands for not opened, since 0 is a valid descriptor. A return before the partition is
  // opened thus closes only the image.
  int image = -1;
  int partition = -1;
  ~descriptors() {
    if (image >= 0) ::close(image);
    zt::platform::flash_partition_close(partition);
  }
};

// True when nothing follows from, so a caller that needs at least one digit must test the length
// itself. The cast matters because isdigit is undefined for negative char values.
bool all_digits(const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

const char* UpgradeStateString(UpgradeState state) {
  switch (state) {
    case Idle: return "Idle";
    case InvalidFile: return "InvalidFile";
    case ValidFile: return "ValidFile";
    case Upgrading: return "Upgrading";
  }
  return "INVALID";
}

// The first character picks the rule: any M release passes, B needs a number above 321, and a
// plain number must be a major version other than 1 or at least 1.49. Any other text is refused.
bool release_supports_restricted_module(const std::string& r) {
  if (r.empty()) return false;
  const char first = r[0];
  if (first == 'M') return true;
  if (first == 'B') {
    if (r.size() == 1 || !all_digits(r, 1)) return false;
    // More digits than 321 has is a larger number.
    std::size_t lead = r.find_first_not_of('0', 1);
    // Only zeros, as in B000: the number is 0, and substr() below would throw on npos.
    if (lead == std::string::npos) return false;
    if (r.size() - lead > 3) return true;
    // At most three digits are left here, so stoul can't overflow. B0400 gives 400 and passes;
    // B321 gives 321 and doesn't.
    return std::stoul(r.substr(lead)) > 321;
  }
  if (std::isdigit(static_cast<unsigned char>(first)) && first != '1') return true;
  if (first != '1') return false;
  // Accepts 1 and any two-character text such as 1x, and guarantees that r[2] exists for the tests
  // below.
  if (r.size() <= 2) return true;
  // A second digit makes the major version 10 or more, as in 10.1.
  if (std::isdigit(static_cast<unsigned char>(r[1]))) return true;
  if (r[1] != '.') return false;
  if (r[2] >= '5' && r[2] <= '9') return true;
  // Compares characters, not numbers: 1.49 passes, while 1.4.0 has a dot in fourth place and
  // fails.
  return r[2] == '4' && r.size() > 3 && r[3] == '9';
}

service::service(zt::qnv::service& owner, const FactoryConfig::Parser& factory, const branding::manager& brand)
    : owner_(owner), factory_(factory), brand_(brand) {}

service::~service() = default;

upgrade_file_info service::info() const {
  zlb::os::mutex_guard g(lock_);
  return info_;
}

void service::clear() {
  zlb::os::mutex_guard g(lock_);
  // The state has to be tested before it is reset. After a failed check or a started upgrade the
  // file is left alone, and the other fields of the record keep their values.
  if (info_.state == ValidFile) ::unlink(zt::platform::unit_path(info_.path).c_str());
  info_.state = Idle;
}

// The caller must hold lock_. It returns false so that a check can record its reason and leave in
// one statement.
bool service::fail(const char* reason) {
  info_.reason = reason;
  info_.state = InvalidFile;
  return false;
}

// The checks run from cheap to costly, with the digest over the whole file last, and the first
// failure ends them. The lock is held throughout, so info() and the other calls wait until the
// check is done.
bool service::process_upgrade_file(char const* path) {
  zlb::os::mutex_guard g(lock_);
  // Assigning a null pointer to the std::string below would be undefined.
  if (path == nullptr) path = "";
  descriptors fds;
  fds.image = ::open(zt::platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fds.image < 0) {
    std::cout << "UPGRADE: couldn't open file " << path << ": error: " << std::strerror(errno) << std::endl;
    return fail(IO_ERROR);
  }
  info_.path = path;
  struct stat st;
  if (::fstat(fds.image, &st) != 0) {
    std::cout << "UPGRADE: input file read error: " << std::strerror(errno) << std::endl;
    return fail(IO_ERROR);
  }
  const unsigned long long file_size = static_cast<unsigned long long>(st.st_size);

  unsigned char header[HEADER_SIZE];
  // Besides filling the header, this moves the file position to octet 128, where check_digest()
  // starts reading the payload.
  if (!read_header(fds.image, header)) {
    std::cout << "UPGRADE: invalid header" << std::endl;
    return fail(FILE_INVALID);
  }
  const image_header h = parse_header(header);
  if (!h.ident_ok) {
    std::cout << "UPGRADE: header ident failed." << std::endl;
    return fail(FILE_INVALID);
  }
  // Stored before the product check, so that the record of a refused image still tells what it
  // was.
  info_.name = h.name;
  info_.release = h.release;
  info_.date = h.date;

  const bool restricted = factory_.module_type == RESTRICTED_MODULE && !h.release.empty();
  if (h.product != brand_.get_upgrade_product_code() ||
      (restricted && !release_supports_restricted_module(h.release))) {
    std::cout << "UPGRADE: upgrade file not for this product." << std::endl;
    return fail(NOT_FOR_PRODUCT);
  }

  // Can't wrap below zero, since a header read in full means at least 128 octets. A file of 4224
  // octets has a payload of 4096.
  const unsigned long long payload = file_size - HEADER_SIZE;
  fds.partition = zt::platform::flash_partition_open(zt::platform::FLASH_IMAGE_PARTITION, O_RDWR);
  if (fds.partition < 0) {
    std::cout << "UPGRADE: upgrade file not for this product." << std::endl;
    return fail(NOT_FOR_PRODUCT);
  }
  unsigned long partition_size = 0;
  if (zt::platform::flash_partition_size(fds.partition, partition_size) != 0) {
    std::cout << "UPGRADE: IO failure on ROM" << std::endl;
    return fail(ROM_FAILURE);
  }
  // Equal sizes pass: the payload may fill the partition exactly.
  if (partition_size < payload) {
    std::cout << "UPGRADE: file too large for ROM" << std::endl;
    return fail(TOO_LARGE);
  }

  switch (check_digest(fds.image, header)) {
    case digest_result::read_error:
      std::cout << "UPGRADE: input file read error: " << std::strerror(errno) << std::endl;
      return fail(IO_ERROR);
    case digest_result::mismatch:
      std::cout << "UPGRADE: checksum failed." << std::endl;
      return fail(CHECKSUM_FAILED);
    case digest_result::match:
      break;
  }

  // Removes the reason that an earlier failed check may have left.
  info_.reason.clear();
  info_.state = ValidFile;
  return true;
}

// Testing the state and changing it under one lock lets only one of two simultaneous callers start
// the program.
bool service::upgrade_qnv() {
  zlb::os::mutex_guard g(lock_);
  if (info_.state != ValidFile) return false;
  std::string command;
  try {
    // The two paths are escaped separately, so that the space between them and the final & keep
    // their meaning to the shell. The & lets the program run in the background.
    command = EscapeShellCharacters(zt::platform::unit_path(UPGRADER_PROGRAM)) + " " +
              EscapeShellCharacters(info_.path) + " &";
  } catch (const zlb::os::error&) {
    // The state is still ValidFile here, so clear() can still delete the image.
    return false;  // a path no command line can carry
  }
  info_.state = Upgrading;
  // The release text comes from the image file, so it is filtered before it is logged.
  if (log::enabled(log::sys)) log::writer << "SYS: starting upgrade to version " << log::outside_text(info_.release) << std::endl;
  runner_.start(command.c_str(), 0, false);
  return true;
}

}  // namespace zt::qnv::upgrader
