// Running the firewall's and the router's command lines.
#include "monitor/network/command-runner.h"

#include <unistd.h>

#include <iostream>
#include <sstream>

#include "monitor/shell-escape.h"
#include "platform/root.h"

namespace zt::qnv {

namespace {

// The host's shell runs the unit's scripts; it is never the unit's file.
constexpr const char* SHELL = "/bin/sh";
constexpr const char* SHELL_NAME = "sh";

// The chain a rule is appended to, for the refusal's line.
std::string chain_of(const std::string& line) {
  std::istringstream words(line);
  std::string w;
  while (words >> w)
    if (w == "-A" && words >> w) return w;
  return std::string();
}

// A program the line names without a path ("route", "conntrack",
// "modprobe") is the unit's own: on a host it is the one under the root,
// never the host's, which would change the host itself. Empty when the
// root has none.
std::string unit_program(const std::string& name) {
  if (name == SHELL_NAME || zt::platform::root() == "/") return name;
  for (const char* dir : {"/sbin/", "/bin/"}) {
    std::string path = zt::platform::unit_path(dir + name);
    if (::access(path.c_str(), X_OK) == 0) return EscapeShellCharacters(path);
  }
  return std::string();
}

}  // namespace

command_runner::command_runner(const char* prefix) : prefix_(prefix) {}

void command_runner::observe(std::function<void(const std::string&)> observer, bool run_too) {
  zlb::os::mutex_guard g(lock_);
  observer_ = std::move(observer);
  run_too_ = run_too;
}

std::string command_runner::host_line(const std::string& line) {
  std::string out;
  std::size_t i = 0;
  bool first = true;
  while (i < line.size()) {
    std::size_t end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(i, end - i);
    if (word == SHELL) {
      // The host's own.
    } else if (!word.empty() && word[0] == '/') {
      std::string path = zt::platform::unit_path(word);
      // A program the root does not have would only fail to start.
      if (first && zt::platform::root() != "/" && ::access(path.c_str(), X_OK) != 0) return std::string();
      word = EscapeShellCharacters(path);
    } else if (first && !word.empty()) {
      word = unit_program(word);
      if (word.empty()) return std::string();
    }
    first = false;
    out += word;
    if (end < line.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

bool command_runner::take(const std::string& line) {
  if (line.size() > MAX_LINE) {
    std::string chain = chain_of(line);
    std::cout << prefix_ << "command longer than " << MAX_LINE << " characters not run"
              << (chain.empty() ? std::string() : " (chain " + chain + ")") << std::endl;
    return false;
  }
  if (has_control_characters(line)) return false;
  count_.fetch_add(1);
  zlb::os::mutex_guard g(lock_);
  if (observer_) observer_(line);
  return true;
}

bool command_runner::live() {
  zlb::os::mutex_guard g(lock_);
  return run_too_;
}

void command_runner::run_unobserved(const std::string& line) {
  if (!live() || has_control_characters(line)) return;
  // A program the unit does not have does not run, as on the unit.
  std::string host = host_line(line);
  if (!host.empty()) launcher_.start(host.c_str(), 0, false);
}

bool command_runner::run(const std::string& line) {
  if (!take(line)) return false;
  run_unobserved(line);
  return true;
}

}  // namespace zt::qnv
