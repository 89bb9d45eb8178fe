// The maintenance commands: their items, save and ifaces.
#include "monitor/craft-service.h"

#include "monitor/cellular/wls-3g-manager.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/service.h"
#include "zlb/command/dialogues.h"
#include "zlb/command/item-handler.h"

namespace zt::qnv::craft {

namespace {

using handler = zlb::command::item_handler<service>;
namespace zi = zt::qnv::interface;

// Creates the maintenance commands as shell items, and saves and edits the configuration from
// them. register_commands() ties each item to a method of this object, which keeps the items and
// deletes them in its destructor. ifaces changes the registry's configured values under the
// registry's lock and then prints a table; commit has the owner write the configuration to
// persistent storage. The status table shows what is in effect, the configuration table what is
// set.
constexpr zlb::acl::permissions WRITE = zlb::acl::perm_write;

// Gives the words that ifaces accepts for a mode, so a table shows what can be typed back; a value
// outside the three becomes "unk".
const char* mode_word(int mode) {
  switch (mode) {
    case zi::MODE_OFF:
      return "off";
    case zi::MODE_STATIC:
      return "static";
    case zi::MODE_DHCP:
      return "dhcp";
    default:
      return "unk";
  }
}

// setw holds for the next output only, so every padded cell needs its own call, and the separator
// written after it is not padded. A text longer than the width is not cut; it pushes the rest of
// its row to the right.
std::ostream& column(std::ostream& out, int width) { return out << std::left << std::setw(width); }

// The width of a table's name column: at least `least`, else the longest
// label of the rows (active ones, or configurable ones). The registry's lock
// is held.
int label_width(zi::manager& registry, int least, bool configurable) {
  // With `least` 6 and the labels "LAN" and "Loopback" the result is 8; with `least` 10 it stays
  // 10.
  std::size_t width = static_cast<std::size_t>(least);
  for (auto& [id, d] : registry.get_data())
    if (configurable ? d->configurable : d->active) width = std::max(width, d->label.size());
  return static_cast<int>(width);
}

}  // namespace

// Only a reference is kept, so the arena must outlive this object.
service::service(arena& a) : arena_(a) {}

service::~service() {
  // Slots that were never filled, such as sms_ on a unit without a served module, are null, and
  // deleting null does nothing. A new command's slot must be added to this list too.
  for (zlb::command::item* i : {help_, save_, ifaces_, system_, log_, configreset_, upgrade_, uploadconfig_,
                                cgistreams_, config_help_, sms_, cellular_, telnet_})
    delete i;
}

void service::register_commands(zlb::command::shell& shell, std::string base, std::string debug, zlb::acl::acl*,
                                zlb::acl::acl* item_acl) {
  // Creates one item, remembers it in its slot and inserts it into the shell at `where`.
  auto make = [&](zlb::command::item*& slot, const char* label, handler::handler_type f, const std::string& where,
                  zlb::acl::acl* acl) {
    // A filled slot is left alone, so a repeated registration neither leaks the first item nor
    // inserts a second.
    if (slot != nullptr) return;
    slot = new handler(label, *this, f, acl);
    shell.insert(*slot, where.c_str());
  };
  make(help_, "help", &service::help, base, item_acl);
  make(save_, "save", &service::commit, base, item_acl);
  make(ifaces_, "ifaces", &service::ifaces, base, item_acl);
  make(system_, "system", &service::system, debug, nullptr);
  make(log_, "log", &service::syslog, base, item_acl);
  make(configreset_, "configreset", &service::configreset, base, item_acl);
  make(upgrade_, "upgrade", &service::upgrade, base, item_acl);
  make(uploadconfig_, "uploadconfig", &service::upload_config, base, item_acl);
  // Goes to the fixed "/config" directory, whatever base is.
  make(cgistreams_, "cgistreams", &service::cgistreams, "/config", item_acl);
  // The shell's PATH would find another directory's help from there.
  make(config_help_, "help", &service::config_help, "/config", item_acl);
  // sms: on units whose module the cellular manager serves (the manager,
  // with the SMS service, is made for exactly those once the shell exists).
  if (arena_.wls != nullptr || wls_3g::SupportsModule(arena_.factory_config.module_type)) {
    make(sms_, "sms", &service::sms, base, item_acl);
    make(cellular_, "cellular", &service::cellular, base, item_acl);
  }
  make(telnet_, "telnet", &service::telnet, base, item_acl);
}

void service::commit(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  // Checked before the options, so a user without write permission gets this error whatever the
  // arguments are.
  if (!sh.access_allowed(WRITE)) {
    out << "error: Permission denied." << std::endl;
    return;
  }
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    // Only the first two characters count, so "-force" works like "-f", while `save now` ends here
    // with nothing saved.
    if (std::strncmp(argv[i], "-f", 2) != 0) {
      out << "error: unknown option." << std::endl;
      return;
    }
    force = true;
  }
  if (!force) {
    sh.flush();
    // Enter alone answers as the question shows: N.
    out << "Save change(s) to persistent storage (y/N) ? ";
    if (!zlb::command::user_confirms(out, sh, false)) {
      out << "No changes saved." << std::endl;
      return;
    }
  }
  // Reached with -f or after a yes; this is where changes made by ifaces get stored.
  arena_.owner.write_config();
}

void service::ifaces(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zi::manager& registry = arena_.interfaces;
  bool configuration = false;
  zi::data* iface = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An option may stand before, between or after the pairs, but not in the place of a value,
    // which is consumed together with its setting.
    if (arg[0] == '-') {
      if (arg[1] != 'c') {
        out << "error: unknown option." << std::endl;
        return;
      }
      configuration = true;
      continue;
    }
    // Asked only for plain words, so both tables can be shown without write permission.
    if (!sh.access_allowed(WRITE)) {
      out << "error: Permission denied." << std::endl;
      return;
    }
    if (iface == nullptr) {
      iface = registry.find_and_update_interface(arg, false);
      if (iface == nullptr) {
        out << "error: no match for interface " << arg << std::endl;
        out << "       valid intefaces are: ";
        // Holds the registry still while its labels are listed; released by the return.
        zlb::os::mutex_guard g(registry.get_lock());
        for (auto& [id, d] : registry.get_data())
          if (id <= zi::IFACE_SSL_VPN && d->configurable) out << d->label << " ";
        out << std::endl;
        return;
      }
      continue;
    }
    // Comes before the setting's name is examined, so an unknown name without a value gets this
    // message too.
    if (i + 1 >= argc) {
      out << "error: " << arg << " needs a paramter." << std::endl;
      return;
    }
    // Steps over the value, so the loop goes on with the next setting.
    const char* value = argv[++i];
    // Held for one pair only and released at the end of each pass, before a table method takes the
    // same lock.
    zlb::os::mutex_guard g(registry.get_lock());
    if (std::strcmp(arg, "mode") == 0) {
      if (std::strcmp(value, "off") == 0)
        iface->mode = zi::MODE_OFF;
      else if (std::strcmp(value, "static") == 0)
        iface->mode = zi::MODE_STATIC;
      else if (std::strcmp(value, "dhcp") == 0)
        iface->mode = zi::MODE_DHCP;
      else {
        out << "error: valid modes are: off static dhcp" << std::endl;
        return;
      }
    } else if (std::strcmp(arg, "ip") == 0) {
      zlb::tcpip::address a;
      // An address of all zeros parses but is refused, as is an incomplete one such as "10.1.0".
      if (!zi::parse_dotted(value, a) || a.get_host_address() == 0) {
        out << "error: invalid IP address" << std::endl;
        return;
      }
      // Changes the configured address; the status table goes on showing current_address.
      iface->address = a;
    } else if (std::strcmp(arg, "netmask") == 0) {
      zlb::tcpip::address a;
      if (!zi::parse_dotted(value, a) || a.get_host_address() == 0) {
        out << "error: invalid netmask." << std::endl;
        return;
      }
      iface->netmask = a;
    } else {
      out << "error: valid options are: mode ip netmask" << std::endl;
      return;
    }
  }
  // A table follows a successful change as well, the status table unless -c was given.
  if (configuration)
    configuration_table(out);
  else
    status_table(out);
}

void service::status_table(std::ostream& out) {
  zi::manager& registry = arena_.interfaces;
  // Formatted apart: the session's stream keeps its own settings.
  std::ostringstream t;
  // The registry's lock is taken first and each interface's own lock inside it; code that needs
  // both should keep this order.
  zlb::os::mutex_guard g(registry.get_lock());
  // The interfaces the unit has now (a tunnel that is not set up is none),
  // their names as wide as the longest.
  const int name_width = label_width(registry, 10, false);
  // Only "Iface" is padded; the blank before "Mode" matches the one written after each label.
  column(t, name_width) << "Iface" << " Mode   State   IP Address      Netmask         Bytes Rx   Bytes Tx\n";
  for (auto& [id, d] : registry.get_data()) {
    if (!d->active) continue;
    // Refreshes the counters before the row is built, and is called before d->lock is taken.
    d->UpdateCounters();
    zlb::os::mutex_guard r(d->lock);
    column(t, name_width) << d->label << " ";
    // Shows the mode in effect, not the one configured; an interface that cannot be configured
    // shows dashes.
    column(t, 6) << (d->configurable ? mode_word(d->applied_mode) : "----") << "  ";
    column(t, 4) << (d->link_up.load() == 1 ? "up" : "down") << "   ";
    column(t, 15) << d->current_address.get_address_str() << " ";
    column(t, 15) << d->current_netmask.get_address_str() << " ";
    column(t, 10) << d->rx_bytes.Get() << " ";
    column(t, 10) << d->tx_bytes.Get() << "\n";
  }
  out << "Network Interface Status" << std::endl << t.str() << std::flush;
}

void service::configuration_table(std::ostream& out) {
  zi::manager& registry = arena_.interfaces;
  std::ostringstream t;
  zlb::os::mutex_guard g(registry.get_lock());
  // The flag must select the same rows as the loop below, otherwise a label left out of the
  // measure could break the columns.
  const int name_width = label_width(registry, 6, true);
  column(t, name_width) << "Iface" << " Mode   IP Address      Netmask\n";
  for (auto& [id, d] : registry.get_data()) {
    if (!d->configurable) continue;
    column(t, name_width) << d->label << " ";
    // The configured mode, which can differ from the applied one in the status table.
    column(t, 6) << mode_word(d->mode) << " ";
    column(t, 15) << d->address.get_address_str() << " ";
    column(t, 15) << d->netmask.get_address_str() << " \n";
  }
  out << "Network Interface Configuration" << std::endl << t.str() << std::flush;
}

}  // namespace zt::qnv::craft
