// The chat script against scripted devices: what it hands out to write for
// each run of answers and silences.
#include "monitor/cellular/chat-script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zt::qnv::ChatScript;

// The status port's script: "AT", "ATE1", "AT", each answered by "OK".
char const* const driver_expected[] = {"", "OK", "OK", "OK", nullptr};
char const* const driver_replies[] = {"AT\r", "ATE1\r", "AT\r", nullptr};

ChatScript driver_script() { return ChatScript(driver_expected, driver_replies, "+++", "OK", 3); }

// Drives a script until it completes: every write is recorded, and each
// wait is answered by the next entry of the device's answers ("" stands for
// a wait that runs out; past the end the device is silent).
std::vector<std::string> run(ChatScript& s, std::vector<std::string> const& answers) {
  std::vector<std::string> writes;
  size_t next = 0;
  for (int turns = 0; turns < 100 && !s.complete; ++turns) {
    if (s.HasReply()) {
      char const* r = s.NextReply();
      writes.push_back(r ? r : "<null>");
      continue;
    }
    if (!s.IsWaitingForMessage()) {
      ADD_FAILURE() << "neither a reply nor a wait";
      break;
    }
    std::string a = next < answers.size() ? answers[next++] : "";
    if (a.empty())
      s.ProcessMessageTimeout();
    else
      s.ProcessInput(a);
  }
  return writes;
}

struct run_case {
  char const* what;
  std::vector<std::string> answers;
  std::vector<std::string> writes;
};

class DriverScript : public testing::TestWithParam<run_case> {};

TEST_P(DriverScript, WritesForTheDevicesAnswers) {
  ChatScript s = driver_script();
  EXPECT_EQ(run(s, GetParam().answers), GetParam().writes);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.NextReply(), nullptr);
  EXPECT_FALSE(s.HasReply());
  EXPECT_FALSE(s.IsWaitingForMessage());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DriverScript,
    testing::Values(
        run_case{"answers everything", {"OK", "OK", "OK"}, {"AT\r", "ATE1\r", "AT\r"}},
        // The answer may come among other characters ("AT" echoed first).
        run_case{"answers among other text", {"xxOKyy", "ATE1 OK", "OK"}, {"AT\r", "ATE1\r", "AT\r"}},
        run_case{"never answers",
                 {},
                 {"AT\r", "+++", "AT\r", "AT\r", "ATE1\r", "ATE1\r", "ATE1\r", "AT\r", "AT\r", "AT\r"}},
        // Woken by the recovery reply: the first step is sent again.
        run_case{"answers the recovery", {"", "OK", "OK", "OK", "OK"}, {"AT\r", "+++", "AT\r", "ATE1\r", "AT\r"}},
        // Recovery is used once; later silences only retry their step.
        run_case{"silent in the second step",
                 {"OK", "", "", "OK", "OK"},
                 {"AT\r", "ATE1\r", "+++", "ATE1\r", "AT\r"}},
        run_case{"silent after the recovery",
                 {"", "OK", "", "", "", "OK", "OK"},
                 {"AT\r", "+++", "AT\r", "AT\r", "AT\r", "ATE1\r", "AT\r"}},
        // A line without the expected text is not an answer.
        run_case{"answers with other text",
                 {"ERROR", "", "OK", "OK", "OK", "OK"},
                 {"AT\r", "+++", "AT\r", "ATE1\r", "AT\r"}}),
    [](auto const& info) {
      std::string n = info.param.what;
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(ChatScript, ResetStartsAgainWithRecoveryAvailable) {
  ChatScript s = driver_script();
  run(s, {"", "OK", "OK", "OK", "OK"});
  ASSERT_TRUE(s.complete);
  s.Reset();
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.step_index(), 0);
  EXPECT_EQ(s.recovery_state(), 0);
  EXPECT_EQ(run(s, {""}).at(1), "+++");
}

TEST(ChatScript, WithoutRecoveryOneTryPerStep) {
  char const* const expected[] = {"", "OK", "OK", nullptr};
  char const* const replies[] = {"A", "B", nullptr};
  ChatScript s(expected, replies);
  EXPECT_EQ(run(s, {}), (std::vector<std::string>{"A", "B"}));
}

TEST(ChatScript, FirstExpectedTextAwaitedBeforeAnyReply) {
  char const* const expected[] = {"READY", "OK", nullptr};
  char const* const replies[] = {"GO", nullptr};
  ChatScript s(expected, replies);
  EXPECT_FALSE(s.HasReply());
  EXPECT_EQ(s.NextReply(), nullptr);
  EXPECT_TRUE(s.IsWaitingForMessage());
  EXPECT_FALSE(s.ProcessInput("NOPE"));
  EXPECT_TRUE(s.ProcessInput("READY"));
  EXPECT_STREQ(s.NextReply(), "GO");
  EXPECT_TRUE(s.ProcessInput("OK"));
  EXPECT_TRUE(s.complete);
}

TEST(ChatScript, EmptyReplyWaitsForTheNextTextWithoutSending) {
  char const* const expected[] = {"", "ONE", "TWO", "OK", nullptr};
  char const* const replies[] = {"A", "", "B", nullptr};
  ChatScript s(expected, replies);
  EXPECT_STREQ(s.NextReply(), "A");
  EXPECT_TRUE(s.ProcessInput("ONE"));
  EXPECT_FALSE(s.HasReply());
  EXPECT_TRUE(s.IsWaitingForMessage());
  EXPECT_EQ(s.step_index(), 2);
  EXPECT_TRUE(s.ProcessInput("TWO"));
  EXPECT_STREQ(s.NextReply(), "B");
  EXPECT_TRUE(s.ProcessInput("OK"));
  EXPECT_TRUE(s.complete);
}

TEST(ChatScript, WaitCallsRefusedWhenNotWaiting) {
  ChatScript s = driver_script();
  // A reply is due, nothing is awaited.
  EXPECT_FALSE(s.ProcessInput("OK"));
  testing::internal::CaptureStdout();
  s.ProcessMessageTimeout();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ASSERT FAILED"), std::string::npos);
  EXPECT_TRUE(s.complete);
}

TEST(ChatScript, RecoveryReplyWithoutAnswerIsReported) {
  testing::internal::CaptureStdout();
  ChatScript s(driver_expected, driver_replies, "+++", nullptr, 3);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ASSERT FAILED"), std::string::npos);
}

}  // namespace
