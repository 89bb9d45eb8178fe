// Fuzz target: the DHCP server's lease database, whose host names come from
// the clients. The table never carries markup of its own in a cell's text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "monitor/network/services-dhcp.h"
#include "platform/root.h"

namespace {

// One root for the whole run, removed at exit.
struct fuzz_root {
  fuzz_root() {
    char templ[] = "/tmp/zt-fuzz-leases.XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    path = templ;
    ::setenv("ZT_ROOT", path.c_str(), 1);
    zt::platform::make_parent_dirs(zt::qnv::services::DHCPD_LEASES_FILE);
  }
  ~fuzz_root() {
    ::unlink(zt::platform::unit_path(zt::qnv::services::DHCPD_LEASES_FILE).c_str());
    ::rmdir((path + "/etc/config").c_str());
    ::rmdir((path + "/etc").c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_root root;
  {
    std::ofstream out(zt::platform::unit_path(zt::qnv::services::DHCPD_LEASES_FILE), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string table;
  zt::qnv::services::parse_dhcp_leases_file(table, "a");
  // Every '<' is one of the table's own tags.
  for (std::size_t i = table.find('<'); i != std::string::npos; i = table.find('<', i + 1))
    if (table.compare(i, 4, "<tr>") != 0 && table.compare(i, 6, "<td a>") != 0) std::abort();
  return 0;
}
