// The PPP daemon's secrets files, shared by every link that runs pppd (the
// cellular link, circuit-switched dial-out, serial-port PPP, PPTP/L2TP):
// each link registers its credential once and asks for both files to be
// rewritten when it changed. And the name servers pppd learned on a link,
// copied into the link's interface record.
#pragma once

#include <list>
#include <string>

#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::interface {
class data;
}

namespace zt::qnv::ppp {

// The PPP authentication setting of a link.
enum authentication : int { auth_none = 0, auth_pap = 1, auth_chap = 2 };

class password_handler;

// One credential, owned by the link that registers it.
struct password_entry {
  enum flag_bits : int {
    CHAP = 0x01,     // written to the CHAP file
    PAP = 0x02,      // written to the PAP file
    REVERSE = 0x10,  // also the line with client and server swapped
  };
  bool in_use = false;
  std::string client;
  std::string server;
  std::string secret;
  int flags = 0;
  // The handler it is registered with, while both exist.
  password_handler* registered_with = nullptr;
};

class password_handler {
 public:
  static constexpr const char* CHAP_SECRETS = "/etc/config/chap-secrets";
  static constexpr const char* PAP_SECRETS = "/etc/config/pap-secrets";

  password_handler() = default;
  // The entries stay their owners'; they are told the handler is gone.
  ~password_handler();
  password_handler(const password_handler&) = delete;
  password_handler& operator=(const password_handler&) = delete;

  // Once per entry, by its owner; entries stay registered.
  void register_entry(password_entry* e);
  // For an owner that goes before the handler does; nothing once the
  // handler has gone (see registered_with).
  static void deregister_entry(password_entry* e);
  // Rewrites both files (owner-only) from the entries in use, in
  // registration order. An entry whose names or secret hold a '"', a '\' or
  // a control character cannot be written in the files' syntax and is left
  // out. A file that cannot be opened is skipped; the other is still written.
  void rebuild_files();

  // Owners change their entry's fields while they hold it, so that no
  // rebuild reads them half-changed.
  zlb::os::mutex lock{false};

 private:
  std::list<password_entry*> entries;
};

// One line of a secrets file for the entry, client first or (reversed)
// server first; empty when the entry cannot be written safely.
std::string secrets_line(const password_entry& e, bool reversed);

// The name servers of a resolver file's text: lines that are not comments
// and hold "nameserver", the value after the first ten characters up to
// white space or '#', a dotted address only. The first two go to out; the
// number of them all is returned.
int parse_nameservers(const std::string& text, zlb::tcpip::address out[2]);

// Copies up to two name servers from the resolver file pppd wrote for the
// link's device ("/var/run/<device>.resolv") into the record; tries again
// once, a second later, when the file is not there yet. A server the file
// does not name keeps its value.
void update_dns(interface::data* iface);

}  // namespace zt::qnv::ppp
