// The DNS forwarder's resolver file: the unit's own DNS settings first, then
// the search domain and name servers of every interface that is up and
// whose name servers are used; then the forwarder is told to read it again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "monitor/file-writer.h"
#include "monitor/network/interface-manager.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::interface {

namespace {

constexpr mode_t RESOLVER_MODE = 0744;

void add_server(std::string& text, const zlb::tcpip::address& a) {
  if (a.is_valid_and_nonzero()) text += "nameserver " + a.get_address_str() + "\n";
}

// A setting with a line end inside would add lines of its own.
void add_search(std::string& text, const std::string& domain) {
  if (!domain.empty() && !has_control_characters(domain)) text += "search " + domain + "\n";
}

}  // namespace

void manager::build_dns_servers() {
  std::string text;
  datastore& settings = arena_.owner.get_datastore();
  add_search(text, settings.get_domain());
  add_server(text, settings.get_primary_dns());
  add_server(text, settings.get_secondary_dns());
  {
    zlb::os::mutex_guard g(lock);
    for (auto& entry : registry) {
      data& d = *entry.second;
      zlb::os::mutex_guard r(d.lock);
      if (d.link_up.load() != 1 || !d.use_dns) continue;
      add_search(text, d.domain);
      add_server(text, d.dns_servers[0]);
      add_server(text, d.dns_servers[1]);
    }
  }

  int fd = open_for_writing(RESOLVER_FILE, true, RESOLVER_MODE);
  if (fd < 0) return;
  zlb::os::write_all(fd, text);
  ::close(fd);
  // The forwarder rereads its upstream servers on SIGHUP.
  if (int pid = check_process_by_pid_file(DNS_FORWARDER_PID)) ::kill(pid, SIGHUP);
}

}  // namespace zt::qnv::interface
