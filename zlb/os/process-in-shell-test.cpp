// Commands on a pseudo-terminal, run from a command of a live shell session
// that is typed at through its terminal input: output, keys, Ctrl-C, and the
// end of the session.
#include "zlb/os/process-in-shell.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "platform/testing/temp-root.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/users.h"
#include "zlb/command/item-handler.h"
#include "zlb/command/shell.h"
#include "zlb/command/terminal-in.h"

namespace zlb::os {
namespace {

using namespace std::chrono_literals;
using zlb::command::shell;

// What the session writes, readable while it runs.
class transcript : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  // Waits (generously) until the text holds what.
  bool wait_for(const std::string& what) {
    std::unique_lock<std::mutex> g(lock_);
    return grew_.wait_for(g, 30s, [&] { return text_.find(what) != std::string::npos; });
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard<std::mutex> g(lock_);
      text_ += static_cast<char>(c);
      grew_.notify_all();
    }
    return c;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::lock_guard<std::mutex> g(lock_);
    text_.append(s, static_cast<std::size_t>(n));
    grew_.notify_all();
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable grew_;
  std::string text_;
};

// The shell command "run": runs the test's command line through
// process_in_shell and says what it returned.
struct runner {
  std::string command;
  bool allow_interrupt = true;
  void run(std::ostream& out, shell& sh, int, char**) {
    bool r = process_in_shell(out, sh, command.c_str(), allow_interrupt);
    out << "returned " << r << std::endl;
  }
};

class ProcessInShell : public ::testing::Test {
 protected:
  ProcessInShell() {
    zlb::acl::testing::builtin_accounts();
    EXPECT_TRUE(zlb::acl::initialise_context(0, superuser));
    root.set_auth_context(superuser);
    EXPECT_EQ(root.mknode("/work", false), 1);
    EXPECT_EQ(root.insert(run_item, "/work"), 1);
    out.rdbuf(&screen);
  }
  ~ProcessInShell() override {
    if (sh != nullptr) {
      sh->terminate(in);
      delete sh;
    }
    zlb::command::node* n = nullptr;
    if (root.find(n, "/work")) n->erase(run_item);
  }

  // Starts the session and runs the command in it.
  void run(const std::string& command, bool allow_interrupt = true) {
    r.command = command;
    r.allow_interrupt = allow_interrupt;
    sh = new shell(root);
    sh->redirect(out);
    sh->set_auth_context(superuser);
    sh->environ_set("PATH", "/work");
    ASSERT_EQ(sh->execute(in, 110, 4096), 1);
    type("run\r");
  }

  // Runs a command that becomes "sleep 30"; its pid once it sleeps.
  int sleeping_command() {
    std::string pid_file = files("/pid");
    run("echo $$ > " + pid_file + "; exec sleep 30");
    int pid = 0;
    for (int i = 0; i < 30000; ++i) {
      std::ifstream in(pid_file);
      if (in >> pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (comm >> name && name == "sleep") return pid;
      }
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }

  void type(const std::string& keys) {
    for (char c : keys) {
      auto b = static_cast<unsigned char>(c);
      ASSERT_EQ(in.write(&b, 1), 1);
    }
  }

  zt::platform::testing::temp_root files;
  zlb::acl::context superuser;
  std::ostringstream root_out;
  shell root{0, "/", root_out};
  runner r;
  zlb::command::item_handler<runner> run_item{"run", r, &runner::run, nullptr};
  transcript screen;
  std::ostream out{nullptr};
  zlb::command::terminal::in in{512, "vt100"};
  shell* sh = nullptr;
};

TEST_F(ProcessInShell, TheWholeOutputOfACommandOnItsOwnTerminalReachesTheSession) {
  // Its streams are a terminal, it leads a session of its own, and much
  // output arrives whole.
  run("[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo on-a-terminal; "
      "[ $(cut -d' ' -f6 /proc/$$/stat) = $$ ] && echo leads-its-session; "
      "seq 1 1000; echo last-line");
  ASSERT_TRUE(screen.wait_for("returned 1"));
  std::string text = screen.text();
  EXPECT_NE(std::string::npos, text.find("on-a-terminal\r\n"));
  EXPECT_NE(std::string::npos, text.find("leads-its-session\r\n"));
  EXPECT_NE(std::string::npos, text.find("\r\n1\r\n2\r\n"));
  EXPECT_NE(std::string::npos, text.find("\r\n999\r\n1000\r\nlast-line\r\n"));
  EXPECT_EQ(std::string::npos, text.find("Terminated by user"));
}

TEST_F(ProcessInShell, KeysOfTheSessionGoToTheCommand) {
  run("echo ready; read line; echo got:$line");
  ASSERT_TRUE(screen.wait_for("ready"));
  type("hello\r");
  ASSERT_TRUE(screen.wait_for("returned 1"));
  EXPECT_NE(std::string::npos, screen.text().find("got:hello"));
}

TEST_F(ProcessInShell, CtrlCInterruptsTheCommandWhenAllowed) {
  int pid = sleeping_command();
  ASSERT_GT(pid, 0);
  type("\x03");
  ASSERT_TRUE(screen.wait_for("returned 1")) << screen.text();
  EXPECT_NE(std::string::npos, screen.text().find("Terminated by user\n"));
  EXPECT_NE(0, kill(pid, 0));
}

TEST_F(ProcessInShell, WithoutInterruptCtrlCIsAByteForTheCommand) {
  // The terminal in raw mode hands the byte to the program as it is.
  run("stty raw -echo; echo ready; dd bs=1 count=1 2>/dev/null | od -An -tx1; stty sane", false);
  ASSERT_TRUE(screen.wait_for("ready"));
  type("\x03");
  ASSERT_TRUE(screen.wait_for("returned 1"));
  EXPECT_NE(std::string::npos, screen.text().find(" 03"));
  EXPECT_EQ(std::string::npos, screen.text().find("Terminated by user"));
}

TEST_F(ProcessInShell, TheEndOfTheSessionStopsTheCommand) {
  int pid = sleeping_command();
  ASSERT_GT(pid, 0);
  in.terminate();  // the session's connection is gone
  ASSERT_TRUE(screen.wait_for("returned 1"));
  // Stopped and reaped: no process, not even a zombie, is left.
  EXPECT_NE(0, kill(pid, 0));
  EXPECT_EQ(std::string::npos, screen.text().find("Terminated by user"));
}

}  // namespace
}  // namespace zlb::os
