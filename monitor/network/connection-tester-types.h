// The link tester's enumerations with their texts and checks, and the
// counters of a tester and of each of its pollers.
#pragma once

#include <string>

#include "zlb/log/statistics.h"

namespace zt::qnv::ConnectionTester {

enum Operation : int { OPERATION_DISABLED = 0, OPERATION_FIXED_INTERVAL = 1, OPERATION_TEST_ON_IDLE = 2,
                       OPERATION_RESET_ON_IDLE = 3 };
enum Protocol : int { PROTOCOL_DISABLED = 0, PROTOCOL_ICMP = 1, PROTOCOL_TCP = 2 };
enum TestStatus : int { TEST_FAILED = 0, TEST_SUCCESS = 1, TEST_IN_PROGRESS = 2 };
enum ConnectionStatisticType : int { STAT_POLL_TIMEOUTS = 0 };
enum PollerStatisticType : int { STAT_POLLS_SENT = 0, STAT_REPLIES_RECEIVED = 1, STAT_ERRORS = 2 };

// 0 to 3 (negative numbers are refused).
bool ValidateOperation(int value);
// 0 to 2.
bool ValidateProtocol(int value);
// The same checks; on success the value is stored.
bool ConvertOperation(int value, Operation& out);
bool ConvertProtocol(int value, Protocol& out);

// "Disabled", "Test Fixed Interval", "Test on idle", "Reset on idle", else "INVALID".
const char* OperationString(Operation operation);
// "Failed", "Success", "In progress", else "Unknown".
const char* TestStatusStr(TestStatus status);

// A tester's count of poll time-outs.
class ConnectionStatistics {
 public:
  // Type 0 only; any other is an assertion failure and counts nothing.
  void Increment(ConnectionStatisticType type);
  void Clear();
  std::string ReportStr(ConnectionStatisticType type, bool html) const;
  unsigned long Value(ConnectionStatisticType type) const;

 private:
  Statistics::Counter timeouts_;
};

// A poller's polls sent, replies received and errors.
class PollerStatistics {
 public:
  void Increment(PollerStatisticType type);
  void Clear();
  std::string ReportStr(PollerStatisticType type, bool html) const;
  // 0 for a type out of range.
  unsigned long Value(PollerStatisticType type) const;

 private:
  static constexpr int COUNTERS = 3;
  Statistics::Counter counters_[COUNTERS];
};

}  // namespace zt::qnv::ConnectionTester
