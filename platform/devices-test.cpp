// The host's stand-ins for the unit's serial ports, register memory and
// Ethernet driver requests: pseudo-terminals answer as UARTs, the register
// file is mapped only within its window and never a device of the host's,
// private requests are recorded and not sent, flash partitions are files of
// the root whose size is the partition's.
#include "platform/coprocessor-device.h"
#include "platform/flash-partition.h"
#include "platform/host-record.h"
#include "platform/interface-request.h"
#include "platform/memory-device.h"
#include "platform/serial-port.h"
#include "platform/signals.h"
#include "platform/testing/temp-root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zp = zt::platform;

TEST(SerialPort, PseudoTerminalIsAWorkingUartAndAPlainFileNoPort) {
  zp::testing::temp_root root;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[256];
  ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
  std::filesystem::create_directories(root("/dev"));
  std::filesystem::create_symlink(name, root("/dev/ttyS1"));
  root.write("/dev/ttyS0", "");

  int fd = zp::serial_device_open("/dev/ttyS1");
  ASSERT_GE(fd, 0);
  zp::serial_description d;
  EXPECT_EQ(zp::serial_describe(fd, d), 0);
  EXPECT_EQ(d.type, zp::SERIAL_TYPE_16550A);
  zp::serial_device_close(fd);

  fd = zp::serial_device_open("/dev/ttyS0");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zp::serial_describe(fd, d), -1);
  EXPECT_EQ(errno, ENOTTY);
  zp::serial_device_close(fd);

  EXPECT_LT(zp::serial_device_open("/dev/ttyAM0"), 0);
  ::close(slave);
  ::close(master);
}

TEST(SerialPort, StatusFilesAreTheUnitsUnderTheRoot) {
  zp::testing::temp_root root;
  EXPECT_LT(zp::serial_status_open(zp::SERIAL_STATUS_8250), 0);
  root.write(zp::SERIAL_STATUS_8250, "serinfo:1.0 driver revision:\n");
  int fd = zp::serial_status_open(zp::SERIAL_STATUS_8250);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 8);
  ::close(fd);
}

TEST(MemoryDevice, RegisterFileIsMappedSharedWithinItsWindowOnly) {
  zp::testing::temp_root root;
  EXPECT_LT(zp::memory_device_open("/dev/mem"), 0);
  root.write("/dev/mem", std::string(zp::MEMORY_FILE_SIZE, '\0'));
  int fd = zp::memory_device_open("/dev/mem");
  ASSERT_GE(fd, 0);

  struct range {
    unsigned long physical;
    std::size_t length;
    bool maps;
  };
  const range ranges[] = {
      {zp::MEMORY_FILE_BASE, zp::MEMORY_FILE_SIZE, true},
      {zp::MEMORY_FILE_BASE + 0xE000, 0x1000, true},
      {zp::MEMORY_FILE_BASE - 0x1000, 0x1000, false},                  // below the window
      {zp::MEMORY_FILE_BASE + 0x1000, zp::MEMORY_FILE_SIZE, false},    // runs past its end
      {zp::MEMORY_FILE_BASE + zp::MEMORY_FILE_SIZE, 0x1000, false},    // beyond it
      {zp::MEMORY_FILE_BASE, 0, false},
  };
  for (const range& r : ranges) {
    void* p = zp::memory_device_map(fd, r.physical, r.length);
    EXPECT_EQ(p != nullptr, r.maps) << std::hex << r.physical << " " << r.length;
    if (p == nullptr) {
      EXPECT_EQ(errno, EINVAL);
    }
    zp::memory_device_unmap(p, r.length);
  }

  // A write through the mapping is in the file at once.
  auto* window = static_cast<volatile std::uint32_t*>(zp::memory_device_map(fd, zp::MEMORY_FILE_BASE, zp::MEMORY_FILE_SIZE));
  ASSERT_NE(window, nullptr);
  window[0xE608 / 4] = 0x04030201;
  EXPECT_EQ(root.read("/dev/mem").substr(0xE608, 4), "\x01\x02\x03\x04");
  zp::memory_device_unmap(const_cast<std::uint32_t*>(window), zp::MEMORY_FILE_SIZE);
  zp::memory_device_close(fd);

  // A file too short for the window is refused, not mapped past its end.
  root.write("/dev/mem", std::string(0x100, '\0'));
  fd = zp::memory_device_open("/dev/mem");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zp::memory_device_map(fd, zp::MEMORY_FILE_BASE, zp::MEMORY_FILE_SIZE), nullptr);
  zp::memory_device_close(fd);
}

TEST(MemoryDevice, HostDevicesAreNeverOpened) {
  zp::testing::temp_root root;
  std::filesystem::create_directories(root("/dev"));
  // The host's own memory device, reached through the root, stays closed.
  std::filesystem::create_symlink("/dev/zero", root("/dev/mem"));
  EXPECT_LT(zp::memory_device_open("/dev/mem"), 0);
  EXPECT_EQ(errno, ENODEV);
  std::filesystem::remove(root("/dev/mem"));
  std::filesystem::create_directory(root("/dev/mem"));
  EXPECT_LT(zp::memory_device_open("/dev/mem"), 0);
}

TEST(FlashPartition, IsAFileOfTheRootWhoseSizeIsThePartitions) {
  zp::testing::temp_root root;
  std::filesystem::create_directories(root("/dev"));
  EXPECT_LT(zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDWR), 0);
  EXPECT_EQ(errno, ENOENT);
  root.write(zp::FLASH_IMAGE_PARTITION, "");
  std::filesystem::resize_file(root(zp::FLASH_IMAGE_PARTITION), 0x700000);
  int fd = zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned long size = 0;
  EXPECT_EQ(zp::flash_partition_size(fd, size), 0);
  EXPECT_EQ(size, 0x700000UL);
  zp::flash_partition_close(fd);
  // The host's own devices, reached through the root, stay closed.
  std::filesystem::create_symlink("/dev/zero", root(zp::FLASH_BOOT_PARTITION));
  EXPECT_LT(zp::flash_partition_open(zp::FLASH_BOOT_PARTITION, O_RDONLY), 0);
  EXPECT_EQ(errno, ENODEV);
}

// The erase block size the environment asks for, and what a bad ask gives.
TEST(FlashPartition, EraseSizeIsAPowerOfTwoFromFourKibToOneMib) {
  zp::testing::temp_root root;
  root.write(zp::FLASH_IMAGE_PARTITION, "");
  struct {
    const char* setting;  // null: unset
    unsigned long size;
  } cases[] = {{nullptr, 65536},   {"", 65536},        {"4096", 4096},     {"131072", 131072},
               {"1048576", 1048576}, {"2048", 65536},  {"2097152", 65536}, {"12288", 65536},
               {"64k", 65536},     {"-4096", 65536}};
  int fd = zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDWR);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    if (c.setting)
      ::setenv(zp::FLASH_ERASE_SIZE_VARIABLE, c.setting, 1);
    else
      ::unsetenv(zp::FLASH_ERASE_SIZE_VARIABLE);
    unsigned long size = 0;
    EXPECT_EQ(zp::flash_partition_erase_size(fd, size), 0);
    EXPECT_EQ(size, c.size) << (c.setting ? c.setting : "unset");
  }
  ::unsetenv(zp::FLASH_ERASE_SIZE_VARIABLE);
  zp::flash_partition_close(fd);
}

// An erase sets its blocks' bits and nothing else; one past the end or off a
// block boundary is refused untouched; both requests are recorded.
TEST(FlashPartition, EraseFillsItsBlocksAndRefusesWhatLiesOutside) {
  zp::testing::temp_root root;
  ::setenv(zp::FLASH_ERASE_SIZE_VARIABLE, "4096", 1);
  root.write(zp::FLASH_IMAGE_PARTITION, std::string(3 * 4096, 'x'));
  int fd = zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zp::flash_partition_unlock(fd, 0, 8192), 0);
  EXPECT_EQ(zp::flash_partition_erase(fd, 4096, 4096), 0);
  struct {
    unsigned long offset, length;
  } refused[] = {{8192, 8192}, {12288, 4096}, {100, 4096}, {0, 100}, {~0UL - 4095, 4096}};
  for (const auto& r : refused) {
    errno = 0;
    EXPECT_EQ(zp::flash_partition_erase(fd, r.offset, r.length), -1) << r.offset << " " << r.length;
    EXPECT_EQ(errno, EINVAL);
  }
  zp::flash_partition_close(fd);
  ::unsetenv(zp::FLASH_ERASE_SIZE_VARIABLE);
  EXPECT_EQ(root.read(zp::FLASH_IMAGE_PARTITION),
            std::string(4096, 'x') + std::string(4096, '\xff') + std::string(4096, 'x'));
  const std::string log = root.read(zp::HOST_RECORD_PATH);
  EXPECT_EQ(log.substr(0, log.find('\n', log.find('\n') + 1) + 1),
            "flash unlock /dev/mtd1 0 8192\nflash erase /dev/mtd1 4096 4096\n");
}


// A block larger than one write of ones is filled whole, its neighbours kept.
TEST(FlashPartition, EraseOfALargeBlockFillsAllOfIt) {
  zp::testing::temp_root root;
  constexpr unsigned long block = 1 << 20;
  ::setenv(zp::FLASH_ERASE_SIZE_VARIABLE, "1048576", 1);
  root.write(zp::FLASH_IMAGE_PARTITION, std::string(3 * block, 'x'));
  int fd = zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zp::flash_partition_erase(fd, block, block), 0);
  zp::flash_partition_close(fd);
  ::unsetenv(zp::FLASH_ERASE_SIZE_VARIABLE);
  EXPECT_TRUE(root.read(zp::FLASH_IMAGE_PARTITION) ==
              std::string(block, 'x') + std::string(block, '\xff') + std::string(block, 'x'));
}
// A flush started and waited for gives the answer a flush gives: 0 for the
// partition, the failure's errno for a descriptor that cannot be flushed (a
// pipe); one at a time per descriptor, and a close waits for it (no child
// is left behind).
TEST(FlashPartition, AStartedFlushAnswersAsAFlushAndEndsWithTheDescriptor) {
  zp::testing::temp_root root;
  root.write(zp::FLASH_IMAGE_PARTITION, std::string(65536, 'x'));
  int fd = zp::flash_partition_open(zp::FLASH_IMAGE_PARTITION, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "new", 3, 0), 3);
  EXPECT_EQ(zp::flash_partition_sync_start(fd), 0);
  EXPECT_EQ(zp::flash_partition_sync_start(fd), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(zp::flash_partition_sync_wait(fd), 0);
  EXPECT_EQ(zp::flash_partition_sync_wait(fd), 0) << "a wait with none started flushes";
  EXPECT_EQ(root.read(zp::FLASH_IMAGE_PARTITION).substr(0, 4), "newx");

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(zp::flash_partition_sync_start(pipe_ends[1]), 0);
  errno = 0;
  EXPECT_EQ(zp::flash_partition_sync_wait(pipe_ends[1]), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  EXPECT_EQ(zp::flash_partition_sync_start(fd), 0);
  zp::flash_partition_close(fd);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(zp::flash_partition_sync_start(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

// Outside a PID namespace of the unit's own, signals to init and to all are
// recorded only (a harmless signal, should one ever leak).
TEST(Signals, OutsideTheUnitsNamespacesTheyAreOnlyRecorded) {
  zp::testing::temp_root root;
  for (const char* flag : {static_cast<const char*>(nullptr), "0"}) {
    if (flag)
      ::setenv("ZT_UNIT_NAMESPACE", flag, 1);
    else
      ::unsetenv("ZT_UNIT_NAMESPACE");
    EXPECT_FALSE(zp::unit_owns_processes());
    EXPECT_EQ(zp::signal_all(SIGWINCH), 0);
    EXPECT_EQ(zp::signal_init(SIGWINCH), 0);
  }
  ::unsetenv("ZT_UNIT_NAMESPACE");
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH),
            "signal all WINCH\nsignal init WINCH\nsignal all WINCH\nsignal init WINCH\n");
}

// The flag alone does not make the host's initial PID namespace the unit's.
TEST(Signals, TheHostsInitialPidNamespaceIsNeverTheUnits) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/ns/pid", &st), 0);
  if (st.st_ino != 0xEFFFFFFCU) GTEST_SKIP() << "not in the initial PID namespace";
  ::setenv("ZT_UNIT_NAMESPACE", "1", 1);
  EXPECT_FALSE(zp::unit_owns_processes());
  ::unsetenv("ZT_UNIT_NAMESPACE");
}

TEST(InterfaceRequest, PrivateRequestIsRecordedAndAnsweredAsSent) {
  zp::testing::temp_root root;
  int fd = zp::private_request_socket();
  ASSERT_GE(fd, 0);
  unsigned char record[4] = {0x15, 0x00, 0x13, 0xff};
  EXPECT_EQ(zp::interface_private_request(fd, "eth1", 0x89FF, record, sizeof record), 0);
  // The name is cut to what an interface request holds.
  EXPECT_EQ(zp::interface_private_request(fd, "a-very-long-interface-name", 0x89F0, nullptr, 0), 0);
  zp::private_request_close(fd);
  EXPECT_EQ(zp::interface_private_request(-1, "eth1", 0x89FF, record, sizeof record), -1);
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH),
            "interface private eth1 0x89ff 150013ff\n"
            "interface private a-very-long-int 0x89f0 \n");
}

// The co-processor models: state kept in the device file, the modes that
// gate requests, the guard record, flash bits only cleared by a write.
TEST(CoprocessorDevice, ModelKeepsItsStateInItsFile) {
  zp::testing::temp_root root;
  EXPECT_LT(zp::coprocessor_device_open(zp::RADIO_COPROCESSOR), 0);
  root.write(zp::RADIO_COPROCESSOR, "# a radio\nversion=2\nmode=2\nunknown=1\n");
  root.write("/dev/other", "version=1\n");
  EXPECT_LT(zp::coprocessor_device_open("/dev/other"), 0);
  EXPECT_EQ(errno, ENODEV);
  int fd = zp::coprocessor_device_open(zp::RADIO_COPROCESSOR);
  ASSERT_GE(fd, 0);
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {7};
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::COPROCESSOR_READ_VERSION, word), 0);
  EXPECT_EQ(word[0], 2);
  EXPECT_EQ(zp::coprocessor_device_request(fd, zp::COPROCESSOR_READ_VERSION, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_SET_PROGRAMMING_ADDRESS, word), -1);
  EXPECT_EQ(errno, EIO) << "the application refuses programming";

  // The guard record and nothing else enters the boot loader.
  unsigned char record[zp::COPROCESSOR_RECORD_SIZE] = {4, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_INVALIDATE_APPLICATION, record), -1);
  EXPECT_EQ(errno, EINVAL);
  std::memcpy(record + 4, zp::COPROCESSOR_GUARD_PATTERN, 4);
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_INVALIDATE_APPLICATION, record), 0);
  word[0] = 9;
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_READ_MODE, word), 0);
  EXPECT_EQ(word[0], zp::RADIO_MODE_BOOTLOADER);
  EXPECT_EQ(zp::coprocessor_device_request(fd, zp::COPROCESSOR_SET_LED_MODE, word), -1);
  EXPECT_EQ(errno, EIO) << "the boot loader runs no LED";

  // Two writes without an erase between: the flash keeps the cleared bits.
  unsigned char address[zp::COPROCESSOR_WORD_BUFFER] = {0x80, 0x05};
  unsigned char data[zp::COPROCESSOR_RECORD_SIZE] = {1, 0, 0, 0, 0xF0};
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_SET_PROGRAMMING_ADDRESS, address), 0);
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_LOAD_PAGE_DATA, data), 0);
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_WRITE_PAGE, nullptr), 0);
  data[4] = 0x3C;
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_LOAD_PAGE_DATA, data), 0);
  ASSERT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_WRITE_PAGE, nullptr), 0);
  data[0] = 33;
  EXPECT_EQ(zp::coprocessor_device_request(fd, zp::RADIO_LOAD_PAGE_DATA, data), -1) << "more than 32 octets";
  zp::coprocessor_model m;
  ASSERT_TRUE(zp::coprocessor_model::parse(root.read(zp::RADIO_COPROCESSOR), m));
  EXPECT_EQ(m.flash(0x0580), 0x30);
  EXPECT_EQ(m.flash(0x0581), 0xFF);
  EXPECT_EQ(m.mode, zp::RADIO_MODE_BOOTLOADER);
  // What the file says is what the model reads back.
  zp::coprocessor_model again;
  ASSERT_TRUE(zp::coprocessor_model::parse(m.text(true), again));
  EXPECT_EQ(again.text(true), m.text(true));
  EXPECT_NE(root.read(zp::HOST_RECORD_PATH).find("varno3g invalidate\nvarno3g load 0x0580 1\nvarno3g write 0x0580\n"),
            std::string::npos);
  EXPECT_EQ(zp::coprocessor_device_close(fd), 0);
}
