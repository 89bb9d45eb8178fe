// Fuzz target: the shell's command-line parser and its prompt. The input
// holds a prompt format, a zero byte, then command lines (one a line) run by
// a root shell with its built-in commands and one that looks at its words.
// No command may see more than 20 words or more than the 255 characters of
// a line, and a prompt never grows past its buffer.
#include "zlb/command/item.h"
#include "zlb/command/shell.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

class words_command : public zlb::command::item {
 public:
  words_command() : item("words", nullptr) {}
  void invoke(std::ostream& out, zlb::command::shell&, int argc, char** argv) override {
    if (argc < 1 || argc > zlb::command::shell::MAX_ARGS || argv[argc] != nullptr) std::abort();
    // The command's word is the path it was found at; the others come
    // from the line.
    if (std::strlen(argv[0]) >= zlb::command::shell::PATH_SIZE) std::abort();
    std::size_t total = 0;
    for (int i = 1; i < argc; ++i) total += std::strlen(argv[i]) + 1;
    if (total >= zlb::command::shell::LINE_SIZE) std::abort();
    out << argc << '\n';
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::ostringstream out;
  static zlb::command::shell* root = [] {
    std::cout.rdbuf(nullptr);
    auto* sh = new zlb::command::shell(0, "/", out);
    sh->insert(*new words_command, "/bin");
    sh->mknode("/config/a", true);
    return sh;
  }();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t zero = input.find('\0');
  std::string prompt = input.substr(0, zero);
  std::string lines = zero == std::string::npos ? std::string() : input.substr(zero + 1);

  zlb::command::shell sh(*root);  // a session's copy: its own environment
  sh.environ_set("PS1", prompt);
  out.str("");
  sh.formatted_out(prompt.c_str());
  // The prompt is built in a buffer of 256 bytes.
  if (out.str().size() >= zlb::command::shell::PATH_SIZE) std::abort();
  std::size_t at = 0;
  while (at <= lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(at, end - at);
    out.str("");
    try {
      sh.execute(line.c_str(), false);
    } catch (zlb::command::shell_exit const&) {
      break;  // "exit" ends a session
    }
    at = end + 1;
  }
  return 0;
}
