// The identification and compatibility commands that every serial port's
// modem emulator offers on a unit with a cellular module, so that a device
// there sees a plausible cellular modem: +GMI/+GMM/+GMR/+GSN/+CGMM/+GCAP,
// the one-value settings +FCLASS, #CLS and +GCI, the $RESET banner and the
// $ commands of a packet-radio modem, accepted and ignored.
#pragma once

#include <string>

#include "zlb/serial/modem-custom-command.h"

namespace zlb::serial {
class controller;
namespace modem {
class emulator;
}
}  // namespace zlb::serial

namespace zt::qnv {
class arena;
}

namespace zt::qnv::WlsCommon::AtCommand {

// What the identification commands answer.
struct identity {
  std::string brand;
  std::string full_name;
  std::string product;
  std::string release;
  std::string serial;
};

class Commands {
 public:
  explicit Commands(zt::qnv::arena& a);
  // The identity given, for a unit without an arena.
  explicit Commands(identity const& id);
  Commands(Commands const&) = delete;
  Commands& operator=(Commands const&) = delete;

  // Registers the commands on the modem emulator of every port below ports.
  void initialise_custom_at_commands(zlb::serial::controller& c, int ports);
  void register_on(zlb::serial::modem::emulator& em);

 private:
  using context = zlb::serial::modem::command_context;
  int identify(context& c, char const* name, std::string const& (Commands::*what)() const);
  int gmi(context& c) { return identify(c, "+GMI", &Commands::brand); }
  int gmm(context& c) { return identify(c, "+GMM", &Commands::full_name); }
  int gmr(context& c) { return identify(c, "+GMR", &Commands::release); }
  int gsn(context& c) { return identify(c, "+GSN", &Commands::serial); }
  int cgmm(context& c) { return identify(c, "+CGMM", &Commands::product); }
  int gcap(context& c);
  int one_value(context& c, char const* name);
  int fclass(context& c) { return one_value(c, "+FCLASS"); }
  int cls(context& c) { return one_value(c, "#CLS"); }
  int gci(context& c);
  int reset(context& c);
  int ignored(context& c);

  std::string const& brand() const { return id_.brand; }
  std::string const& full_name() const { return id_.full_name; }
  std::string const& product() const { return id_.product; }
  std::string const& release() const { return id_.release; }
  std::string const& serial() const { return id_.serial; }
  void take_identity();

  zt::qnv::arena* arena_ = nullptr;
  identity id_;
  zlb::serial::modem::command_handler gmm_, gmi_, gmr_, gcap_, gsn_, cgmm_, fclass_, cls_, gci_, reset_, ignored_;
  bool bound_ = false;
};

}  // namespace zt::qnv::WlsCommon::AtCommand
