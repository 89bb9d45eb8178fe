// The debug channel's mask and stream.
#include "zlb/log/debug-log.h"

#include "zlb/log/nvlogger.h"

#include <atomic>
#include <cstdint>

namespace zt::qnv::log {

namespace {

std::atomic<std::uint32_t> mask{1u << sys};

// Never destroyed: threads may still write while the program exits.
nvlogger& channel() {
  static nvlogger* const instance = new nvlogger();
  return *instance;
}

// Built before main runs.
[[maybe_unused]] nvlogger& built_early = channel();

}  // namespace

thread_local std::ostream writer(&channel());

void init() {}

std::streambuf* redirect_this_thread(std::streambuf* buffer) {
  return writer.rdbuf(buffer != nullptr ? buffer : &channel());
}

void set_mask(unsigned long m) { mask.store(static_cast<std::uint32_t>(m), std::memory_order_relaxed); }

bool enabled(sources s) {
  return s < 32 && (mask.load(std::memory_order_relaxed) >> s & 1u) != 0;
}

}  // namespace zt::qnv::log
