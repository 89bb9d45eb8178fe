// help: the overview of the Craft terminal, each command's help, and the
// daemon's memory and launcher statistics; the help of "/config".
#include "monitor/craft-service.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "monitor/process.h"
#include "platform/root.h"

namespace zt::qnv::craft {

namespace {

// Answers the help commands from fixed tables of text, and serves a few diagnostic words through
// the same command. A subject is looked up by exact name in the table of its directory, and the
// directory's overview is printed when nothing matches. The root help also knows MEMSTATS,
// PROCSTATS and DELDEBUG, which are tried between the table and the overview. The memory
// statistics pass through a temporary file that is removed once it has been copied to the session.
constexpr const char* MEMSTATS_FILE = "/tmp/memstats";
// Removed by `help DELDEBUG`; nothing here writes it.
constexpr const char* DEBUG_LOG_FILE = "/home/debuglog";
// The statistics go out in pieces of at most this many characters.
constexpr std::size_t MEMSTATS_PIECE = 63;

// Fixed text, the same on every unit: it names sms and cellular even where register_commands()
// leaves them out for lack of a served module. A command added there has to be added here by hand.
constexpr const char* OVERVIEW =
    "Modem help:\n"
    " help    : Command help. Try 'help <command>' for detailed help.\n"
    " ls      : List the commands and directories here.\n"
    " cd      : Change directory.\n"
    " ifaces  : Show or configure the network interfaces.\n"
    " save    : Save the configuration to persistent storage.\n"
    " configreset: Restore the default configuration.\n"
    " sms     : Send, list, read and delete SMS messages.\n"
    " cellular: Show the cellular module's state.\n"
    " reboot  : Reboot the modem.\n"
    " upgrade : Download and apply a new application or configuration.\n"
    " uploadconfig: Upload the configuration to an FTP server.\n"
    " telnet  : Open a telnet session to another host.\n"
    " Use 'cd <directory name>' to change directory.\n";

// One help entry: the word after `help` and the whole text printed for it. Both point to string
// literals, so entries own nothing and can be constexpr.
struct topic {
  const char* name;
  const char* text;
};

// Names must equal the word the user types, case included. A command without an entry, such as
// log, gets the overview instead. Each text ends in its own newline, since print_topic() adds
// none.
constexpr topic TOPICS[] = {
    {"save",
     "Save help:\n"
     "  save [-f]\n"
     "  Saves any configuration changes to persistent storage. This is a global\n"
     "  command: it commits all the changes made through the Craft terminal,\n"
     "  SNMP or the web interface.\n"
     "  -f  : Save without asking for confirmation.\n"},
    {"reboot",
     "Reboot help:\n"
     "  reboot [-f]\n"
     "  Reboots the modem. Configuration changes that were not saved are lost,\n"
     "  and open sessions may not be closed.\n"
     "  -f  : Force the reboot without asking for confirmation.\n"},
    {"ifaces",
     "Interfaces help:\n"
     "  ifaces\n"
     "  ifaces -c [interface] [mode <off/static/dhcp] [ip <addr>] [netmask <addr>]\n"
     "  Without arguments shows the status of the network interfaces, with -c\n"
     "  their configuration. Naming an interface changes its configuration:\n"
     "  mode    : how the interface gets its address: off, static or dhcp.\n"
     "  ip      : the interface's address in static mode.\n"
     "  netmask : the interface's netmask in static mode.\n"
     "  Examples:\n"
     "  ifaces LAN mode static ip 192.168.1.1 netmask 255.255.255.0\n"
     "  ifaces WAN mode dhcp\n"
     " Remember to 'save' any changes.\n"},
    {"configreset",
     "Configuration reset help:\n"
     "  configreset\n"
     "  Restores the default configuration. The modem must be rebooted\n"
     "  afterwards for the defaults to take effect.\n"},
    {"upgrade",
     "Upgrade Application help:\n"
     "  upgrade [-f] [-r] <app/config> <downloadURL>\n"
     "  Downloads the main application or a configuration file from the URL\n"
     "  and applies it.\n"
     "  -f  : Force a yes answer to every question.\n"
     "  -r  : Reboot after a configuration upload.\n"},
    {"uploadconfig",
     "Upload Configuration help:\n"
     "  uploadconfig -s <serverAddress> [-d <remoteDir>] [-f <fileName>] [-u <username>] [-p <password>]\n"
     "  Uploads the configuration to an FTP server.\n"
     "  -s  : the address of the FTP server; the only required option.\n"
     "  -d  : the directory on the server.\n"
     "  -f  : the file name; by default the host name with the date and time.\n"
     "  -u  : the user name; without it an anonymous login is used.\n"
     "  -p  : the password; required with -u.\n"},
    {"sms",
     "SMS help:\n"
     " sms <send/list/read/delete/memory>\n"
     " sms send <number> <message>\n"
     " sms list {SM, ME} [{read, unread}]\n"
     " sms read {SM, ME} <index>\n"
     " sms delete {SM, ME} <index>\n"
     " sms memory [<write> [<receive>]]\n"},
    {"cellular",
     "Cellular help:\n"
     " cellular\n"
     " Shows the cellular module's registration, signal, SIM and provider, and\n"
     " a SIM kept off the network by a PIN it refused.\n"},
    {"telnet",
     "Telnet help:\n"
     " telnet [-8] [-E] [-L] [-e char] [-l user] [-r] host-name [port]\n"
     " Opens a telnet session to another host.\n"
     "  -8       : use an 8-bit data path.\n"
     "  -E       : no escape character.\n"
     "  -L       : an 8-bit data path on output only.\n"
     "  -e char  : the escape character.\n"
     "  -l user  : the user name to send to the remote host.\n"
     "  -r       : an rlogin-like user interface.\n"},
};

// The commands of "/config": the configuration store's and cgistreams.
constexpr const char* CONFIG_OVERVIEW =
    "Configuration help:\n"
    " help       : Command help. Try 'help <command>' for detailed help.\n"
    " ls         : List the commands here.\n"
    " cd         : Change directory.\n"
    " write      : Write the configuration to persistent storage.\n"
    " version    : Show the version and size of the configuration.\n"
    " cgistreams : Switch streamed uploads of the web server on or off.\n"
    " Use 'cd <directory name>' to change directory.\n";

// Kept apart from TOPICS because `help` under "/config" is a separate item with its own handler; a
// name found only here is unknown to the root help, and the other way round.
constexpr topic CONFIG_TOPICS[] = {
    {"write",
     "Write help:\n"
     "  write [-e] [-d] [-h]\n"
     "  Writes every configuration change to the next copy of the store.\n"
     "  -e  : echo data to the console.\n"
     "  -d  : dry run, do not write the file.\n"
     "  -h  : help.\n"},
    {"version",
     "Version help:\n"
     "  version\n"
     "  Shows the version of the configuration, which grows with every save,\n"
     "  and the size of its file.\n"},
    {"cgistreams",
     "CGI streams help:\n"
     "  cgistreams <yes/no>\n"
     "  no   : the web server reads an upload whole before its page sees it.\n"
     "  yes  : uploads are streamed to their page as they arrive (any word but no).\n"
     "  Without an argument nothing changes.\n"},
};

// Searches the half-open range from first to last and prints the first match. The result tells the
// caller whether something was printed, so each help command chooses its own fallback; false
// leaves the stream untouched.
bool print_topic(std::ostream& out, const topic* first, const topic* last, const char* subject) {
  for (const topic* t = first; t != last; ++t) {
    if (std::strcmp(subject, t->name) == 0) {
      out << t->text << std::flush;
      return true;
    }
  }
  return false;
}

}  // namespace

void service::config_help(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  // A missing argument becomes the empty string, which equals no topic name, so plain `help` takes
  // the same path as an unknown subject. Words after the first are ignored.
  const char* subject = argc > 1 ? argv[1] : "";
  if (print_topic(out, std::begin(CONFIG_TOPICS), std::end(CONFIG_TOPICS), subject)) return;
  out << CONFIG_OVERVIEW << std::flush;
}

void service::help(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  const char* subject = argc > 1 ? argv[1] : "";
  // The table comes first, so a topic named like one of the diagnostic words below would hide it.
  if (print_topic(out, std::begin(TOPICS), std::end(TOPICS), subject)) return;
  // The diagnostic words match in capitals only: `help memstats` prints the overview.
  if (std::strcmp(subject, "MEMSTATS") == 0) {
    memstats(out, sh);
    return;
  }
  if (std::strcmp(subject, "PROCSTATS") == 0) {
    process_stats(out);
    return;
  }
  if (std::strcmp(subject, "DELDEBUG") == 0) {
    ::unlink(zt::platform::unit_path(DEBUG_LOG_FILE).c_str());
    // The result of the removal is not looked at, so the reply is the same when there was no log
    // to delete.
    out << "Ok." << std::endl;
    return;
  }
  // Reached with no subject or an unknown one; the branches above have all returned.
  out << OVERVIEW << std::flush;
}

void service::memstats(std::ostream& out, zlb::command::shell&) {
  // Kept in a variable because the same path is needed again for the removal at the end.
  const std::string path = zt::platform::unit_path(MEMSTATS_FILE);
  // malloc_info() writes only to a FILE, hence the detour through a file. Mode "w+" empties what
  // an earlier run may have left and allows reading back through the same handle.
  FILE* f = std::fopen(path.c_str(), "w+");
  // Without the file there is nothing to show, and the command ends without a message.
  if (f == nullptr) return;
  ::malloc_info(0, f);
  // A stream that was written must be flushed or repositioned before it is read.
  std::fflush(f);
  // Back to the start: the position is at the end of what was just written, and reading from there
  // would yield nothing.
  std::rewind(f);
  // The copy goes by the count fread returns, so no terminator is needed: 150 characters go out as
  // 63, 63 and 24.
  char piece[MEMSTATS_PIECE + 1];
  std::size_t n;
  while ((n = std::fread(piece, 1, MEMSTATS_PIECE, f)) > 0) out.write(piece, static_cast<std::streamsize>(n));
  out << std::flush;
  // Closed on the one path that opened it, then the file is removed, so no statistics stay behind.
  std::fclose(f);
  ::unlink(path.c_str());
}

}  // namespace zt::qnv::craft
