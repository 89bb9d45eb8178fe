// The identification and compatibility commands of the modem emulator.
#include "monitor/cellular/wls-common-at.h"

#include <cctype>

#include "monitor/arena.h"
#include "monitor/release.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"

namespace zt::qnv::WlsCommon::AtCommand {

namespace zm = zlb::serial::modem;

namespace {

// The results of AtParseCommand that the handlers switch on. too_short has no case of its own, so
// it ends in default, an error.
enum forms : int { too_short = 0, execute = 1, set = 2, read = 3, test = 4 };

// S3 and S4 are the modem registers for carriage return and line feed, so an answer follows the
// characters the attached device has set.
std::string line_end(zm::command_context const& c) { return std::string{c.S3, c.S4}; }

// "<CRLF><name>: <CRLF>", the test answer of a command without parameters.
std::string empty_test(zm::command_context const& c, char const* name) {
  return line_end(c) + name + ": " + line_end(c);
}

}  // namespace

// Keeps only the address. The identity is read at the first register_on, so the arena must still
// exist then, with its branding and factory configuration filled in.
Commands::Commands(zt::qnv::arena& a) : arena_(&a) {}

Commands::Commands(identity const& id) : id_(id) {}

void Commands::take_identity() {
  // Without an arena the identity given to the other constructor stays as it is.
  if (arena_ == nullptr) return;
  branding::manager const& b = arena_->branding;
  id_.brand = b.get_brand_name();
  id_.full_name = b.get_product_full_name();
  id_.product = b.get_product_name();
  id_.release = RELEASE_NUMBER;
  id_.serial = arena_->factory_config.serial_number;
}

void Commands::initialise_custom_at_commands(zlb::serial::controller& c, int ports) {
  for (int i = 0; i < ports; ++i)
    if (auto* em = dynamic_cast<zm::emulator*>(c.get_serial_handler(i, 2))) register_on(*em);
}

void Commands::register_on(zm::emulator& em) {
  // The handlers are bound once and shared by the emulators, which get their addresses; this
  // object must therefore stay in place as long as one of them can run a command. The identity is
  // fixed at the same moment, so a later change of branding does not show.
  if (!bound_) {
    take_identity();
    gmm_ = zlb::callbacks::make(&gmm_, *this, &Commands::gmm);
    gmi_ = zlb::callbacks::make(&gmi_, *this, &Commands::gmi);
    gmr_ = zlb::callbacks::make(&gmr_, *this, &Commands::gmr);
    gcap_ = zlb::callbacks::make(&gcap_, *this, &Commands::gcap);
    gsn_ = zlb::callbacks::make(&gsn_, *this, &Commands::gsn);
    cgmm_ = zlb::callbacks::make(&cgmm_, *this, &Commands::cgmm);
    fclass_ = zlb::callbacks::make(&fclass_, *this, &Commands::fclass);
    cls_ = zlb::callbacks::make(&cls_, *this, &Commands::cls);
    gci_ = zlb::callbacks::make(&gci_, *this, &Commands::gci);
    reset_ = zlb::callbacks::make(&reset_, *this, &Commands::reset);
    ignored_ = zlb::callbacks::make(&ignored_, *this, &Commands::ignored);
    bound_ = true;
  }
  em.register_custom_command("+GMM", &gmm_);
  em.register_custom_command("+GMI", &gmi_);
  em.register_custom_command("+GMR", &gmr_);
  em.register_custom_command("+GCAP", &gcap_);
  em.register_custom_command("+GSN", &gsn_);
  em.register_custom_command("+CGMM", &cgmm_);
  em.register_custom_command("+FCLASS", &fclass_);
  em.register_custom_command("#CLS", &cls_);
  em.register_custom_command("+GCI", &gci_);
  em.register_custom_command("$RESET", &reset_);
  // One handler serves these names; it recovers the name from the command text.
  for (char const* name : {"$AREG", "$HOSTIF", "$ACTIVE", "$CONNTO", "$IDLETO", "$PADDST", "$PADDISC"})
    em.register_custom_command(name, &ignored_);
}

// The length of name tells the parser where the command ends, and what picks the answer from id_.
// "+GMI" gives a line end and the brand, "+GMI=?" the empty test answer; "+GMI?" and "+GMI=1" are
// errors. The result is the number of characters used, or custom_error.
int Commands::identify(context& c, char const* name, std::string const& (Commands::*what)() const) {
  int used = 0;
  switch (zm::AtParseCommand(static_cast<unsigned>(std::char_traits<char>::length(name)), c.text,
                             static_cast<unsigned>(c.length), used)) {
    case execute:
      c.response = line_end(c) + (this->*what)();
      return used;
    case test:
      c.response = empty_test(c, name);
      return used;
    default:
      return zm::custom_error;
  }
}

int Commands::gcap(context& c) {
  int used = 0;
  switch (zm::AtParseCommand(5, c.text, static_cast<unsigned>(c.length), used)) {
    case execute:
      c.response = line_end(c) + "+GCAP: +CGSM";
      return used;
    case test:
      c.response = empty_test(c, "+GCAP");
      return used;
    default:
      return zm::custom_error;
  }
}

int Commands::one_value(context& c, char const* name) {
  int used = 0;
  // The command text comes with a length, but AtParseNumber is given none; the copy supplies the
  // terminating null.
  std::string text(c.text, static_cast<size_t>(c.length));
  switch (zm::AtParseCommand(static_cast<unsigned>(std::char_traits<char>::length(name)), text.c_str(),
                             static_cast<unsigned>(text.size()), used)) {
    case read:
      c.response = line_end(c) + name + ": 0";
      return used;
    case test:
      c.response = line_end(c) + name + ": (0)" + line_end(c);
      return used;
    case set: {
      int value = -1;
      // Nothing is stored: 0 is the one value accepted, which is why the read form can answer a
      // fixed 0. "+FCLASS=1" is an error.
      if (!zm::AtParseNumber(text.c_str() + used, value, used) || value != 0) return zm::custom_error;
      return used;
    }
    default:
      return zm::custom_error;
  }
}

int Commands::gci(context& c) {
  int used = 0;
  std::string text(c.text, static_cast<size_t>(c.length));
  switch (zm::AtParseCommand(4, text.c_str(), static_cast<unsigned>(text.size()), used)) {
    case read:
      c.response = line_end(c) + "+GCI: 00";
      return used;
    case test:
      c.response = line_end(c) + "+GCI: (00-FF)" + line_end(c);
      return used;
    case set: {
      // used is already past the "=". For "+GCI=B5" i starts at 5 and 7 is returned, for "+GCI=B"
      // 6. The digits are checked for form and then dropped, so a read still answers 00.
      size_t i = static_cast<size_t>(used);
      while (i < text.size() && text[i] == ' ') ++i;
      if (i >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return zm::custom_error;
      ++i;
      if (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
      return static_cast<int>(i);
    }
    default:
      return zm::custom_error;
  }
}

int Commands::reset(context& c) {
  int used = 0;
  switch (zm::AtParseCommand(6, c.text, static_cast<unsigned>(c.length), used)) {
    case execute:
      c.response = line_end(c) + "AT-Command Interpreter ready" + line_end(c);
      return zm::custom_no_result;
    case test:
      c.response = empty_test(c, "$RESET");
      return used;
    default:
      return zm::custom_error;
  }
}

int Commands::ignored(context& c) {
  std::string text(c.text, static_cast<size_t>(c.length));
  // "$AREG=?" is cut at the "=" and leaves "$AREG"; with neither character present, find_first_of
  // returns npos and substr takes the whole text.
  size_t end = text.find_first_of("?=");
  std::string name = text.substr(0, end);
  int used = 0;
  switch (zm::AtParseCommand(static_cast<unsigned>(name.size()), text.c_str(), static_cast<unsigned>(text.size()),
                             used)) {
    case execute:
      return used;
    case read:
      c.response = line_end(c) + name + ": ";
      return used;
    case test:
      c.response = empty_test(c, name.c_str());
      return used;
    case set:
      // The parameters are not parsed, so the whole length is reported as used, whatever they
      // hold.
      return c.length;
    default:
      return zm::custom_error;
  }
}

}  // namespace zt::qnv::WlsCommon::AtCommand
