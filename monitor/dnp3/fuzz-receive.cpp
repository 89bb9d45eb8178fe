// Fuzz target: one master session's bytes into the endpoint's outstation
// with the unit's point map (POST, temperature, two digital inputs and two
// outputs), in a unit root of the target's own. Nothing is sent: the
// session has no socket.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "monitor/arena.h"
#include "monitor/service.h"
#include "hardware/factory-config.h"
#include "platform/factory-device.h"
#include "platform/root.h"

namespace {

zt::qnv::dnp3::endpoint& unit() {
  static zt::qnv::service* s = [] {
    static char dir[] = "/tmp/fuzz-dnp3-endpoint-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("ZT_ROOT", dir, 1);
    std::atexit([] { std::filesystem::remove_all(dir); });
    zt::platform::make_parent_dirs(zt::platform::FACTORY_DEVICE);
    zt::platform::factory_image image;
    image.set(zt::qnv::FactoryConfig::ITEM_PLATFORM, 2).set(zt::qnv::FactoryConfig::ITEM_PRODUCT_CODE, 2050);
    image.set(zt::qnv::FactoryConfig::ITEM_VARIANT, 2).set(zt::qnv::FactoryConfig::ITEM_MODULE_TYPE, 0);
    if (!image.write(zt::platform::unit_path(zt::platform::FACTORY_DEVICE))) std::abort();
    auto* made = new zt::qnv::service("/web");
    auto& ep = made->get_arena().dnp3;
    ep.start();  // mode 0: the points, no sockets
    auto& os = ep.get_outstation();
    for (int i = 0; i < 4; ++i) os.setup_channel(i, 10, 5000, 3);
    for (int j = 0; j < 5; ++j) os.setup_datalink(j, 10, 1, 10, 30000, j == 4);
    os.new_connection(0, true, -1);
    return made;
  }();
  return s->get_arena().dnp3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zt::qnv::dnp3::endpoint& ep = unit();
  zlb::dnp3::Bytes bytes(data, data + size);
  std::string id = "T:10.0.0.2";
  ep.receive(0, bytes, id);
  return 0;
}
