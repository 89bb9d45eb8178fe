// The Corvath main boards: module lines 13 and 12, reset switch on line 0;
// the WAN port set to 100 Mbit/s full duplex and powered up at start-up. The
// two revisions differ only in how a power-on ends.
#pragma once

#include "hardware/main-boards.h"

namespace zthw::Boards::Corvath {

class CorvathBoard : public GpioMainBoard<BaseCorvath> {
 public:
  using GpioMainBoard::ModulePower;
  // On: the WAN port up, line 12 a low output, 0.25 s, line 13 a high
  // output, 0.25 s, line 12 high, 0.25 s, line 13 floating (and on Rev3
  // line 12 too). Off: lines 12 and 13 low outputs and the WAN port down.
  void ModulePower(bool on) override;

 protected:
  explicit CorvathBoard(bool float_line_12);

 private:
  const bool float_line_12_;
};

class Rev2 : public CorvathBoard {
 public:
  Rev2();
};

class Rev3 : public CorvathBoard {
 public:
  Rev3();
};

}  // namespace zthw::Boards::Corvath
