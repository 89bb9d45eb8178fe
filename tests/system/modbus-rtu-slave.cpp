// zt-modbus-rtu-slave DEVICE UNIT: a Modbus RTU slave on Debian's libmodbus
// at a serial device (the device end of a port's pseudo-terminal pair), for
// the gateway's system tests. It keeps 16 coils (0, 1, 0, 1, ...), 16
// discrete inputs (1, 0, 1, 0, ...), 16 holding registers (100 + n) and 16
// input registers (200 + n), answers whatever requests for its unit arrive,
// prints "ready" once it listens and runs until it is killed.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int POINTS = 16;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zt-modbus-rtu-slave DEVICE UNIT\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, std::atoi(argv[2])) != 0 || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "zt-modbus-rtu-slave: %s: %s\n", argv[1], modbus_strerror(errno));
    return 1;
  }
  modbus_mapping_t* map = modbus_mapping_new(POINTS, POINTS, POINTS, POINTS);
  for (int i = 0; i < POINTS; ++i) {
    map->tab_bits[i] = i % 2;
    map->tab_input_bits[i] = (i + 1) % 2;
    map->tab_registers[i] = static_cast<uint16_t>(100 + i);
    map->tab_input_registers[i] = static_cast<uint16_t>(200 + i);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    int n = modbus_receive(ctx, request);
    // Requests for other units, bad checks and time-outs: wait for the next.
    if (n > 0) modbus_reply(ctx, request, n, map);
  }
}
