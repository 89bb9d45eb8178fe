// The upgrade program: checks an image again, stops every other process of
// the unit, writes the payload to the firmware partition "/dev/mtd1" block
// by block with the LEDs blinking and progress on the console, shows the
// result on the LEDs and restarts the unit. It has no threads.
//
// The image is opened once: the descriptor that validation digested is the
// one programming reads (and digests again), so a file renamed over the path
// meanwhile is never written. Once the processes are stopped a failure no
// longer ends the program: the LEDs show it and the unit restarts.
#pragma once

#include "hardware/leds.h"
#include "hardware/modem.h"
#include "monitor/system/upgrader-service.h"

#include <cstddef>
#include <memory>

namespace upgrader {

// One block of the image plus its header: validation holds the header in
// it, programming one block.
inline constexpr std::size_t BLOCK_SIZE = 0x10000;
inline constexpr std::size_t BUFFER_SIZE = BLOCK_SIZE + zt::qnv::upgrader::HEADER_SIZE;

// Both LEDs: 3 one colour (success), 2 the other (failure).
inline constexpr unsigned char LED_SUCCESS = 3, LED_FAILURE = 2;

// Program-wide state.
struct program_state {
  int watchdog_fd = -1;
  // Kept from validation to programming.
  int image_fd = -1;
  unsigned char header[zt::qnv::upgrader::HEADER_SIZE] = {};
  std::unique_ptr<zthw::Modems::QNV> boardSupport;
  // The board's LEDs while programming; null where there are none.
  zthw::Leds::LEDInterface* status_led = nullptr;
  zthw::Leds::LEDInterface* signal_led = nullptr;
};
program_state& state();

// 1 when the image at the unit path is valid and fits the partition, -1
// otherwise (after its line on the console and in the system log).
int validate_image(char const* path);
// Stops init and every other process, then arms the watchdog.
void kill_processes();
// 1 when the payload is on the flash, read back equal and digested equal;
// -1 on any failure, after its line on the console.
int program_image(char const* path);
// program_image, then both LEDs show the result: 1 or -1.
int program_and_show(char const* path);
void watchdog_tickle();
// Whether the flash holds exactly these bytes at offset (the read-back
// check after each write).
bool reads_back(int flash, unsigned long offset, const unsigned char* bytes, std::size_t size);
void restartinit();
void reboot_now();

// The whole run; the exit status.
int run(int argc, char** argv);

}  // namespace upgrader
