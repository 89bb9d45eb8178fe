// A full rebuild of the firewall's rules with every list full (150 port
// forwards, custom filters, MAC filters and custom NAT entries, all in use
// on an up WAN), timed with the command lines run through the process
// launcher and run by the daemon itself, beside Debian's iptables-restore
// loading the very input the rebuild handed its loaders, in one process: the
// least any loader of the same rules could do. The monitor thread waits for
// a whole rebuild at each interface event. As root the unit gets a network
// namespace of its own and the stand-ins run Debian's iptables there;
// otherwise they only record, and the times are those of starting the
// commands alone.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// The loaders' input of the last rebuild, the three tables in one text.
std::string loaded_text() {
  std::string out;
  for (const char* table : {"mangle", "nat", "filter"}) {
    std::ifstream in(unit("/tmp/iptables-" + std::string(table) + ".rules"));
    std::ostringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds the command took; negative when it failed.
double timed_system(const std::string& command) {
  auto start = clock_type::now();
  const bool ok = std::system(command.c_str()) == 0;
  const double took = std::chrono::duration<double>(clock_type::now() - start).count();
  return ok ? took : -took;
}

}  // namespace

int main() {
  constexpr int ROUNDS = 5;
  const bool real = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  prepare_root();
  if (real) {
    ::setenv("ZT_UNIT_NAMESPACE", "1", 1);
    std::system("/sbin/ip link set lo up");
  }
  std::vector<std::string> lines;
  std::vector<double> local, launched, restore, built;
  std::size_t input_lines = 0, rules = 0;
  {
    zt::qnv::service s("/web");
    auto& a = s.get_arena();
    fill(a);
    a.firewall.commands().observe([&](const std::string& l) { lines.push_back(l); }, true);
    rebuild(a.firewall);  // the first fills the nft caches
    const std::string input = loaded_text();
    for (char c : input) input_lines += c == '\n';
    const std::string file = unit("/tmp/bench.restore");
    std::ofstream(file) << input;
    // Interleaved, so that a change in the machine's load falls on both.
    for (int i = 0; i < ROUNDS; ++i) {
      lines.clear();
      local.push_back(rebuild(a.firewall));
      if (real) restore.push_back(timed_system("/usr/sbin/iptables-restore --noflush " + file));
    }
    for (const auto& l : lines) rules += l.rfind("/bin/iptables ", 0) == 0;
    // The rules built alone, nothing run.
    a.firewall.commands().observe([](const std::string&) {}, false);
    for (int i = 0; i < ROUNDS; ++i) built.push_back(rebuild(a.firewall));
    a.firewall.commands().observe([&](const std::string& l) { lines.push_back(l); }, true);

    pid_t launcher = start_launcher();
    // The runners' client connects every 2 s while it cannot.
    ::sleep(3);
    for (int i = 0; i < ROUNDS; ++i) launched.push_back(rebuild(a.firewall));
    ::kill(launcher, SIGTERM);
    ::waitpid(launcher, nullptr, 0);
  }
  std::printf("firewall rebuild, lists full (%d entries each), %s; medians of %d rounds\n", ENTRIES,
              real ? "Debian's iptables in a network namespace of its own" : "stand-ins recording only (not root)",
              ROUNDS);
  std::printf("  %-40s %8zu rules, %zu lines of loader input\n", "per rebuild", rules, input_lines);
  std::printf("  %-40s %8.3f s\n", "rules built alone, nothing run", median(built));
  std::printf("  %-40s %8.3f s\n", "rebuild run by the daemon itself", median(local));
  std::printf("  %-40s %8.3f s\n", "rebuild through the process launcher", median(launched));
  if (real) {
    const double reference = median(restore);
    std::printf("  %-40s %8.3f s\n", "iptables-restore of the same input", reference);
    if (*std::min_element(restore.begin(), restore.end()) < 0) {
      std::printf("iptables-restore refused the input: no figure to compare\n");
      std::fflush(stdout);
      fs::remove_all(root_dir);
      std::_Exit(1);
    }
    const double worst = std::max(median(local), median(launched));
    std::printf("goal: a rebuild within 2x iptables-restore of the same rules: %.2fx (%s)\n", worst / reference,
                worst <= 2 * reference ? "met" : "NOT met");
  } else {
    std::printf("  %-40s %8s\n", "iptables-restore of the same input", "n/a");
  }
  std::fflush(stdout);
  fs::remove_all(root_dir);
  std::_Exit(0);
}
