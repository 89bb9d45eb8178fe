// The board's switch of the LAN port's power, as the interface registry uses
// it: on before it addresses the LAN, off when the LAN is switched off.
#pragma once

namespace zt::qnv::interface {

class lan_power {
 public:
  virtual ~lan_power() = default;
  virtual void LANPowerControl(bool on) = 0;
};

}  // namespace zt::qnv::interface
