// The Belvin3's co-processors against their models: the Intel HEX reader,
// the programmer's pages as the radio model logs them, the firmware check
// and upgrade, the LEDs behind their locks, the failure lines, and the
// Belvin3 product on its boards.
#include "hardware/atmel-programmer.h"
#include "hardware/belvin3-coprocessors.h"
#include "hardware/products.h"
#include "hardware/utils-intel-hex.h"

#include "hardware/hardware-test-support.h"
#include "platform/coprocessor-device.h"
#include "platform/host-record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zp = zt::platform;
namespace ih = zt::qnv::utils::intel_hex;
namespace radio = zthw::Atmel::Belvin3::RadioBoard::Rev1;
namespace mainboard = zthw::Atmel::Belvin3::MainBoard::Rev1;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using zthw::testing::register_file;

namespace {

using bytes = std::vector<unsigned char>;

// Intel HEX records of data from an address, per bytes each, and the end
// record.
std::string hex_records(unsigned address, const bytes& data, unsigned per = 16) {
  std::string out;
  char line[128];
  for (std::size_t at = 0; at < data.size(); at += per) {
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(per, data.size() - at));
    unsigned a = address + static_cast<unsigned>(at);
    unsigned sum = n + (a >> 8) + (a & 0xFF);
    int len = std::snprintf(line, sizeof line, ":%02X%04X00", n, a);
    for (unsigned i = 0; i < n; ++i) {
      len += std::snprintf(line + len, sizeof line - len, "%02X", data[at + i]);
      sum += data[at + i];
    }
    std::snprintf(line + len, sizeof line - len, "%02X\n", (256 - (sum & 0xFF)) & 0xFF);
    out += line;
  }
  return out;
}
const std::string END_RECORD = ":00000001FF\n";

// An image of size bytes from the programmer's first page, its version in
// its first page's last byte.
bytes image(std::size_t size, unsigned char version = 2) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  if (size > zp::RADIO_VERSION_ADDRESS - zthw::Atmel::SECOND_PASS_ADDRESS)
    b[zp::RADIO_VERSION_ADDRESS - zthw::Atmel::SECOND_PASS_ADDRESS] = version;
  return b;
}

class CoprocessorTest : public ::testing::Test {
 protected:
  CoprocessorTest() { std::filesystem::create_directories(root("/dev")); }

  void radio_model(unsigned version, unsigned mode = zp::RADIO_MODE_APPLICATION) {
    root.write(zp::RADIO_COPROCESSOR, "version=" + std::to_string(version) + "\nmode=" + std::to_string(mode) + "\n");
  }
  void mainboard_model(unsigned version) {
    root.write(zp::MAINBOARD_COPROCESSOR, "version=" + std::to_string(version) + "\nled=0\n");
  }
  zp::coprocessor_model model(const char* device) {
    zp::coprocessor_model m;
    EXPECT_TRUE(zp::coprocessor_model::parse(root.read(device), m)) << root.read(device);
    return m;
  }
  // The radio model's flash changes since the last call.
  std::vector<std::string> page_log() {
    std::vector<std::string> out;
    std::istringstream in(root.read(zp::HOST_RECORD_PATH));
    std::string line;
    std::size_t n = 0;
    for (; std::getline(in, line); ++n)
      if (n >= seen_ && line.rfind("varno3g ", 0) == 0) out.push_back(line.substr(8));
    seen_ = n;
    return out;
  }
  void expect_flash(const bytes& data) {
    zp::coprocessor_model m = model(zp::RADIO_COPROCESSOR);
    for (std::size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(m.flash(zthw::Atmel::SECOND_PASS_ADDRESS + static_cast<unsigned>(i)), data[i]) << i;
  }

  zp::testing::temp_root root;
  zp::simulated_clock clock{true};
  std::size_t seen_ = 0;

  void SetUp() override { zp::use_clock(&clock); }
  void TearDown() override { zp::use_clock(nullptr); }
};

// --- the HEX reader

TEST(IntelHexLine, ValidatesCountBodyAndChecksum) {
  struct c {
    const char* line;
    bool valid;
  } cases[] = {
      {":0300300002337A1E\n", true},
      {":0300300002337a1e", true},                  // lower case, no end of line
      {":0300300002337A1F\n", false},               // checksum
      {":00000001FF\n", true},                       // no data
      {":0400300002337A\n", false},                  // count asks for more: partial body of even length
      {":0300300002337A\n", false},                  // no checksum after the body
      {":03003000\n", false},                        // body shorter than its count
      {":000000\n", false},                          // body shorter than 8
      {"", false},
      {"\n", false},
  };
  ih::IntelHexLine l;
  for (const c& x : cases) EXPECT_EQ(l.ValidateLine(x.line), x.valid) << x.line;
}

TEST(IntelHexLine, ParsesKnownTypesAsDataAtTheirAddress) {
  ih::IntelHexLine l;
  ASSERT_TRUE(l.ParseLine(":0300300002337A1E\n"));
  EXPECT_EQ(l.ByteCount(), 3u);
  EXPECT_EQ(l.LoadAddress(), 0x30u);
  EXPECT_EQ(l.RecordType(), 0u);
  EXPECT_EQ(l.Data(), "02337A");
  unsigned char b = 0;
  EXPECT_FALSE(l.ContainsByteAddress(0x2F));
  EXPECT_TRUE(l.ReadByteAddress(0x32, b));
  EXPECT_EQ(b, 0x7A);
  EXPECT_FALSE(l.ReadByteAddress(0x33, b));
  // An extended-address record (type 4) is data at its own address too.
  ASSERT_TRUE(l.ParseLine(":020000040800F2\n"));
  EXPECT_TRUE(l.ContainsByteAddress(1));
  // Type 6 and above are refused and leave the record as it was.
  EXPECT_FALSE(l.ParseLine(":00000006FA\n"));
  EXPECT_EQ(l.RecordType(), 4u);
  ASSERT_TRUE(l.ParseLine(END_RECORD));
  EXPECT_FALSE(l.ContainsByteAddress(0));
}

TEST_F(CoprocessorTest, FileIsReadByAddressUntilAGapOrABadLine) {
  bytes a(16, 0xA1), b(16, 0xB2);
  root.write("/etc/x.hex", hex_records(0x05C0, a) + hex_records(0x05E0, b) + ":0100000000FE\n" +
                               hex_records(0x0600, b) + END_RECORD);
  ih::IntelHexFileManager f;
  ASSERT_TRUE(f.Init("/etc/x.hex"));
  ASSERT_TRUE(f.SetReadAddress(0x05C0));
  unsigned char byte = 0;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.ReadByte(byte)) << i;
  EXPECT_EQ(byte, 0xA1);
  // The gap from 0x05D0 to 0x05DF: the search runs past it to the end.
  EXPECT_FALSE(f.ReadByte(byte));
  EXPECT_EQ(f.ReadAddress(), 0u);
  // An address below the current record is found only by rewinding.
  ASSERT_TRUE(f.SetReadAddress(0x05E0));
  EXPECT_TRUE(f.ReadByte(byte));
  EXPECT_EQ(byte, 0xB2);
  EXPECT_FALSE(f.SetReadAddress(0x0600)) << "the bad checksum before it ends the search";
  // Read through: the damaged line is seen before anything is programmed.
  EXPECT_FALSE(f.ReadsThrough());

  root.write("/etc/y.hex", hex_records(0x05C0, a) + END_RECORD + "\n\n");
  ih::IntelHexFileManager g;
  ASSERT_TRUE(g.Init("/etc/y.hex"));
  EXPECT_TRUE(g.ReadsThrough()) << "blank lines after the last record";
  EXPECT_TRUE(g.SetReadAddress(0x05C5));
  root.write("/etc/z.hex", hex_records(0x05C0, a) + "\n" + END_RECORD);
  ih::IntelHexFileManager h;
  ASSERT_TRUE(h.Init("/etc/z.hex"));
  EXPECT_FALSE(h.ReadsThrough()) << "a blank line would end the reading early";

  // A second Init of an open file: the report, then the new file.
  CaptureStdout();
  EXPECT_TRUE(h.Init("/etc/y.hex"));
  EXPECT_NE(GetCapturedStdout().find("ASSERT FAILED"), std::string::npos);
  h.Close();
  EXPECT_FALSE(h.Init("/etc/missing.hex"));
}

// --- the programmer's pages

struct upgrade_case {
  const char* name;
  std::string hex;
  unsigned mode;  // of the co-processor at the start
  std::vector<std::string> log;
};

std::vector<std::string> full_page(unsigned at) {
  char a[32], b[32], e[32], w[32];
  std::snprintf(a, sizeof a, "load 0x%04x 32", at);
  std::snprintf(b, sizeof b, "load 0x%04x 32", at + 32);
  std::snprintf(e, sizeof e, "erase 0x%04x", at);
  std::snprintf(w, sizeof w, "write 0x%04x", at);
  return {a, b, e, w};
}

std::vector<std::string> part_page(unsigned at, unsigned fill) {
  char a[32], e[32], w[32];
  std::snprintf(a, sizeof a, "load 0x%04x %u", at, fill);
  std::snprintf(e, sizeof e, "erase 0x%04x", at);
  std::snprintf(w, sizeof w, "write 0x%04x", at);
  return {a, e, w};
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(CoprocessorTest, UpgradeWritesEachPageAsTheModelLogsIt) {
  const std::vector<std::string> invalidate{"invalidate"}, reset{"reset"};
  bytes gap_a(16, 0x11), gap_b(16, 0x22);
  const upgrade_case cases[] = {
      // Ends at a page boundary: the last page once per pass, no empty one.
      {"two whole pages", hex_records(0x0580, image(128)) + END_RECORD, 2,
       join({invalidate, full_page(0x05C0), full_page(0x0580), full_page(0x05C0), reset})},
      // Ends 20 bytes into a page: that page in one chunk of 20.
      {"20 into the third page", hex_records(0x0580, image(148), 32) + END_RECORD, 2,
       join({invalidate, full_page(0x05C0), part_page(0x0600, 20), full_page(0x0580), full_page(0x05C0),
             part_page(0x0600, 20), reset})},
      // 16 bytes at 0x05C0 and 16 at 0x05E0 with nothing between: the page
      // at 0x05C0 has 16 bytes, and 0x05E0 is never reached.
      {"gap", hex_records(0x0580, image(64)) + hex_records(0x05C0, gap_a) + hex_records(0x05E0, gap_b) + END_RECORD,
       2, join({invalidate, part_page(0x05C0, 16), full_page(0x0580), part_page(0x05C0, 16), reset})},
      // Already in the boot loader: programming starts at once.
      {"boot loader", hex_records(0x0580, image(128)) + END_RECORD, 1,
       join({full_page(0x05C0), full_page(0x0580), full_page(0x05C0), reset})},
  };
  for (const upgrade_case& c : cases) {
    SCOPED_TRACE(c.name);
    radio_model(1, c.mode);
    root.write("/etc/3g.hex", c.hex);
    page_log();
    EXPECT_TRUE(zthw::Atmel::UpgradeAtmelFirmware(zp::RADIO_COPROCESSOR, "/etc/3g.hex"));
    EXPECT_EQ(page_log(), c.log);
    zp::coprocessor_model m = model(zp::RADIO_COPROCESSOR);
    EXPECT_EQ(m.mode, zp::RADIO_MODE_APPLICATION);
    EXPECT_EQ(m.version, 2u) << "the image's version, from flash";
  }
  // The two whole pages reached the flash as they are in the image.
  radio_model(1);
  root.write("/etc/3g.hex", hex_records(0x0580, image(148), 32) + END_RECORD);
  ASSERT_TRUE(zthw::Atmel::UpgradeAtmelFirmware(zp::RADIO_COPROCESSOR, "/etc/3g.hex"));
  expect_flash(image(148));
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).flash(0x0580 + 148), 0xFF) << "after the data, erased";
}

TEST_F(CoprocessorTest, FilesThatWouldStopShortLeaveTheCoprocessorUntouched) {
  std::string good = hex_records(0x0580, image(128));
  std::string damaged = good;
  damaged[damaged.find('\n', 100) - 1] ^= 1;  // a checksum digit of the third record
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"bad checksum", damaged + END_RECORD},
      {"unknown record type", good.substr(0, 44) + ":00000006FA\n" + good.substr(44) + END_RECORD},
      {"cut off", good.substr(0, good.size() - 20)},
      {"first page only", hex_records(0x0580, image(64)) + END_RECORD},
      {"image at address 0", hex_records(0, image(128)) + END_RECORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio_model(1);
    root.write("/etc/3g.hex", c.hex);
    const std::string before = root.read(zp::RADIO_COPROCESSOR);
    page_log();
    EXPECT_FALSE(zthw::Atmel::UpgradeAtmelFirmware(zp::RADIO_COPROCESSOR, "/etc/3g.hex"));
    EXPECT_EQ(page_log(), std::vector<std::string>{});
    EXPECT_EQ(root.read(zp::RADIO_COPROCESSOR), before);
  }
  EXPECT_FALSE(zthw::Atmel::UpgradeAtmelFirmware(zp::RADIO_COPROCESSOR, "/etc/none.hex"));
  // A co-processor that is neither running nor in its boot loader.
  root.write("/etc/3g.hex", good + END_RECORD);
  radio_model(1, 3);
  EXPECT_FALSE(zthw::Atmel::UpgradeAtmelFirmware(zp::RADIO_COPROCESSOR, "/etc/3g.hex"));
  EXPECT_EQ(page_log(), std::vector<std::string>{});
}

TEST_F(CoprocessorTest, ProgrammerRequestsAndTheirBuffers) {
  radio_model(1, zp::RADIO_MODE_BOOTLOADER);
  zt::qnv::atmel_programmer::AtmelProgrammer p(zp::RADIO_COPROCESSOR);
  EXPECT_FALSE(p.ReadInformationFromDevice()) << "not open";
  ASSERT_TRUE(p.Init());
  ASSERT_TRUE(p.ReadInformationFromDevice());
  EXPECT_EQ(p.Mode(), 1u);
  EXPECT_EQ(p.DeviceInformation(), zp::RADIO_BOOTLOADER_INFORMATION);
  // Bytes gather into their page; the fill covers the highest offset.
  p.SetTempData(0x0605, 0x42);
  EXPECT_EQ(p.PageAddress(), 0x0600u);
  EXPECT_EQ(p.Fill(), 6u);
  p.SetTempData(0x0601, 0x41);
  EXPECT_EQ(p.Fill(), 6u);
  ASSERT_TRUE(p.WriteTempDataToAtmel());
  unsigned short word = 0;
  ASSERT_TRUE(p.ReadWord(0x0604, word));
  EXPECT_EQ(word, 0x4200) << "the unset byte is 0, then 0x42";
  ASSERT_TRUE(p.ReadWord(0x0606, word));
  EXPECT_EQ(word, 0xFFFF) << "past the fill, erased";
  p.ResetTempData();
  EXPECT_EQ(p.Fill(), 0u);
  EXPECT_EQ(p.PageAddress(), 0x0600u);
  unsigned char many[70] = {1, 2, 3};
  p.SetTempData(0x0640, many, 70);
  EXPECT_EQ(p.Fill(), 64u);
  EXPECT_EQ(p.PageAddress(), 0x0640u);
  // The guard record works; the model refuses anything else.
  EXPECT_TRUE(p.ResetAtmel());
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).mode, 2u);
  EXPECT_FALSE(p.SetProgrammingAddress(0x0600)) << "the application refuses programming";
  CaptureStdout();
  EXPECT_TRUE(p.Init());  // open already: reported, opened again
  EXPECT_NE(GetCapturedStdout().find("ASSERT FAILED"), std::string::npos);
}

// --- the co-processors' interfaces

TEST_F(CoprocessorTest, RadioFirmwareIsCheckedAndUpgradedAtStart) {
  radio::Interface radio;
  CaptureStdout();
  EXPECT_FALSE(radio.Init());
  EXPECT_EQ(GetCapturedStdout(), "Unable to open 3GBoard Driver\n") << "no upgrade attempted";

  radio_model(2);
  CaptureStdout();
  EXPECT_TRUE(radio.Init());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(page_log(), std::vector<std::string>{});

  radio_model(1);
  root.write("/etc/3g.hex", hex_records(0x0580, image(200), 32) + END_RECORD);
  CaptureStdout();
  EXPECT_TRUE(radio.Init());
  EXPECT_EQ(GetCapturedStdout(), "Upgrading RF Atmel to version 2\nRF Atmel upgrade successful\n");
  expect_flash(image(200));
  // The device works again after the programmer's own use of it.
  radio.Signal()->Mode(3);
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).led, 3u);

  // An image of another version, and a damaged one.
  radio_model(1);
  root.write("/etc/3g.hex", hex_records(0x0580, image(200, 3), 32) + END_RECORD);
  CaptureStdout();
  EXPECT_FALSE(radio.Init());
  EXPECT_EQ(GetCapturedStdout(), "Upgrading RF Atmel to version 2\nRF Atmel upgrade failed\n");
  radio_model(1);
  root.write("/etc/3g.hex", ":10058000FF\n");
  CaptureStdout();
  EXPECT_FALSE(radio.Init());
  EXPECT_EQ(GetCapturedStdout(), "Upgrading RF Atmel to version 2\nRF Atmel upgrade failed\n");
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).mode, 2u);
}

TEST_F(CoprocessorTest, MainBoardSpeaksOnlyProtocolVersionOne) {
  mainboard::Interface board;
  CaptureStdout();
  EXPECT_FALSE(board.Init());
  EXPECT_EQ(GetCapturedStdout(), "Unable to open Mainboard Driver\n");
  root.write(zp::MAINBOARD_COPROCESSOR, "version=x\n");
  CaptureStdout();
  EXPECT_FALSE(board.Init());
  EXPECT_EQ(GetCapturedStdout(), "Unable to read Mainboard Version\n");
  mainboard_model(2);
  CaptureStdout();
  EXPECT_FALSE(board.Init());
  EXPECT_EQ(GetCapturedStdout(), "Hardware Protocol does not match\n");
  mainboard_model(1);
  CaptureStdout();
  EXPECT_TRUE(board.Init());
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(CoprocessorTest, LedsSendTheirWordsOnlyForTheirOwner) {
  mainboard_model(1);
  radio_model(2);
  mainboard::Interface board;
  radio::Interface radio;
  ASSERT_TRUE(board.Init());
  ASSERT_TRUE(radio.Init());
  auto status_word = [&] { return model(zp::MAINBOARD_COPROCESSOR).led; };
  auto signal_word = [&] { return model(zp::RADIO_COPROCESSOR).led; };

  const struct {
    unsigned char mode;
    unsigned status, signal;  // the words then in the models
  } modes[] = {{3, 0x20, 3}, {2, 0x10, 2}, {0, 0, 0}, {7, 0, 7}, {6, 0, 6}, {5, 0, 6}, {1, 0, 6}};
  for (const auto& m : modes) {
    board.Status()->Mode(m.mode);
    radio.Signal()->Mode(m.mode);
    EXPECT_EQ(status_word(), m.status) << int(m.mode);
    EXPECT_EQ(signal_word(), m.signal) << int(m.mode);
  }
  EXPECT_TRUE(board.Status()->SupportsMode(6));
  EXPECT_FALSE(board.Status()->SupportsMode(7));
  EXPECT_TRUE(radio.Signal()->SupportsMode(7));

  // While another owner holds the LED, unowned changes are dropped.
  int owner = 0;
  board.Status()->Mode(3);
  ASSERT_TRUE(board.Status()->Lock(&owner));
  board.Status()->Mode(2, nullptr);
  EXPECT_EQ(status_word(), 0x20u);
  board.Status()->Mode(2, &owner);
  EXPECT_EQ(status_word(), 0x10u);
  board.Status()->Unlock(&owner);
  board.Status()->Mode(0);
  EXPECT_EQ(status_word(), 0u);

  radio.Signal()->ConnectionDetails(true, 0x1F);
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).details, 0x1Fu);
  radio.Signal()->ConnectionDetails(false, 0x25);
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).details, 0x05u);
}

TEST_F(CoprocessorTest, RadioModuleAndSimRequests) {
  radio_model(2);
  radio::Interface radio;
  ASSERT_TRUE(radio.Init());
  EXPECT_FALSE(radio.ModulePower());
  EXPECT_TRUE(radio.ModulePower(true));
  EXPECT_TRUE(radio.ModulePower());
  EXPECT_TRUE(radio.ResetModule());
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).resets, 1u);
  EXPECT_EQ(radio.SimCount(), 2u);
  EXPECT_TRUE(radio.Sim(1));
  EXPECT_EQ(radio.Sim(), 1);
  CaptureStdout();
  EXPECT_FALSE(radio.Sim(2));
  EXPECT_EQ(GetCapturedStdout(), "Unable to select SIM\n");
  EXPECT_EQ(radio.Sim(), 1);
  // The switch as the co-processor reports it; a stored operation is told once.
  zp::coprocessor_model m = model(zp::RADIO_COPROCESSOR);
  m.sim_switch = 1;
  m.stored = 1;
  root.write(zp::RADIO_COPROCESSOR, m.text(true));
  EXPECT_TRUE(radio.ReadSimSwitchCurrent());
  EXPECT_TRUE(radio.ReadSimSwitchStored());
  EXPECT_FALSE(radio.ReadSimSwitchStored());
}

TEST_F(CoprocessorTest, EveryFailedRadioRequestWritesItsLine) {
  radio_model(2);
  radio::Interface radio;
  ASSERT_TRUE(radio.Init());
  // In its boot loader the co-processor answers no application request.
  radio_model(2, zp::RADIO_MODE_BOOTLOADER);
  const struct {
    std::function<bool()> call;
    const char* line;
  } calls[] = {
      {[&] { radio.Signal()->Mode(3); return false; }, "Unable to set Signal LED Mode\n"},
      {[&] { radio.Signal()->ConnectionDetails(true, 1); return false; }, "Unable to set Signal LED Conn Details\n"},
      {[&] { return radio.ModulePower(true); }, "Unable to set Module Power state\n"},
      {[&] { return radio.ModulePower(); }, "Unable to read Module Power state\n"},
      {[&] { return radio.ResetModule(); }, "Unable to Reset Module\n"},
      {[&] { return radio.Sim(0); }, "Unable to select SIM\n"},
      {[&] { return radio.Sim() != 0; }, "Unable to read Selected Sim index\n"},
      {[&] { return radio.ReadSimSwitchCurrent(); }, "Unable to read Sim Switch\n"},
      {[&] { return radio.ReadSimSwitchStored(); }, "Unable to check Sim Switch toggle\n"},
  };
  for (const auto& c : calls) {
    CaptureStdout();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetCapturedStdout(), c.line);
  }
  // The model's file unreadable: the version request fails.
  radio::Protocol p;
  ASSERT_TRUE(p.Init());
  root.write(zp::RADIO_COPROCESSOR, "mode=two\n");
  CaptureStdout();
  EXPECT_EQ(p.Version(), 0);
  EXPECT_EQ(GetCapturedStdout(), "Unable to read 3GBoard Version\n");

  mainboard_model(1);
  mainboard::Interface board;
  ASSERT_TRUE(board.Init());
  root.write(zp::MAINBOARD_COPROCESSOR, "led=nothing\n");
  CaptureStdout();
  board.Status()->Mode(2);
  EXPECT_EQ(GetCapturedStdout(), "Unable to set Status LED Mode\n");
}

// --- the product

TEST_F(CoprocessorTest, Belvin3ProductOnItsBoards) {
  register_file regs(root, zthw::testing::bits({10}));
  mainboard_model(1);
  radio_model(2);
  zthw::Modems::Belvin3::Rev1::QNVBelvin3 product;
  ASSERT_TRUE(product.Init());
  // RI and DCD high outputs; the reset switch an input; LAN pair and WAN down.
  EXPECT_EQ(regs.mode(), zthw::testing::bits({4, 5}));
  EXPECT_EQ(regs.data(), zthw::testing::bits({4, 5, 10}));
  EXPECT_EQ(regs.read(zthw::ks8695::ks8695::LAN_POWER_1), (1u << 20) | (1u << 4));
  EXPECT_EQ(regs.read(zthw::ks8695::ks8695::WAN_POWER), 1u << 4);
  EXPECT_FALSE(product.ReadConfigResetSwitch());
  regs.set_input(10, false);
  EXPECT_TRUE(product.ReadConfigResetSwitch());

  product.StatusLED()->Mode(3);
  product.SignalLED()->Mode(2);
  EXPECT_EQ(model(zp::MAINBOARD_COPROCESSOR).led, 0x20u);
  EXPECT_EQ(model(zp::RADIO_COPROCESSOR).led, 2u);
  EXPECT_NE(dynamic_cast<zthw::Leds::LEDLockerInterface*>(product.SignalLED()), nullptr);
  EXPECT_NE(dynamic_cast<zthw::Leds::SignalLEDConnectionDetailsInterface*>(product.SignalLED()), nullptr);
  product.PowerOnModule();
  EXPECT_TRUE(product.ModulePower());
  product.PowerOffModule();
  EXPECT_FALSE(product.ModulePower());
  ASSERT_TRUE(product.Sim(1));
  EXPECT_EQ(product.Sim(), 1);
  EXPECT_EQ(product.SimCount(), 2u);
  EXPECT_EQ(product.SerialCount(), 1u);
  EXPECT_EQ(product.SerialPort(1), nullptr);
  ASSERT_NE(product.SerialPortByDeviceName("/dev/ttyAM0"), nullptr);
  auto* console = dynamic_cast<zthw::Serial::DCESerialPortInterface*>(product.SerialPort(0));
  ASSERT_NE(console, nullptr);
  console->RI(true);
  EXPECT_FALSE(regs.level(4));
}

TEST_F(CoprocessorTest, Belvin3WithTheWrongMainBoardLeavesTheRadioAlone) {
  register_file regs(root, 0);
  mainboard_model(2);
  // No radio device: the radio board would say so, were it started.
  zthw::Modems::Belvin3::Rev1::QNVBelvin3 product;
  CaptureStdout();
  EXPECT_FALSE(product.Init());
  EXPECT_EQ(GetCapturedStdout(), "Hardware Protocol does not match\n");
}

}  // namespace
