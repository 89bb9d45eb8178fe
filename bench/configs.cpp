// Saving and reading a full configuration store (5000 records), plain and
// compressed, beside one fsync'd write of the same bytes and, for the
// compressed format, zlib's own compression of its records.
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zlb::configs::agent;
using zlb::configs::element;

constexpr int records = 5000;  // the main store's maximum, control record included

struct full_store {
  zt::platform::testing::temp_root root;
  agent store;
  std::vector<std::unique_ptr<element>> items;
  int round = 0;

  explicit full_store(bool compressed) : store("/etc/config/qnv", 3, records, true, false, compressed) {
    for (int i = 0; i < records - 1; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "bench-element-%04d", i);
      char value[128];
      std::snprintf(value, sizeof value, "a=%d;b=192.168.%d.%d;c=some text %d;d=0", i, i / 250, i % 250, i * 7);
      items.push_back(std::make_unique<element>(store, key, value));
    }
    save();
  }
  bool save() {
    ++round;
    items[static_cast<size_t>(round % (records - 1))]->formatted_set("a=%d", round);
    std::ostringstream log;
    return store.write(log, false, false);
  }
  std::string current_file() { return root(store.file_name(store.current_copy())); }
};

void save(benchmark::State& state) {
  full_store s(state.range(0) != 0);
  for (auto _ : state)
    if (!s.save()) state.SkipWithError("save failed");
  std::ifstream f(s.current_file(), std::ios::binary | std::ios::ate);
  state.counters["file_bytes"] = static_cast<double>(f.tellg());
}

void read(benchmark::State& state) {
  full_store s(state.range(0) != 0);
  for (auto _ : state) {
    std::ostringstream log;
    if (!s.store.read(log, false)) state.SkipWithError("read failed");
  }
}

// The bytes of a saved copy, written once and fsync'd: the floor under a save.
void fsynced_write(benchmark::State& state) {
  std::string bytes;
  {
    full_store s(state.range(0) != 0);
    std::ifstream f(s.current_file(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  zt::platform::testing::temp_root root;
  std::string path = root("/copy");
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write failed");
    if (fd >= 0) ::close(fd);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// zlib's own one-call compression of the records of a compressed copy, at
// the level the format uses: the floor under a compressed save.
void deflate_records(benchmark::State& state) {
  std::string records;
  {
    full_store s(false);
    std::ifstream f(s.current_file(), std::ios::binary);
    records.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<Bytef> packed(compressBound(records.size()));
  for (auto _ : state) {
    uLongf length = packed.size();
    if (compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(records.data()), records.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      state.SkipWithError("deflate failed");
    state.counters["file_bytes"] = static_cast<double>(length + 8);
  }
}

BENCHMARK(save)->ArgName("compressed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read)->ArgName("compressed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fsynced_write)->ArgName("compressed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(deflate_records)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
