// The debug channel against a real collector socket under a test root.
#include "zlb/log/debug-log.h"

#include "platform/testing/temp-root.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace log = zt::qnv::log;
using zt::platform::testing::datagram_sink;
using zt::platform::testing::temp_root;

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class DebugLog : public ::testing::Test {
 protected:
  void TearDown() override { log::set_mask(1u << log::sys); }
  // Writes one line the way every writer does: only when its source is on.
  static void line(log::sources s, const std::string& text) {
    if (log::enabled(s)) log::writer << text << std::endl;
  }
  temp_root root_;
};

TEST_F(DebugLog, SystemLineArrivesAsOneDatagramAtStart) {
  datagram_sink collector("/tmp/monitor-log");
  line(log::sys, "SYS: writing config");
  EXPECT_EQ(collector.receive(), "SYS: writing config\n");
}

TEST_F(DebugLog, LongLineArrivesIn126CharacterPieces) {
  datagram_sink collector("/tmp/monitor-log");
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  log::writer << text << "\n";
  EXPECT_EQ(collector.receive(), text.substr(0, 126) + "\n");
  EXPECT_EQ(collector.receive(), text.substr(126, 126) + "\n");
  EXPECT_EQ(collector.receive(), text.substr(252) + "\n");
  // A line of exactly 126 characters leaves no empty piece behind.
  log::writer << text.substr(0, 126) << "\nnext\n";
  EXPECT_EQ(collector.receive(), text.substr(0, 126) + "\n");
  EXPECT_EQ(collector.receive(), "next\n");
}

TEST_F(DebugLog, EmptyLinesAreNeverSentAndFlushSendsNothing) {
  datagram_sink collector("/tmp/monitor-log");
  log::writer << "a\n\n" << std::flush << "b" << std::flush << "c\n";
  EXPECT_EQ(collector.receive(), "a\n");
  EXPECT_EQ(collector.receive(), "bc\n");
}

TEST_F(DebugLog, OnlySourcesInTheMaskWrite) {
  datagram_sink collector("/tmp/monitor-log");
  log::set_mask(0);
  for (unsigned s = 0; s < 32; ++s) line(static_cast<log::sources>(s), "off " + std::to_string(s));
  log::set_mask((1u << log::status) | (1u << log::net));
  EXPECT_FALSE(log::enabled(log::sys));
  EXPECT_FALSE(log::enabled(static_cast<log::sources>(40)));
  for (unsigned s = 0; s < 8; ++s) line(static_cast<log::sources>(s), "on " + std::to_string(s));
  // Nothing written under mask 0 arrived before the lines of the new mask.
  EXPECT_EQ(collector.receive(), "on 2\n");
  EXPECT_EQ(collector.receive(), "on 3\n");
  log::set_mask(1u << log::sys);
  line(log::sys, "SYS: last");
  EXPECT_EQ(collector.receive(), "SYS: last\n");
}

TEST_F(DebugLog, WithoutCollectorWritingNeverBlocksAndRecovers) {
  log::writer << "SYS: first failure\n";  // forgets any socket of earlier lines
  const int before = open_descriptors();
  for (int i = 0; i < 1000; ++i) log::writer << "SYS: nobody listens " << i << "\n";
  EXPECT_EQ(open_descriptors(), before);  // each failure closed its socket

  // The next line after the failures opens a new socket and is delivered.
  datagram_sink collector("/tmp/monitor-log");
  log::writer << "SYS: collector up\n";
  EXPECT_EQ(collector.receive(), "SYS: collector up\n");
}

TEST_F(DebugLog, CollectorThatDoesNotReadNeverBlocksTheWriter) {
  datagram_sink collector("/tmp/monitor-log");
  for (int i = 0; i < 1000; ++i) log::writer << "STATUS: " << i << "\n";
  // What the collector's queue held arrives; the rest was dropped.
  int queued = 0;
  std::optional<std::string> d;
  while ((d = collector.receive(0ms))) {
    EXPECT_EQ(*d, "STATUS: " + std::to_string(queued) + "\n");
    ++queued;
  }
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 1000);
  log::writer << "STATUS: after\n";
  EXPECT_EQ(collector.receive(), "STATUS: after\n");
}

TEST_F(DebugLog, LinesFromManyThreadsStayWhole) {
  datagram_sink collector("/tmp/monitor-log");
  constexpr int threads = 4, lines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < lines; ++i) log::writer << ("T" + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  std::map<int, int> next;  // per thread: the lowest line number still expected
  int received = 0;
  std::thread reader([&] {
    std::optional<std::string> d;
    while ((d = collector.receive(500ms))) {
      int t = -1, i = -1;
      char end = 0;
      ASSERT_EQ(std::sscanf(d->c_str(), "T%d %d%c", &t, &i, &end), 3) << *d;
      EXPECT_EQ(end, '\n');
      EXPECT_EQ(*d, "T" + std::to_string(t) + " " + std::to_string(i) + "\n");
      EXPECT_GE(i, next[t]) << "thread " << t << " out of order";
      next[t] = i + 1;
      ++received;
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_GT(received, 0);
}

}  // namespace
