// The upgrade program's check and programming against images made here and
// the image partition of a unit root, on a simulated clock: which images are
// refused and with what line, what programming asks of the flash with erase
// blocks smaller than, equal to and larger than its 64 KiB pieces, what the
// LEDs and the console show, and what a changed file does.
#include "upgrader/upgrader.h"

#include "platform/clock.h"
#include "platform/flash-partition.h"
#include "platform/host-record.h"
#include "platform/testing/temp-root.h"
#include "zlb/md5/sum.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace img = zt::qnv::upgrader;
namespace zp = zt::platform;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr unsigned long PARTITION_SIZE = 0x300000;
constexpr unsigned char FORMER = 0xA5;  // what the partition held before

std::string image(std::size_t payload_size, unsigned seed = 7) {
  std::string out(img::HEADER_SIZE + payload_size, '\0');
  std::copy(std::begin(img::IDENT), std::end(img::IDENT), out.begin());
  out.replace(img::NAME_OFFSET, 3, "app");
  out.replace(img::RELEASE_OFFSET, 5, "2.0.1");
  out.replace(img::DATE_OFFSET, 8, "24122026");
  for (std::size_t i = 0; i < payload_size; ++i) out[img::HEADER_SIZE + i] = static_cast<char>((i * seed + i / 251) & 0xFF);
  zlb::md5::sum digest;
  digest.append(out.data(), static_cast<int>(img::DIGEST_OFFSET));
  digest.append(out.data() + img::HEADER_SIZE, static_cast<int>(payload_size));
  digest.finish(reinterpret_cast<unsigned char*>(&out[img::DIGEST_OFFSET]), static_cast<int>(img::DIGEST_SIZE));
  return out;
}

// An LED that keeps every mode it was given.
struct recording_led : zthw::Leds::LEDInterface {
  bool SupportsMode(unsigned char) override { return true; }
  void Mode(unsigned char mode) override { modes.push_back(mode); }
  std::vector<int> modes;
};

class upgrade_program : public ::testing::Test {
 protected:
  upgrade_program() {
    zp::use_clock(&clock);
    root.write(zp::FLASH_IMAGE_PARTITION, std::string(PARTITION_SIZE, static_cast<char>(FORMER)));
    upgrader::state() = {};
    upgrader::state().status_led = &status;
    upgrader::state().signal_led = &signal;
  }
  ~upgrade_program() override {
    if (upgrader::state().image_fd >= 0) ::close(upgrader::state().image_fd);
    upgrader::state() = {};
    ::unsetenv(zp::FLASH_ERASE_SIZE_VARIABLE);
    zp::use_clock(nullptr);
  }

  struct outcome {
    int result;
    std::string console;
  };
  outcome validate(const char* path) {
    CaptureStdout();
    int r = upgrader::validate_image(path);
    return {r, GetCapturedStdout()};
  }
  outcome program(const char* path) {
    CaptureStdout();
    int r = upgrader::program_and_show(path);
    return {r, GetCapturedStdout()};
  }
  std::string flash() { return root.read(zp::FLASH_IMAGE_PARTITION); }
  std::vector<std::string> records(const std::string& prefix) {
    std::vector<std::string> out;
    std::string log = root.read(zp::HOST_RECORD_PATH);
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      if (log.compare(at, prefix.size(), prefix) == 0) out.push_back(log.substr(at, end - at));
    return out;
  }

  zp::simulated_clock clock;
  zp::testing::temp_root root;
  recording_led status, signal;
};

TEST_F(upgrade_program, refuses_every_image_that_is_not_one_for_the_partition) {
  const std::string good = image(1000);
  std::string bad_magic = good, bad_digest = good, bad_reserved = good;
  bad_magic[5] = 0x56;
  bad_digest[img::DIGEST_OFFSET + 15] ^= 1;
  bad_reserved[100] = 'r';  // covered by the digest
  struct {
    const char* what;
    std::string bytes;  // null file: none written
    bool present;
    std::string line;   // the console line; empty for none
  } cases[] = {
      {"missing", "", false, ""},
      {"under a header", good.substr(0, 127), true, ""},
      {"wrong magic", bad_magic, true, "upgrader: invalid upgrade header.\n"},
      {"wrong digest", bad_digest, true, "upgrader: checksum failed\n"},
      {"reserved octet changed", bad_reserved, true, "upgrader: checksum failed\n"},
      {"payload over the partition", image(PARTITION_SIZE + 1), true, "upgrader: file too large for flash\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root("/tmp/image"));
    if (c.present) root.write("/tmp/image", c.bytes);
    auto out = validate("/tmp/image");
    EXPECT_EQ(out.result, -1) << c.what;
    EXPECT_EQ(out.console, c.line) << c.what;
    EXPECT_LT(upgrader::state().image_fd, 0) << c.what;
  }
  EXPECT_EQ(flash(), std::string(PARTITION_SIZE, static_cast<char>(FORMER)));
  EXPECT_TRUE(records("flash ").empty());
}

TEST_F(upgrade_program, accepts_an_image_that_fills_the_partition_or_has_no_payload) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{PARTITION_SIZE}}) {
    root.write("/tmp/image", image(size));
    auto out = validate("/tmp/image");
    EXPECT_EQ(out.result, 1) << size;
    EXPECT_EQ(out.console, "") << size;
    EXPECT_GE(upgrader::state().image_fd, 0);
  }
}

// A payload one octet over a piece, with erase blocks below, at and above
// the piece size: the unlock rounds up to the erase block, each block is
// erased once before it is written, the console shows one "#" a piece.
TEST_F(upgrade_program, programs_a_payload_with_each_erase_size) {
  struct {
    const char* erase_size;
    unsigned long unlock;
    std::vector<std::string> erases;
  } cases[] = {
      {"4096", 69632, {}},
      {"65536", 131072, {"flash erase /dev/mtd1 0 65536", "flash erase /dev/mtd1 65536 65536"}},
      {"131072", 131072, {"flash erase /dev/mtd1 0 131072"}},
  };
  for (int i = 0; i <= 16; ++i) cases[0].erases.push_back("flash erase /dev/mtd1 " + std::to_string(i * 4096) + " 4096");
  for (const auto& c : cases) {
    ::setenv(zp::FLASH_ERASE_SIZE_VARIABLE, c.erase_size, 1);
    root.write(zp::FLASH_IMAGE_PARTITION, std::string(PARTITION_SIZE, static_cast<char>(FORMER)));
    root.write(zp::HOST_RECORD_PATH, "");
    const std::string bytes = image(65537);
    root.write("/tmp/image", bytes);
    ASSERT_EQ(validate("/tmp/image").result, 1);
    status.modes.clear();
    signal.modes.clear();
    auto out = program("/tmp/image");
    EXPECT_EQ(out.result, 1) << c.erase_size;
    EXPECT_EQ(out.console,
              "upgrader: starting reprogramming\n##\nupgrader: programming successfully completed is 0 seconds\n")
        << c.erase_size;
    EXPECT_EQ(records("flash unlock"), std::vector<std::string>{"flash unlock /dev/mtd1 0 " + std::to_string(c.unlock)});
    EXPECT_EQ(records("flash erase"), c.erases) << c.erase_size;
    // The payload, then what erasing left of the last block, then the former
    // contents untouched.
    const std::string now = flash();
    const std::size_t erased_to = (65537 + std::stoul(c.erase_size) - 1) / std::stoul(c.erase_size) * std::stoul(c.erase_size);
    EXPECT_EQ(now.substr(0, 65537), bytes.substr(img::HEADER_SIZE)) << c.erase_size;
    EXPECT_EQ(now.substr(65537, erased_to - 65537), std::string(erased_to - 65537, '\xff')) << c.erase_size;
    EXPECT_EQ(now.substr(erased_to), std::string(PARTITION_SIZE - erased_to, static_cast<char>(FORMER)));
    // The LEDs alternate per piece and end showing success.
    EXPECT_EQ(status.modes, (std::vector<int>{3, 2, 3}));
    EXPECT_EQ(signal.modes, (std::vector<int>{2, 3, 3}));
  }
}

TEST_F(upgrade_program, an_empty_payload_erases_nothing_and_succeeds) {
  root.write("/tmp/image", image(0));
  ASSERT_EQ(validate("/tmp/image").result, 1);
  auto out = program("/tmp/image");
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.console, "upgrader: starting reprogramming\n\nupgrader: programming successfully completed is 0 seconds\n");
  EXPECT_TRUE(records("flash erase").empty());
  EXPECT_EQ(status.modes, std::vector<int>{3});
}

TEST_F(upgrade_program, a_new_line_follows_the_fortieth_piece) {
  const std::string bytes = image(41 * 65536 - 10);
  root.write("/tmp/image", bytes);
  ASSERT_EQ(validate("/tmp/image").result, 1);
  auto out = program("/tmp/image");
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.console, "upgrader: starting reprogramming\n" + std::string(40, '#') + "\n#\n" +
                             "upgrader: programming successfully completed is 0 seconds\n");
  EXPECT_EQ(flash().substr(0, bytes.size() - img::HEADER_SIZE), bytes.substr(img::HEADER_SIZE));
}

// The fourth erase is refused (the partition ends inside its block): the
// offset is shown, both LEDs end on the failure colour.
TEST_F(upgrade_program, an_erase_failure_shows_its_offset_and_the_failure) {
  const unsigned long size = 3 * 65536 + 1000;
  root.write(zp::FLASH_IMAGE_PARTITION, std::string(size, static_cast<char>(FORMER)));
  root.write("/tmp/image", image(size));
  ASSERT_EQ(validate("/tmp/image").result, 1);
  auto out = program("/tmp/image");
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.console, "upgrader: starting reprogramming\n####upgrader: can't erase flash at offset 196608\n");
  EXPECT_EQ(status.modes.back(), upgrader::LED_FAILURE);
  EXPECT_EQ(signal.modes.back(), upgrader::LED_FAILURE);
}

// What validation read is what is written: another file renamed over the
// path is not read; the same file changed in place fails its second digest.
TEST_F(upgrade_program, writes_only_the_file_that_was_checked) {
  const std::string checked = image(70000, 7);
  root.write("/tmp/image", checked);
  ASSERT_EQ(validate("/tmp/image").result, 1);
  const std::string other = image(70000, 11);
  root.write("/tmp/other", other);
  std::filesystem::rename(root("/tmp/other"), root("/tmp/image"));
  EXPECT_EQ(program("/tmp/image").result, 1);
  EXPECT_EQ(flash().substr(0, 70000), checked.substr(img::HEADER_SIZE));

  root.write("/tmp/image", checked);
  ASSERT_EQ(validate("/tmp/image").result, 1);
  {
    FILE* f = std::fopen(root("/tmp/image").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fseek(f, img::HEADER_SIZE + 69999, SEEK_SET);
    std::fputc(checked.back() ^ 0x40, f);
    std::fclose(f);
  }
  auto out = program("/tmp/image");
  EXPECT_EQ(out.result, -1);
  EXPECT_NE(out.console.find("upgrader: checksum failed\n"), std::string::npos) << out.console;
  EXPECT_EQ(status.modes.back(), upgrader::LED_FAILURE);
}

// The read-back check after each write looks at every octet of the block:
// one that differs anywhere in it, or a flash that ends inside it, fails.
TEST_F(upgrade_program, the_read_back_check_finds_any_octet_the_flash_did_not_keep) {
  const std::size_t block = upgrader::BLOCK_SIZE;
  std::string held(2 * block, '\0');
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<char>(i * 13 + i / 256);
  root.write(zp::FLASH_IMAGE_PARTITION, held);
  int fd = zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDONLY);
  ASSERT_GE(fd, 0);
  auto bytes = [&](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const std::string second = held.substr(block);
  EXPECT_TRUE(upgrader::reads_back(fd, block, bytes(second), block));
  EXPECT_TRUE(upgrader::reads_back(fd, block, bytes(second), 1));
  for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, block / 2, block - 1}) {
    std::string written = second;
    written[at] = static_cast<char>(written[at] ^ 0x01);
    EXPECT_FALSE(upgrader::reads_back(fd, block, bytes(written), block)) << "octet " << at;
  }
  // The block the flash lost the end of: the partition stops inside it.
  EXPECT_FALSE(upgrader::reads_back(fd, block + 1, bytes(second), block));
  zp::flash_partition_close(fd);
}

// A run cut off half-way leaves a half-written partition; the next run
// writes the whole image over it.
TEST_F(upgrade_program, a_second_run_writes_the_whole_image_over_a_half_written_one) {
  const std::string bytes = image(5 * 65536 + 77);
  std::string half = flash();
  half.replace(0, 2 * 65536 + 5, bytes.substr(img::HEADER_SIZE, 2 * 65536 + 5));
  half.replace(2 * 65536 + 5, 3, "\xff\xff\xff");
  root.write(zp::FLASH_IMAGE_PARTITION, half);
  root.write("/tmp/image", bytes);
  ASSERT_EQ(validate("/tmp/image").result, 1);
  EXPECT_EQ(program("/tmp/image").result, 1);
  EXPECT_EQ(flash().substr(0, bytes.size() - img::HEADER_SIZE), bytes.substr(img::HEADER_SIZE));
}

}  // namespace

namespace {

// The digest both programs check: over header octets 0-111 and the payload,
// never the digest field; a failed read is its own answer.
TEST(image_digest, matches_mismatches_and_read_errors_apart) {
  zp::testing::temp_root root;
  const std::string good = image(3000);
  std::string name_changed = good, digest_only = good;
  name_changed[img::NAME_OFFSET] = 'b';
  struct {
    const char* what;
    std::string bytes;
    img::digest_result expected;
  } cases[] = {
      {"as made", good, img::digest_result::match},
      {"no payload", image(0), img::digest_result::match},
      {"a name octet changed", name_changed, img::digest_result::mismatch},
      {"payload cut short", good.substr(0, good.size() - 1), img::digest_result::mismatch},
  };
  // Read 1024 octets at a time or a block at a time, the answer is the same,
  // and so is the number of calls after reads (the watchdog's feeds).
  static int calls = 0;
  std::vector<unsigned char> block(upgrader::BLOCK_SIZE);
  for (const auto& c : cases) {
    root.write("/image", c.bytes);
    int counted[2] = {};
    for (int way = 0; way < 2; ++way) {
      int fd = ::open(root("/image").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      unsigned char header[img::HEADER_SIZE];
      ASSERT_TRUE(img::read_header(fd, header));
      calls = 0;
      auto count = [] { ++calls; };
      EXPECT_EQ(way == 0 ? img::check_digest(fd, header, count)
                         : img::check_digest(fd, header, count, block.data(), block.size()),
                c.expected)
          << c.what << (way == 0 ? "" : ", a block at a time");
      counted[way] = calls;
      ::close(fd);
    }
    EXPECT_EQ(counted[1], counted[0]) << c.what;
    EXPECT_EQ(counted[0], static_cast<int>((c.bytes.size() - img::HEADER_SIZE + 1023) / 1024 + 1)) << c.what;
  }
  // A descriptor that cannot be read (a directory) is a read error.
  unsigned char header[img::HEADER_SIZE];
  std::copy(good.begin(), good.begin() + img::HEADER_SIZE, header);
  int dir = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(img::check_digest(dir, header), img::digest_result::read_error);
  ::close(dir);
}

}  // namespace
