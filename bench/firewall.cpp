// A full rebuild of the firewall's rules with every list full (150 port
// forwards, custom filters, MAC filters and custom NAT entries, all in use
// on an up WAN), one iptables command per rule, timed with the command lines
// run through the process launcher and run by the daemon itself, beside
// iptables-restore loading the same rules in one go, which is what one
// would write by hand. The monitor thread waits for a whole rebuild at each
// interface event. As root the unit gets a network namespace of its own and
// the stand-ins run Debian's iptables there; otherwise they only record, and
// the times are those of starting the commands alone.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/factory-config.h"
#include "monitor/service.h"
#include "platform/factory-device.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int ENTRIES = 150;

std::string root_dir;

std::string unit(const std::string& path) { return root_dir + path; }

void prepare_root() {
  char name[] = "/tmp/zt-bench-fw-XXXXXX";
  root_dir = ::mkdtemp(name);
  for (const char* d : {"bin", "sbin", "etc"})
    fs::copy(std::string(ZT_SIM_DIR) + "/" + d, unit("/") + d, fs::copy_options::recursive);
  for (const char* d : {"/tmp", "/etc/config", "/var/log", "/var/run", "/dev"}) fs::create_directories(unit(d));
  ::chmod(unit("/etc/default-digests").c_str(), 0600);
  zt::platform::factory_image image;
  image.set(zt::qnv::FactoryConfig::ITEM_PLATFORM, 2).set(zt::qnv::FactoryConfig::ITEM_PRODUCT_CODE, 2050);
  image.set(zt::qnv::FactoryConfig::ITEM_VARIANT, 1).set(zt::qnv::FactoryConfig::ITEM_MODULE_TYPE, 0);
  image.set(zt::qnv::FactoryConfig::ITEM_FEATURE_FLAGS, zt::qnv::FactoryConfig::FEATURE_WAN_PORT);
  image.write(unit("/dev/qnvconf"));
  ::setenv("ZT_ROOT", root_dir.c_str(), 1);
  std::string path = unit("/sbin") + ":" + unit("/bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/bin");
  ::setenv("PATH", path.c_str(), 1);
}

// Every list full, every entry in use.
void fill(zt::qnv::arena& a) {
  auto set = [&](const std::string& key, const std::string& value) {
    if (auto* e = a.store.get(key)) e->set(value);
  };
  for (const char* list : {"port-fwd-entries", "custom-filter-entries", "mac-filter-entries", "custom-nat-entries"})
    set(list, std::to_string(ENTRIES));
  a.firewall.update(false);
  char value[200];
  for (int i = 0; i < ENTRIES; ++i) {
    std::snprintf(value, sizeof value, "a=69;b=5;d=6;k=%d;o=1;z=1;p=192.168.1.%d;q=22", 10000 + i, 10 + i % 200);
    set("port-fwd-" + std::to_string(i), value);
    std::snprintf(value, sizeof value, "a=13;b=5;d=6;e=203.0.113.%d;o=1;z=1;q=1;p=1", 1 + i % 250);
    set("custom-filter-" + std::to_string(i), value);
    std::snprintf(value, sizeof value, "a=129;b=0;m=02:00:00:00:%02x:%02x;o=1;z=1;p=1;q=0", i / 256, i % 256);
    set("mac-filter-" + std::to_string(i), value);
    std::snprintf(value, sizeof value, "a=101;b=5;d=6;i=198.51.100.2;k=%d;o=1;z=1;q=1;x=0;p=50;r=192.168.1.20;t=80;d=1",
                  20000 + i);
    set("custom-nat-" + std::to_string(i), value);
  }
  a.firewall.update(true);
  zlb::os::mutex_guard g(a.interfaces.get_lock());
  for (int id : {zt::qnv::interface::IFACE_LAN, zt::qnv::interface::IFACE_WAN}) {
    auto* d = a.interfaces.find_interface(static_cast<zt::qnv::interface::interfaces>(id));
    d->link_up.store(1);
    d->current_address.set_address(id == 0 ? 0xC0A80101UL : 0xC6336402UL);
    d->current_netmask.set_address(0xFFFFFF00UL);
  }
}

double rebuild(zt::qnv::firewall::manager& firewall) {
  auto start = clock_type::now();
  firewall.execute_firewall_rules();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

pid_t start_launcher() {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(unit("/sbin/proc-launcher").c_str(), "proc-launcher", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !fs::exists(unit("/tmp/proc-skt")); ++i) ::usleep(50000);
  return pid;
}

// The rules of a rebuild as one iptables-restore input, appended to the
// tables the reset script laid out.
std::string restore_text(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> tables{{"filter", ""}, {"nat", ""}, {"mangle", ""}};
  for (const auto& line : lines) {
    if (line.rfind("/bin/iptables ", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string table = "filter", rule, w;
    while (words >> w) {
      if (w == "-t" && words >> w) {
        table = w;
        continue;
      }
      rule += (rule.empty() ? "" : " ") + w;
    }
    tables[table] += rule + "\n";
  }
  std::string out;
  for (auto& [name, rules] : tables) out += "*" + name + "\n" + rules + "COMMIT\n";
  return out;
}

}  // namespace

int main() {
  const bool real = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  prepare_root();
  if (real) {
    ::setenv("ZT_UNIT_NAMESPACE", "1", 1);
    std::system("/sbin/ip link set lo up");
  }
  std::vector<std::string> lines;
  double local = 0, launched = 0, restore = -1;
  {
    zt::qnv::service s("/web");
    auto& a = s.get_arena();
    fill(a);
    a.firewall.commands().observe([&](const std::string& l) { lines.push_back(l); }, true);
    rebuild(a.firewall);  // the first fills the nft caches
    lines.clear();
    local = rebuild(a.firewall);
    const std::vector<std::string> one = lines;

    pid_t launcher = start_launcher();
    // The runners' client connects every 2 s while it cannot.
    ::sleep(3);
    launched = rebuild(a.firewall);
    lines = one;
    ::kill(launcher, SIGTERM);
    ::waitpid(launcher, nullptr, 0);

    if (real) {
      std::string file = unit("/tmp/rules.restore");
      std::ofstream(file) << restore_text(lines);
      auto start = clock_type::now();
      std::system(("/bin/sh " + unit("/etc/iptables-gw") + " eth0").c_str());
      std::system(("/usr/sbin/iptables-restore --noflush < " + file).c_str());
      restore = std::chrono::duration<double>(clock_type::now() - start).count();
    }
  }
  const double n = static_cast<double>(lines.size());
  std::printf("firewall rebuild, lists full (%d entries each), %s\n", ENTRIES,
              real ? "Debian's iptables in a network namespace of its own" : "stand-ins recording only (not root)");
  std::printf("  %-36s %8.0f\n", "commands per rebuild", n);
  std::printf("  %-36s %8.2f s  %6.2f ms a command\n", "run by the daemon itself", local, 1000 * local / n);
  std::printf("  %-36s %8.2f s  %6.2f ms a command\n", "through the process launcher", launched, 1000 * launched / n);
  if (restore >= 0)
    std::printf("  %-36s %8.2f s\n", "iptables-restore of the same rules", restore);
  else
    std::printf("  %-36s %8s\n", "iptables-restore of the same rules", "n/a");
  std::fflush(stdout);
  fs::remove_all(root_dir);
  std::_Exit(0);
}
