// The operator's maintenance commands in the command shell (the "Craft
// terminal"): help, saving the configuration, viewing and setting the
// network interfaces, the system log, a system shell, the configuration's
// reset, download and upload, firmware upgrade, the streamed uploads of the
// web server and a telnet client. Each command is an item bound to a member
// function; those that change the unit also need write permission.
#pragma once

#include <ostream>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/command/item.h"
#include "zlb/command/shell.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::craft {

// Where the downloads of upgrade land, unit paths.
inline constexpr const char* UPGRADE_FILE = "/tmp/Upgrade.file";
inline constexpr const char* NEW_CONFIG_FILE = "/tmp/NewConfig.file";

class service {
 public:
  explicit service(arena& a);
  // Deletes the items it made.
  virtual ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Makes the items and inserts them: system under debug, cgistreams and a
  // help of that directory's commands under "/config", the others under
  // base (the product's shell directory); all but system with item_acl.
  // node_acl is not used.
  void register_commands(zlb::command::shell& shell, std::string base, std::string debug, zlb::acl::acl* node_acl,
                         zlb::acl::acl* item_acl);

  // help [command]: the overview, or one command's help.
  void help(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // help [command] in "/config": the same for the configuration store's
  // commands there and cgistreams.
  void config_help(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // save [-f]: the whole configuration to persistent storage.
  void commit(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // ifaces [-c] [interface] [mode off|static|dhcp] [ip ADDR] [netmask MASK]:
  // the interfaces' status or configuration table, after any change.
  void ifaces(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // system: an interactive system shell on the unit.
  void system(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // log: the system log files.
  void syslog(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // configreset: back to the default configuration at the next start.
  void configreset(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // upgrade [-f] [-r] app|config URL: a firmware image or a configuration
  // downloaded and applied.
  void upgrade(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // uploadconfig -s SERVER [-d DIR] [-f FILE] [-u USER -p PASSWORD]: the
  // configuration exported and uploaded by FTP.
  void upload_config(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // cgistreams no|yes: the web server's streamed uploads off or on.
  void cgistreams(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // sms send|list|read|delete|memory ...: the cellular SMS service.
  void sms(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // cellular: the cellular module's status line and what keeps a SIM off
  // the network (a PIN it refused).
  void cellular(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // telnet [options] host [port]: the telnet client.
  void telnet(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // The memory allocator's statistics (help MEMSTATS).
  void memstats(std::ostream& out, zlb::command::shell& sh);

 private:
  void status_table(std::ostream& out);
  void configuration_table(std::ostream& out);
  // Fetches url into the unit file with curl, in the session.
  void download(std::ostream& out, zlb::command::shell& sh, const char* url, const char* file);
  void upgrade_application(std::ostream& out, zlb::command::shell& sh, const char* url, bool force);
  void upgrade_configuration(std::ostream& out, zlb::command::shell& sh, const char* url, bool force, bool reboot);

  arena& arena_;
  zlb::command::item* help_ = nullptr;
  zlb::command::item* save_ = nullptr;
  zlb::command::item* ifaces_ = nullptr;
  zlb::command::item* system_ = nullptr;
  zlb::command::item* log_ = nullptr;
  zlb::command::item* configreset_ = nullptr;
  zlb::command::item* upgrade_ = nullptr;
  zlb::command::item* uploadconfig_ = nullptr;
  zlb::command::item* cgistreams_ = nullptr;
  zlb::command::item* config_help_ = nullptr;
  // Made only on a unit with a cellular manager, which brings the SMS service.
  zlb::command::item* sms_ = nullptr;
  zlb::command::item* cellular_ = nullptr;
  zlb::command::item* telnet_ = nullptr;
};

}  // namespace zt::qnv::craft
