// The SSL VPN tests' unit: a service in a test root with a certificate
// toolchain, an SSL VPN manager without its thread, and a scripted
// management connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "monitor/service-test-support.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "zlb/os/time.h"

namespace zv = zt::qnv::vpn;
namespace zc = zt::qnv::Certificates;
namespace zif = zt::qnv::interface;
using namespace zt::qnv::testing;

namespace ssl_vpn_testing {

inline std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// openvpn's management interface as a script: what was sent, and the
// replies handed out read by read (an empty queue reads as the time-out).
class scripted_link : public zv::management_link {
 public:
  bool open(unsigned short) override {
    ++opens;
    open_ = !refuse;
    return open_;
  }
  bool is_open() const override { return open_; }
  bool send(const std::string& text) override {
    sent.push_back(text);
    return true;
  }
  int read(char* buf, int len) override {
    if (replies.empty()) return READ_TIMEOUT;
    std::string r = replies.front();
    replies.pop_front();
    if (r == "<closed>") return 0;
    if (r == "<timeout>") return READ_TIMEOUT;
    const int n = std::min<int>(len, static_cast<int>(r.size()));
    std::memcpy(buf, r.data(), static_cast<std::size_t>(n));
    if (n < static_cast<int>(r.size())) replies.push_front(r.substr(static_cast<std::size_t>(n)));
    return n;
  }
  void close() override { open_ = false; }

  std::vector<std::string> sent;
  std::deque<std::string> replies;
  bool refuse = false;
  int opens = 0;

 private:
  bool open_ = false;
};

class SslVpn : public unit_fixture {
 protected:
  void SetUp() override {
    for (const char* f : {"bin/openssl", "bin/cert-parser"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)));
    fs::create_directories(root("/etc/config"));
    // No openvpn in the root while the service is built: the test makes
    // the manager itself, without its thread.
    s = std::make_unique<zt::qnv::service>("/web");
    // The passes run in this thread: their pauses move the clock, nothing
    // else does.
    owned_clock().own();
    zt::platform::use_clock(&owned_clock());
    fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/openvpn", root("/bin/openvpn"));
    m = std::make_unique<zv::manager>(a(), false);
    auto link = std::make_unique<scripted_link>();
    script = link.get();
    m->set_link(std::move(link));
    work = root("/work");
    fs::create_directories(work);
  }
  void TearDown() override {
    if (m) m->settings().enabled.store(false);
    // Stops a stand-in the passes started.
    zt::qnv::kill_process(zv::manager::PROGRAM, true);
    m.reset();
    zt::platform::use_clock(nullptr);
    s.reset();
  }

  zt::qnv::arena& a() { return s->get_arena(); }
  zv::data& d() { return m->settings(); }
  void set(const std::string& key, const std::string& value) {
    zlb::configs::element* e = a().store.get(key);
    ASSERT_NE(e, nullptr) << key;
    e->set(value.c_str());
  }
  std::string value(const std::string& key) {
    zlb::configs::element* e = a().store.get(key);
    return e != nullptr && e->peek() != nullptr ? e->peek() : "";
  }

  // A CA and a client certificate it signed, in PEM under work/.
  void make_pki(const std::string& cn = "unit-client") {
    const std::string w = "'" + work + "'";
    shell("cd " + w + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=test-ca -days 30 2>/dev/null");
    shell("cd " + w + " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=" + cn +
          " 2>/dev/null && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 30 2>/dev/null");
    shell("cd " + w + " && /usr/sbin/openvpn --genkey secret ta.key 2>/dev/null || head -c 256 /dev/urandom | base64 > ta.key");
  }
  std::string file(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Store 0 from the PEM set (with a TLS key when asked).
  void make_store(bool tls = false) {
    make_pki();
    fs::create_directories(root("/tmp/ipsec"));
    for (const char* n : {"ca.crt", "client.crt", "client.key"})
      fs::copy_file(work + "/" + n, root(std::string("/tmp/ipsec/") + n));
    if (tls) fs::copy_file(work + "/ta.key", root("/tmp/ipsec/ta.key"));
    ASSERT_EQ(a().certificates.ImportCertificate(zc::IMPORT_PEM_SET, ""), 0);
  }
  std::string written() { return root.read(zv::manager::CONFIG_FILE); }
  // Waits (generously) until the stand-in runs or is gone.
  bool program_running(bool want) {
    for (int i = 0; i < 3000; ++i) {
      if ((zt::qnv::check_process(zv::manager::PROGRAM) != 0) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<zt::qnv::service> s;
  std::unique_ptr<zv::manager> m;
  scripted_link* script = nullptr;
  std::string work;
};

}  // namespace ssl_vpn_testing
