// zt-board-probe: builds the product of the factory data under $ZT_ROOT as
// the daemon does, starts it, and runs what the arguments ask of its serial
// ports, for the system tests of the hardware layer that have no serial
// service to call on them yet.
//   ports        one line per port: "index display device post=P fault=F
//                lines=L", L the RTS, CTS, DTR, DSR, DCD and RI states as 0/1
//   ri on|off    drives the console port's RI output
//   dcd on|off   drives its DCD output
#include "hardware/board-support-factory.h"
#include "hardware/factory-config.h"

#include <cstring>
#include <iostream>
#include <string>

namespace zs = zthw::Serial;

int main(int argc, char** argv) {
  zt::qnv::FactoryConfig::Parser config;
  bool ok = false;
  auto product = zt::qnv::BoardSupportFactory::ConstructBoardSupport(config, ok);
  if (!product->Init()) std::cout << "probe: the product did not start" << std::endl;
  for (int i = 1; i < argc; ++i) {
    std::string what = argv[i];
    if (what == "ports") {
      for (unsigned n = 0; n < product->SerialCount(); ++n) {
        zs::HWSerialPort* port = product->SerialPort(n);
        bool passed = port->Post();
        std::string lines;
        auto* rs232 = dynamic_cast<zs::RS232Interface*>(port);
        for (int l = zs::LINE_RTS; l <= zs::LINE_RI; ++l)
          lines += rs232 != nullptr && rs232->ControlLineState(static_cast<zs::SerialPortLine>(l)) ? '1' : '0';
        std::cout << n << " " << port->DisplayName() << " " << port->DeviceName() << " post=" << passed
                  << " fault=" << port->HardwareFault() << " lines=" << lines << std::endl;
      }
    } else if ((what == "ri" || what == "dcd") && i + 1 < argc) {
      bool on = std::strcmp(argv[++i], "on") == 0;
      auto* dce = dynamic_cast<zs::DCESerialPortInterface*>(product->SerialPort(0));
      if (dce == nullptr) {
        std::cout << "probe: no DCE port" << std::endl;
        return 1;
      }
      if (what == "ri")
        dce->RI(on);
      else
        dce->DCD(on);
    } else {
      std::cerr << "usage: zt-board-probe [ports] [ri on|off] [dcd on|off]..." << std::endl;
      return 2;
    }
  }
  return ok ? 0 : 3;
}
