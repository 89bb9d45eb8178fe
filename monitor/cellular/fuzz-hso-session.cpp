// Fuzz target: control-port bytes from the module into the hso session. The
// input is cut at the first 0xFF byte: the first piece answers the module
// configuration, the rest reaches the status loop with the call requested.
// The module's end is closed after each piece, so each part ends at its EOF.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/cellular/wls-3g-hso.h"
#include "platform/clock.h"

namespace {

class quiet_session : public zt::qnv::wls_3g::HSOPacketSession {
 public:
  ~quiet_session() override { Shutdown(); }
  void enter(int s) { EnterState(s); }

 protected:
  std::string FindControlPort() override { return ""; }
  void RunCommand(std::string const&) override {}
  void Log(std::string const&) override {}
};

// One piece on a fresh socketpair, the module's end closed behind it.
int port_with(std::string const& bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
  if (!bytes.empty() && ::write(sv[1], bytes.data(), bytes.size()) < 0) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  // The session's writes stay unread; a full buffer ends its write wait.
  return sv[0] * 1000 + sv[1];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static zt::platform::simulated_clock clock(true);
  zt::platform::use_clock(&clock);
  static char dir[] = "/tmp/fuzz-hso-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  ::setenv("ZT_ROOT", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quiet_session session;
  const std::string input(reinterpret_cast<char const*>(data), size);
  const std::size_t cut = input.find('\xff');
  const std::string config = input.substr(0, cut);
  const std::string status = cut == std::string::npos ? "" : input.substr(cut + 1);

  session.Configure("internet", zt::qnv::ppp::auth_chap, "user", "password");
  int pair = port_with(config);
  session.ConfigureModule(pair / 1000);
  ::close(pair / 1000);
  ::close(pair % 1000);

  pair = port_with(status);
  session.enter(zt::qnv::wls_3g::HSOPacketSession::call_requested);
  session.StatusLoop(pair / 1000);
  session.enter(zt::qnv::wls_3g::HSOPacketSession::idle);
  ::close(pair / 1000);
  ::close(pair % 1000);
  return 0;
}
