// Test helpers of the e-mail senders: a mail program of the test's own in a
// unit root that keeps what it was handed per call (its arguments, the
// message on its input, and the modes of the message file and of the script
// that ran it), and the reading of those calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp-root.h"

namespace zt::qnv::email::testing {

inline constexpr const char* FAKE_MSMTP = R"(#!/bin/sh
out="$ZT_ROOT/var/log/msmtp"
mkdir -p "$out"
printf '%s\n' "$@" > "$out/$$.args"
script=$(tr '\0' '\n' < /proc/$PPID/cmdline | sed -n 2p)
stat -c %a "$script" > "$out/$$.script-mode"
stat -L -c %a /proc/self/fd/0 > "$out/$$.message-mode"
cat > "$out/$$.message"
touch "$out/$$.done"
)";

struct mail {
  std::vector<std::string> args;
  std::string message;
  std::string script_mode;
  std::string message_mode;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts the mail program at bin/msmtp of the root.
inline void install_fake_msmtp(const zt::platform::testing::temp_root& root) {
  root.write("/bin/msmtp", FAKE_MSMTP);
  std::filesystem::permissions(root("/bin/msmtp"), std::filesystem::perms::owner_all);
}

// The calls of the mail program, once at least n have ended (or after 10 s).
inline std::vector<mail> sent_mails(const zt::platform::testing::temp_root& root, std::size_t n) {
  namespace fs = std::filesystem;
  const fs::path dir = root("/var/log/msmtp");
  std::vector<mail> out;
  for (int i = 0; i < 400; ++i) {
    out.clear();
    if (fs::exists(dir)) {
      for (auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".done") continue;
        fs::path base = e.path();
        base.replace_extension();
        mail m;
        std::istringstream args(slurp(base.string() + ".args"));
        for (std::string a; std::getline(args, a);) m.args.push_back(a);
        m.message = slurp(base.string() + ".message");
        m.script_mode = slurp(base.string() + ".script-mode");
        m.message_mode = slurp(base.string() + ".message-mode");
        out.push_back(m);
      }
    }
    if (out.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return out;
}

// A header's value ("" when it is not there), and the body.
inline std::string header(const std::string& message, const std::string& name) {
  std::istringstream in(message);
  for (std::string line; std::getline(in, line) && !line.empty();)
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  return "";
}
inline std::string body(const std::string& message) {
  auto at = message.find("\n\n");
  return at == std::string::npos ? "" : message.substr(at + 2);
}

}  // namespace zt::qnv::email::testing
