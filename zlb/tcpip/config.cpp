// The network commands: their registration, help texts, listings and the
// editing of the start-up settings.
#include "zlb/tcpip/config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <list>
#include <sstream>

#include "zlb/os/process-in-shell.h"

namespace zlb::tcpip {

namespace {

// Each command word is bound by register_commands() to a handler method of one config object, and
// the shell then calls that handler with the output stream, the session and the arguments.
// Handlers that change something pass through may_write() first, then work on the attached
// start-up settings or on the store. Interface listings come from a scanner that sessions share
// under a lock, while routes and statistics come from system tools run in the session. Settings
// must be attached before commands run, and the address and gateway edits take effect only after a
// reboot.
constexpr const char* OVERVIEW =
    "TCP/IP help:\n\n"
    " help        : Command help. Try 'help <command>' for detailed help.\n\n"
    " ifconfig    : Interface configuration and monitoring.\n"
    " defaultgw   : Default gateway configuration.\n";
// The optional parts are separate strings so that help() can append just those that match the
// switches and the store this object was built with.
constexpr const char* OVERVIEW_SAVE = " save        : Save the configuration.\n";
constexpr const char* OVERVIEW_ROUTES =
    " route       : Routing table.\n"
    " routeconfig : Routing rules executed at boot time.\n";
constexpr const char* OVERVIEW_NETSTAT = " netstat     : Display TCP/UDP network statistics.\n";

constexpr const char* HELP_IFCONFIG =
    "Ifconfig help\n\n"
    " ifconfig [<dev> <ip> <mask>]\n\n"
    " This command configures and monitors interfaces.\n"
    " If no command line parameters are given, the current \n"
    " setup of all interfaces will be shown.\n"
    " To set the address of a device, the following parameters are required:\n"
    "  <dev>  : The name of the device to set.\n"
    "  <ip>   : The new IP address for the device (dotted notation).\n"
    "  <mask> : The new subnet mask for the device (dotted notation).\n\n";
constexpr const char* HELP_DEFAULTGW =
    "Default Gateway help\n\n"
    " defaultgw [<ip>]\n\n"
    " This command configures and displays the default gateway.\n\n"
    " To set the default gateway, the following parameter is required:\n"
    "  <ip>  : The IP address of the default gateway.\n\n";
constexpr const char* HELP_ROUTE =
    "Route help\n\n"
    " route\n\n"
    " This command displays the current kernel routing table.\n\n";
constexpr const char* HELP_ROUTECONFIG =
    "Route Config help\n\n"
    " routeconfig\n"
    " routeconfig add [-host|-net] <destination> [netmask <netmask>] [gw <gateway>]\n"
    " routeconfig del <index>\n\n"
    " This command configures routing rules to be executed at startup time.\n"
    " When no arguments are given, the current rules will be shown.\n\n"
    " Use 'add' as the first argument when adding a new rule:\n"
    "  [-host|-net]  : Use the -host argument to add a host routing rule.\n"
    "                  Use the -net argument to add a routing rule for a network.\n"
    "  <destination> : This is the address of the host or network.\n"
    "  netmask <netmask> : An optional netmask for -net routing rules.\n"
    "  gw <gateway>      : An optional gateway.\n\n"
    " Use 'del' as the first argument to delete a rule.\n"
    "  <index>       : The index of the rule to delete.\n\n"
    " Remember to save changes using the 'save' command.\n\n";
constexpr const char* HELP_NETSTAT =
    "Netstat help\n\n"
    " netstat [-t] [-u]\n\n"
    " This command displays network statistics. The following options\n"
    " control which statistics are shown:\n"
    "   -t : Display TCP statistics.\n"
    "   -u : Display UDP statistics.\n\n";
constexpr const char* HELP_SAVE =
    "Save help\n\n"
    " save [<-n>]\n\n"
    " This command saves the current configuration. If the -n option\n"
    " is provided the save command will see if any changes have been\n"
    " made and not save the changes.\n\n";

// The seven leading spaces match the length of "error: ", so the hint lines up under the message
// text printed above it.
constexpr const char* TRY = "       try 'help routeconfig'";

// Widths of the listings.
constexpr int NAME_WIDTH = 8;
// A dotted address has at most 15 characters, so 17 leaves two blanks before the next word.
constexpr int ADDRESS_WIDTH = 17;
// These two widths must match the header in list_rules(): "Index" and "Type" are padded to 7
// there, "Destination" and "Netmask" to 16. Change the header and the widths together.
constexpr int INDEX_WIDTH = 7;
constexpr int RULE_WIDTH = 16;

// INET_ADDRSTRLEN counts the terminating null, so the longest address fits. The buffer starts
// zeroed, so a failed conversion yields an empty string, not stray bytes.
std::string dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Meant for routeconfig errors alone, because the hint names that command's help.
void error_and_try(std::ostream& out, const char* message) {
  out << message << std::endl << TRY << std::endl;
}

}  // namespace

// The store is borrowed: the destructor leaves it alone, and it must outlive this object because
// the handlers reach it through store_.
config::config(bool netstat, bool routes, zlb::configs::agent& store)
    : store_(&store), owns_store_(false), netstat_(netstat), routes_(routes) {}

config::config(bool netstat, bool routes, const char* path, int copies, int max_records, bool make_dirs)
    : store_(new zlb::configs::agent(path, copies, max_records, make_dirs, false, false)),
      owns_store_(true),
      netstat_(netstat),
      routes_(routes) {}

// The items go before an owned store, since each is bound to this object and the save handler uses
// store_. Slots that were never filled are null, which delete accepts.
config::~config() {
  for (auto*& i : items_) {
    delete i;
    i = nullptr;
  }
  if (owns_store_) delete store_;
}

// Items are created before the directory, so when mknode fails they stay in their slots and a
// later call reuses them. A reused item keeps the item_acl of the call that created it.
bool config::register_commands(zlb::command::shell& sh, std::string path, zlb::acl::acl* node_acl,
                               zlb::acl::acl* item_acl) {
  // Fills a slot only once, so repeated registration neither leaks nor replaces an item the shell
  // may already hold. The item refers to *this, which is one reason config cannot be copied.
  auto make = [&](int slot, const char* word, item::handler_type handler) {
    if (items_[slot] == nullptr) items_[slot] = new item(word, *this, handler, item_acl);
  };
  make(HELP, "help", &config::help);
  make(IFCONFIG, "ifconfig", &config::ifconfig);
  if (netstat_) make(NETSTAT, "netstat", &config::netstat);
  if (routes_) {
    make(ROUTE, "route", &config::route);
    make(ROUTECONFIG, "routeconfig", &config::route_config);
  }
  make(DEFAULTGW, "defaultgw", &config::default_gw);
  make(SAVE, "save", &config::save);

  if (!sh.mknode(path.c_str(), true)) {
    std::cout << "zlb::tcpip::config: warning: cannot " << "create command path: " << path << std::endl;
    return false;
  }
  // Has to follow mknode, which makes sure the directory to be protected exists.
  if (node_acl != nullptr) sh.set_node_acl(path.c_str(), node_acl);
  // The NETSTAT, ROUTE and ROUTECONFIG slots are null when their switch is off, hence the test.
  for (int slot : {HELP, IFCONFIG, DEFAULTGW, NETSTAT, ROUTE, ROUTECONFIG})
    if (items_[slot] != nullptr) sh.insert(*items_[slot], path.c_str());
  if (owns_store_ && routes_) sh.insert(*items_[SAVE], path.c_str());
  return true;
}

// Prints the refusal itself, so a caller only has to return on false. Call it before touching any
// setting.
bool config::may_write(std::ostream& out, zlb::command::shell& sh) {
  if (sh.access_allowed(zlb::acl::perm_write)) return true;
  out << "error: Permission denied." << std::endl;
  return false;
}

void config::help(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  if (argc > 1) {
    const std::string word = argv[1];
    const char* text = nullptr;
    // A command that is switched off is treated like an unknown word. With routes_ false, "help
    // route" leaves text null, prints the invalid command line and goes on to the general
    // overview.
    if (word == "ifconfig") text = HELP_IFCONFIG;
    else if (word == "defaultgw") text = HELP_DEFAULTGW;
    else if (routes_ && word == "route") text = HELP_ROUTE;
    else if (routes_ && word == "routeconfig") text = HELP_ROUTECONFIG;
    else if (netstat_ && word == "netstat") text = HELP_NETSTAT;
    else if (owns_store_ && word == "save") text = HELP_SAVE;
    if (text != nullptr) {
      out << text;
      out.flush();
      return;
    }
    out << "help: invalid command: " << word << std::endl;
  }
  out << OVERVIEW;
  if (owns_store_) out << OVERVIEW_SAVE;
  if (routes_) out << OVERVIEW_ROUTES;
  if (netstat_) out << OVERVIEW_NETSTAT;
  out.flush();
}

void config::list_interfaces(std::ostream& out) {
  std::ostringstream text;
  {
    // One scan and its listing at a time; the text goes out after, so that
    // a slow session holds up nobody else's listing.
    zlb::os::mutex_guard g(listing_lock_);
    // The scan replaces what the loop below walks, so both must stay under the same lock;
    // otherwise another session's scan could change the list in mid-loop.
    interfaces_.scan();
    for (const iface* i : interfaces_) {
      const int link_length = i->get_link_address_length();
      // An interface with neither a link address nor an IP address would give a line with only a
      // name, so it is left out.
      if (link_length == 0 && i->address_count() == 0) continue;
      text << std::left << std::setw(NAME_WIDTH) << i->get_name();
      if (link_length > 0) {
        text << "address:";
        for (int b = 0; b < link_length; ++b) {
          // Two hex digits and the null fit in the buffer. Formatting here keeps hex and zero fill
          // out of the stream, where they would spoil the padded columns.
          char hex[4];
          std::snprintf(hex, sizeof hex, "%02x", i->get_link_address()[b]);
          text << (b > 0 ? ":" : "") << hex;
        }
        text << std::dec << std::setfill(' ') << "\n";
      }
      for (int a = 0; a < i->address_count(); ++a) {
        // The name is already on the current line if there is no link address, so the first inet
        // entry continues that line. Entries after a link address line, or after the first inet
        // entry, start a new line and are indented by the name's width.
        if (a > 0 || link_length > 0) text << std::string(NAME_WIDTH, ' ');
        text << "inet " << std::setw(ADDRESS_WIDTH) << dotted(i->get_address(a)) << "netmask "
             << std::setw(ADDRESS_WIDTH) << dotted(i->get_netmask(a)) << "broadcast " << std::setw(ADDRESS_WIDTH)
             << dotted(i->get_broadcast(a)) << "\n";
      }
      text << std::right;
    }
  }
  out << text.str();
  out.flush();
}

// Any argument counts as an attempt to change and needs write permission. Without attached
// settings the arguments are then ignored and the interfaces are listed.
void config::ifconfig(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (argc > 1 && !may_write(out, sh)) return;
  if (argc == 1 || network_ == nullptr) {
    list_interfaces(out);
    return;
  }
  ip_config cfg(argv[1]);
  cfg.mode = ip_config::static_address;
  // argc includes the command word, so 4 means device, address and mask are all present; argv[2]
  // and argv[3] must not be read before this test.
  if (argc < 4) {
    out << "usage: ifconfig <dev> <ip> <mask>" << std::endl;
    return;
  }
  // Text that is no address would leave only the DHCP switch written, and
  // the command would say it succeeded.
  const bool parsed = cfg.addr.set_address(argv[2]) && cfg.netmask.set_address(argv[3]);
  if (parsed && network_->set_iface_config(cfg)) {
    out << "ifconfig: set for " << cfg.name << " successful." << std::endl
        << "ifconfig: a reboot is required before changes take effect." << std::endl;
  } else {
    out << "ifconfig: set for " << cfg.name << " failed." << std::endl;
  }
}

void config::netstat(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  bool tcp = false, udp = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Only the letter after the dash counts. An empty argument or a lone "-" gives 0 and is
    // refused, and 's' is accepted without effect because the tools are run with -s anyway.
    const char option = a[0] == '-' ? a[1] : 0;
    if (option == 't') tcp = true;
    else if (option == 'u') udp = true;
    else if (option != 's') {
      out << "error: invalid option:" << a << std::endl;
      return;
    }
  }
  // TCP is the default: no option or -t shows TCP, -u alone shows UDP, and both together show TCP
  // first, then UDP.
  if (udp && !tcp) {
    show_udp(out, sh);
    return;
  }
  show_tcp(out, sh);
  if (udp) show_udp(out, sh);
}

void config::route(std::ostream& out, zlb::command::shell& sh, int, char**) { show_route(out, sh); }

void config::show_route(std::ostream& out, zlb::command::shell& sh) {
  // With -n the tool prints numeric addresses, so no name lookup can delay the listing.
  zlb::os::process_in_shell(out, sh, "route -n", true);
}

void config::show_tcp(std::ostream& out, zlb::command::shell& sh) {
  zlb::os::process_in_shell(out, sh, "netstat -s -t -n", true);
}

void config::show_udp(std::ostream& out, zlb::command::shell& sh) {
  zlb::os::process_in_shell(out, sh, "netstat -s -u -n", true);
}

void config::show_mbuf(std::ostream&, zlb::command::shell&) {}

void config::default_gw(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (argc > 1) {
    if (!may_write(out, sh)) return;
    if (network_ != nullptr) {
      address gateway;
      if (!gateway.set_address(argv[1])) return;
      if (network_->set_default_gateway(gateway)) {
        out << "defaultgw: set of gateway successful." << std::endl
            << "defaultgw: a reboot is required before changes take effect." << std::endl;
      } else {
        out << "defaultgw: set of gateway failed." << std::endl;
      }
      return;
    }
  }
  // Also reached with an argument when no settings are attached, so an attempt to set the gateway
  // ends in this error too.
  if (network_ == nullptr) {
    out << "error: Cannot read default gateway." << std::endl;
    return;
  }
  address gateway;
  network_->get_default_gateway(gateway);
  out << "defaultgw: The default gateway is " << gateway.get_addr_port_str() << std::endl;
}

// Needs network_ to be set; route_config() tests that before calling.
void config::list_rules(std::ostream& out) {
  // The type must be qualified, because inside this class the plain name route_config means the
  // command's method.
  std::list<zlb::tcpip::route_config*> rules;
  if (!network_->get_route_config(rules)) {
    out << "error: couldn't read route configs." << std::endl;
    return;
  }
  std::ostringstream text;
  text << "Index  Type   Destination     Netmask         Gateway\n" << std::left;
  int n = 0;
  for (const zlb::tcpip::route_config* r : rules) {
    // The index is the rule's position in the list, counted from 1. Type 0 prints as host and any
    // other value as net.
    text << std::setw(INDEX_WIDTH) << ++n << std::setw(INDEX_WIDTH) << (r->type == 0 ? "host" : "net")
         << std::setw(RULE_WIDTH) << r->destination.get_address_str() << std::setw(RULE_WIDTH)
         << r->netmask.get_address_str() << std::setw(RULE_WIDTH) << r->gateway.get_address_str() << "\n";
  }
  // Comes after the loop because the rows are built from the rules the list points to; from here
  // on only the finished text is used.
  network_->route_config_cleanup(rules);
  out << text.str();
  out.flush();
}

// Listing the rules needs no write permission; each verb does, and the check comes before the verb
// is even looked at.
void config::route_config(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (network_ == nullptr) {
    out << "This command is not supported." << std::endl;
    return;
  }
  if (argc == 1) {
    list_rules(out);
    return;
  }
  if (!may_write(out, sh)) return;
  const std::string verb = argv[1];
  if (verb == "add") {
    zlb::tcpip::route_config rule;
    // The argc test must come first, as it keeps argv[2] from being read when it is absent.
    if (argc < 3 || (std::strcmp(argv[2], "-host") != 0 && std::strcmp(argv[2], "-net") != 0)) {
      error_and_try(out, "error: expecting '-host' or '-net'");
      return;
    }
    rule.type = std::strcmp(argv[2], "-host") == 0 ? 0 : 1;
    if (argc < 4) {
      error_and_try(out, "error: expecting a destination.");
      return;
    }
    if (!rule.destination.set_address(argv[3])) {
      error_and_try(out, "error: invalid destination address.");
      return;
    }
    rule.netmask.set_address("0.0.0.0");
    rule.gateway.set_address("0.0.0.0");
    for (int i = 4; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "gw") {
        if (i + 1 >= argc) {
          error_and_try(out, "error: need a gateway address for gw option.");
          return;
        }
        if (!rule.gateway.set_address(argv[++i])) {
          error_and_try(out, "error: invalid gateway address.");
          return;
        }
      } else if (word == "netmask") {
        if (i + 1 >= argc) {
          error_and_try(out, "error: need a netmask for the netmask option.");
          return;
        }
        if (!rule.netmask.set_address(argv[++i])) {
          error_and_try(out, "error: invalid netmask.");
          return;
        }
      }
    }
    if (!network_->set_route_config(rule)) {
      out << "error: failed to set new route config." << std::endl;
      return;
    }
    // Listed again because the index is just a position, so numbers from an earlier listing may no
    // longer fit after a change.
    list_rules(out);
  } else if (verb == "del") {
    if (argc < 3) {
      error_and_try(out, "error: need more arguments.");
      return;
    }
    // Kept as unsigned long until it is compared: with a 64-bit long, 4294967297 narrowed to int
    // first would usually turn into 1 and name a real rule. "-1" wraps to the largest value and is
    // refused as well.
    const unsigned long index = std::strtoul(argv[2], nullptr, 10);
    // Numbers past an int are no rule either.
    if (index <= static_cast<unsigned long>(net_config::ROUTE_RECORDS) && network_->del_route_config(static_cast<int>(index))) {
      list_rules(out);
    } else {
      out << "error: failed to delete rule." << std::endl;
    }
  } else {
    error_and_try(out, "error: unknown option.");
  }
}

// Write permission is needed even for -n, which only reports. All options are read before anything
// happens, so one invalid option means nothing is written.
void config::save(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (!may_write(out, sh)) return;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    // Compares just the first two characters, so any word that begins with -n selects the check.
    if (std::strncmp(argv[i], "-n", 2) != 0) {
      out << "error: invalid option:" << argv[i] << std::endl;
      return;
    }
    check_only = true;
  }
  if (check_only) {
    out << (store_->modified(false, out) ? "Configuration modified." : "Configuration not modified.") << std::endl;
  } else {
    out << (store_->write(out, false, false) ? "Configuration saved." : "Configuration save failed.") << std::endl;
  }
}

}  // namespace zlb::tcpip
