// The standard-output tee: records on a real system-log socket under a test
// root, the console copy in a string buffer, the debug-log copy on its socket.
#include "monitor/log-tee.h"

#include "platform/system-log.h"
#include "platform/testing/temp-root.h"
#include "zlb/log/debug-log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zt::platform::testing::datagram_sink;
using zt::platform::testing::temp_root;
namespace log = zt::qnv::log;

// The message of a record, after "<PRI>Mmm dd hh:mm:ss monitor: ".
std::string message_of(const std::string& record) {
  auto at = record.find("monitor: ");
  return at == std::string::npos ? "(no ident) " + record : record.substr(at + 9);
}

class Tee : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh connection to this test's socket.
    zt::platform::close_system_log();
    zt::platform::open_system_log("monitor", LOG_NDELAY, LOG_USER);
    tee_.set_console(&console_);
  }
  void TearDown() override {
    zt::platform::close_system_log();
    log::set_mask(1u << log::sys);
  }

  // The messages of every record up to the marker line, which the test writes
  // last, so that a record that must not come is seen not to come.
  std::vector<std::string> records_until_marker() {
    out_ << "marker" << std::endl;
    std::vector<std::string> got;
    while (auto r = log_.receive()) {
      std::string m = message_of(*r);
      if (m == "marker") return got;
      got.push_back(m);
    }
    ADD_FAILURE() << "the marker record never came";
    return got;
  }

  temp_root root_;
  datagram_sink log_;
  std::stringbuf console_;
  zt::qnv::syslogger tee_;
  std::ostream out_{&tee_};
};

struct tee_case {
  const char* what;
  std::string written;
  std::vector<std::string> records;
};

TEST_F(Tee, LinesBecomeRecordsOfAtMost127CharactersAndTheConsoleSeesEverything) {
  const std::string a130(130, 'a');
  const std::string b127(127, 'b');
  const std::string c254(254, 'c');
  const tee_case cases[] = {
      {"a short line", "INIT: hello\n", {"INIT: hello"}},
      {"130 characters: 127, then 3", a130 + "\n", {a130.substr(0, 127), a130.substr(127)}},
      {"127 characters: one record, and none for the line end", b127 + "\n", {b127}},
      {"254 characters: two full records, nothing more", c254 + "\n", {c254.substr(0, 127), c254.substr(127)}},
      {"empty lines are not logged", "\n\nx\n\n", {"x"}},
  };
  for (const tee_case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.str("");
    out_ << c.written;
    EXPECT_EQ(records_until_marker(), c.records);
    EXPECT_EQ(console_.str(), c.written + "marker\n");
  }
}

TEST_F(Tee, ALineWaitsForItsEndWhileTheConsoleSeesItAtOnce) {
  out_ << "INIT: part" << std::flush;
  EXPECT_EQ(console_.str(), "INIT: part");
  EXPECT_EQ(log_.receive(200ms), std::nullopt);
  out_ << " and the rest\n";
  EXPECT_EQ(records_until_marker(), std::vector<std::string>{"INIT: part and the rest"});
}

TEST_F(Tee, WithoutAConsoleOnlyTheSystemLogIsWritten) {
  tee_.set_console(nullptr);
  out_ << "only logged\n";
  EXPECT_EQ(records_until_marker(), std::vector<std::string>{"only logged"});
  EXPECT_EQ(console_.str(), "");
}

TEST_F(Tee, FlushReachesTheConsole) {
  // A console buffer that counts the flushes handed down.
  struct counting : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return 0;
    }
  } console;
  tee_.set_console(&console);
  out_ << "line" << std::endl;
  EXPECT_EQ(console.syncs, 1);
  EXPECT_EQ(console.str(), "line\n");
}

TEST_F(Tee, DebugSourceZeroGetsAMessageCopyOfEachRecord) {
  datagram_sink collector("/tmp/monitor-log");
  out_ << "not copied while the source is off\n";
  log::set_mask(1u << log::msg);
  out_ << "copied\n\n" << std::string(130, 'z') << "\n";
  EXPECT_EQ(collector.receive(), "MSG: copied\n");
  EXPECT_EQ(collector.receive(), "MSG: " + std::string(121, 'z') + "\n");
  // The debug channel cuts its own lines at 126 characters.
  EXPECT_EQ(collector.receive(), std::string(6, 'z') + "\n");
  EXPECT_EQ(collector.receive(), "MSG: zzz\n");
  EXPECT_EQ(collector.receive(100ms), std::nullopt);
}

TEST_F(Tee, LinesOfManyThreadsAllReachTheConsole) {
  constexpr int THREADS = 4;
  constexpr int LINES = 200;
  tee_.set_console(nullptr);
  std::stringbuf console;
  tee_.set_console(&console);
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([this, t] {
      std::ostream out(&tee_);
      for (int i = 0; i < LINES; ++i) out << "thread " << t << " line " << i << "\n";
    });
  }
  for (auto& w : writers) w.join();
  // Characters may interleave between threads, but none is lost.
  std::size_t expected = 0;
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < LINES; ++i) expected += ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n").size();
  EXPECT_EQ(console.str().size(), expected);
}

}  // namespace
