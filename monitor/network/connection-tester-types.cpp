// Texts, checks and counters of the link tester.
#include "monitor/network/connection-tester-types.h"

#include "zlb/log/report.h"

namespace zt::qnv::ConnectionTester {

namespace {
constexpr const char* UNKNOWN_STATS_TYPE = "Unknown stats type";
}

// The cast turns a negative number into a very large one (-1 becomes the largest unsigned value),
// so one comparison checks both ends of the range.
bool ValidateOperation(int value) { return static_cast<unsigned>(value) <= OPERATION_RESET_ON_IDLE; }

bool ValidateProtocol(int value) { return static_cast<unsigned>(value) <= PROTOCOL_TCP; }

// On failure the output is left untouched, so a caller's earlier value survives.
bool ConvertOperation(int value, Operation& out) {
  if (!ValidateOperation(value)) return false;
  out = static_cast<Operation>(value);
  return true;
}

bool ConvertProtocol(int value, Protocol& out) {
  if (!ValidateProtocol(value)) return false;
  out = static_cast<Protocol>(value);
  return true;
}

// There is no default case; a number cast from outside the enumeration leaves the switch and gets
// the fallback text.
const char* OperationString(Operation operation) {
  switch (operation) {
    case OPERATION_DISABLED:
      return "Disabled";
    case OPERATION_FIXED_INTERVAL:
      return "Test Fixed Interval";
    case OPERATION_TEST_ON_IDLE:
      return "Test on idle";
    case OPERATION_RESET_ON_IDLE:
      return "Reset on idle";
  }
  return "INVALID";
}

const char* TestStatusStr(TestStatus status) {
  switch (status) {
    case TEST_FAILED:
      return "Failed";
    case TEST_SUCCESS:
      return "Success";
    case TEST_IN_PROGRESS:
      return "In progress";
  }
  return "Unknown";
}

void ConnectionStatistics::Increment(ConnectionStatisticType type) {
  // The assertion reports and hands back its condition, so execution goes on and the function has
  // to return by itself.
  if (!ZT_ASSERT(type == STAT_POLL_TIMEOUTS)) return;
  timeouts_.value++;
}

void ConnectionStatistics::Clear() { timeouts_.value = 0; }

std::string ConnectionStatistics::ReportStr(ConnectionStatisticType type, bool html) const {
  if (!ZT_ASSERT(type == STAT_POLL_TIMEOUTS)) return UNKNOWN_STATS_TYPE;
  return timeouts_.ReportStr(html);
}

// Unlike Increment and ReportStr, a wrong type is answered with 0 and no assertion.
unsigned long ConnectionStatistics::Value(ConnectionStatisticType type) const {
  return type == STAT_POLL_TIMEOUTS ? timeouts_.value.load() : 0;
}

void PollerStatistics::Increment(PollerStatisticType type) {
  // Checked before indexing; the unsigned comparison also refuses negative types, which would
  // reach in front of the array.
  if (!ZT_ASSERT(static_cast<unsigned>(type) < COUNTERS)) return;
  counters_[type].value++;
}

void PollerStatistics::Clear() {
  // The counters are zeroed one by one, so a concurrent reader may see some cleared and others not
  // yet.
  for (auto& c : counters_) c.value = 0;
}

std::string PollerStatistics::ReportStr(PollerStatisticType type, bool html) const {
  if (!ZT_ASSERT(static_cast<unsigned>(type) < COUNTERS)) return UNKNOWN_STATS_TYPE;
  return counters_[type].ReportStr(html);
}

unsigned long PollerStatistics::Value(PollerStatisticType type) const {
  return static_cast<unsigned>(type) < COUNTERS ? counters_[type].value.load() : 0;
}

}  // namespace zt::qnv::ConnectionTester
