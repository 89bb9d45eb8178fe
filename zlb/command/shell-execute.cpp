// Command-line execution: splitting a line into words, finding the command
// along PATH, the permission checks, running it with the shell lock
// released, the prompt, and the session thread of an interactive shell.
#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "zlb/command/line-editor.h"
#include "zlb/command/shell.h"

namespace zlb::command {

namespace {
constexpr int MAX_TEXT = shell::LINE_SIZE - 1;  // characters, without the terminating zero

// Appends text to buf (holding len characters) within MAX_TEXT characters.
void append(char* buf, int& len, char const* text, std::size_t n) {
  std::size_t const room = static_cast<std::size_t>(MAX_TEXT - len);
  n = std::min(n, room);
  std::memcpy(buf + len, text, n);
  len += static_cast<int>(n);
  buf[len] = 0;
}

void append(char* buf, int& len, char const* text) { append(buf, len, text, std::strlen(text)); }
}  // namespace

int shell::split(char const* line) {
  enum { plain, double_quoted, single_quoted } state = plain;
  bool escape = false;
  bool between = true;
  int argc = 0;
  int len = 0;
  // Every word ends in a zero; 255 characters of input never need more
  // than the 256 of the buffer, and the guards keep it so.
  auto store = [&](char c) {
    if (len < LINE_SIZE - 1) line_[len++] = c;
  };
  for (int i = 0; line != nullptr && line[i] != 0; ++i) {
    if (i == MAX_TEXT) {
      *out_ << "krv: truncating the command to " << MAX_TEXT << "characters" << std::endl;
      break;
    }
    char const c = line[i];
    if (state == single_quoted) {
      if (c == '\'')
        state = plain;
      else
        store(c);
      continue;
    }
    if (escape) {
      store(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
      escape = false;
      continue;
    }
    if (state == double_quoted) {
      if (c == '"')
        state = plain;
      else if (c == '\\')
        escape = true;
      else if (c != '$')
        store(c);
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!between) {
        line_[len++] = 0;
        between = true;
      }
      continue;
    }
    if (between) {
      if (argc == MAX_ARGS) {
        *out_ << "krv: truncating the number of arguements to " << MAX_ARGS << std::endl;
        break;
      }
      argv_[argc++] = line_ + len;
      between = false;
    }
    if (c == '"')
      state = double_quoted;
    else if (c == '\'')
      state = single_quoted;
    else if (c == '\\')
      escape = true;
    else if (c != '$')
      store(c);
  }
  if (!between) line_[len++] = 0;
  argv_[argc] = nullptr;
  return argc;
}

int shell::run(int argc, char const*& error) {
  char* const word = argv_[0];
  char* const slash = std::strrchr(word, '/');
  char const* name = word;
  char const* dir_text = nullptr;  // the directory the command was found under, as written
  item* found = nullptr;
  {
    zlb::os::mutex_guard g(*lock_);
    node* where = nullptr;
    if (slash != nullptr && slash != word) {
      // A directory typed in front of the name: the only one searched.
      *slash = 0;
      name = slash + 1;
      argv_[0] = slash + 1;
      node* dir = nullptr;
      if (find(dir, word) && dir->find(std::string(name), found)) {
        where = dir;
        dir_text = word;
      }
    } else {
      auto const path = environment_.find("PATH");
      int len = 0;
      path_[0] = 0;
      if (path != environment_.end()) append(path_, len, path->second.c_str());
      char* element = path_;
      for (int i = 0; i <= len && found == nullptr; ++i) {
        if (path_[i] != ':' && path_[i] != 0) continue;
        path_[i] = 0;
        node* dir = nullptr;
        if (*element != 0 && find(dir, element) && dir->find(std::string(name), found)) {
          where = dir;
          dir_text = element;
        }
        element = path_ + i + 1;
      }
    }
    if (found == nullptr) {
      error = "No such command";
      return 0;
    }
    // Searched without permission checks: what is found is checked here,
    // and a refusal does not send the search on along PATH.
    if (!where->access_allowed(context_, zlb::acl::perm_execute) || !found->access_allowed(context_, zlb::acl::perm_execute)) {
      error = "Permission denied";
      return 0;
    }
    // The first argument becomes the full path under which it was found.
    int len = static_cast<int>(std::min(std::strlen(dir_text), static_cast<std::size_t>(MAX_TEXT)));
    std::memmove(path_, dir_text, len);
    path_[len] = 0;
    append(path_, len, "/");
    append(path_, len, name);
    argv_[0] = path_;
    current_ = found;
  }
  struct leave {
    shell& sh;
    item* previous;
    ~leave() {
      zlb::os::mutex_guard g(*sh.lock_);
      sh.current_ = previous;
    }
  } finish{*this, nullptr};
  found->invoke(*out_, *this, argc, argv_);
  zlb::os::mutex_guard g(*lock_);
  ++command_count_;
  return 1;
}

int shell::execute(char const* line, bool quiet) {
  int const argc = split(line);
  char const* error = nullptr;
  int ran = 0;
  if (argc > 0) ran = run(argc, error);
  if (!quiet && !terminated()) {
    if (ran == 0 && argc > 0) *out_ << environ_get("SHELL") << ": " << argv_[0] << ": " << error << std::endl;
    auto const ps1 = environment_.find("PS1");
    if (ps1 != environment_.end()) {
      std::string const format = ps1->second;
      formatted_out(format.c_str());
    }
  }
  out_->flush();
  return ran;
}

void shell::formatted_out(char const* format) {
  int len = 0;
  path_[0] = 0;
  for (char const* p = format; p != nullptr && *p != 0 && len < MAX_TEXT; ++p) {
    if (*p != '\\') {
      append(path_, len, p, 1);
      continue;
    }
    ++p;
    char number[16];
    char host[256];
    switch (*p) {
      case '\\': append(path_, len, "\\"); break;
      case 'n': append(path_, len, "\n"); break;
      case 'u': append(path_, len, environ_get("USER").c_str()); break;
      case 'h':
        if (gethostname(host, sizeof host) != 0) host[0] = 0;
        host[sizeof host - 1] = 0;
        append(path_, len, host);
        break;
      case 'W': {
        std::string const cwd = environ_get("CWD");
        append(path_, len, basename(cwd.c_str()));
        break;
      }
      case 'w': append(path_, len, environ_get("CWD").c_str()); break;
      case 's': append(path_, len, environ_get("SHELL").c_str()); break;
      case '#':
        std::snprintf(number, sizeof number, "%i", command_count_);
        append(path_, len, number);
        break;
      case '!': append(path_, len, "0"); break;
      case 't': append(path_, len, "now"); break;
      case 0: --p; break;  // a backslash at the very end
      default: break;
    }
  }
  if (out_ != nullptr) *out_ << path_;
}

void shell::reader() {
  // The last thing the body does, however it ends (cancellation included).
  struct tell_end {
    shell& sh;
    ~tell_end() {
      std::lock_guard<std::mutex> g(sh.ended_lock_);
      sh.ended_ = true;
      sh.ended_cv_.notify_all();
    }
  } told{*this};
  try {
    execute("", false);
    while (editor_ != nullptr) {
      char* line = nullptr;
      if (!editor_->read(*out_, line)) break;
      execute(line, false);
      if (terminated()) break;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: let the unwinding go on
  } catch (shell_exit const& e) {
    if (e.code != 0) *out_ << "krv: terminating: code: " << e.code << std::endl;
  } catch (char const* text) {
    *out_ << "krv: terminating: " << text << std::endl;
  } catch (std::string const& text) {
    *out_ << "krv: terminating: " << text << std::endl;
  } catch (...) {
    *out_ << "krv: terminating, error code is 'UHE'." << std::endl;
  }
  out_->flush();
  editor_->terminate();
}

}  // namespace zlb::command
