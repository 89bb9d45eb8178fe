// The SIM interfaces a product adds where its hardware has them; callers
// find them with a run-time cast from the product (hardware/modem.h).
#pragma once

namespace zthw::Mixin {

class SimSupport {
 public:
  // The number of SIM holders.
  virtual unsigned SimCount() const = 0;
  // Selects SIM index; true on success.
  virtual bool Sim(unsigned char index) = 0;
  // The selected SIM.
  virtual unsigned char Sim() const = 0;

 protected:
  ~SimSupport() = default;
};

class ReadSimSwitch {
 public:
  // The present position of the SIM switch.
  virtual bool ReadSimSwitchCurrent() = 0;
  // True when an operation of the switch was stored; the cellular manager
  // answers it by moving to the next SIM.
  virtual bool ReadSimSwitchStored() = 0;

 protected:
  ~ReadSimSwitch() = default;
};

}  // namespace zthw::Mixin
