// The RADIUS client against servers of the test's own on loopback, on a
// simulated clock for the answers' window: one exchange per login asked
// about again and again, fresh uids, groups from the Service-Type, refusals,
// retries to a silent server and the limit of records.
#include "monitor/system/security-radius-core.h"

#include "monitor/system/radius-test-support.h"
#include "platform/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace sec = zt::qnv::security;
namespace rad = zt::qnv::security::radius;
using rad::testing::attr;
using rad::testing::octets;
using zlb::acl::auth_accepted;
using zlb::acl::auth_pending;
using zlb::acl::auth_refused;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string SECRET = "testing123";

// What the server makes of one request: its user, password and Request
// Authenticator, and whether its Message-Authenticator verified.
struct request_seen {
  std::string user, password;
  octets authenticator;
  bool verified = false;
  octets bytes;
  // The unit's clock when it arrived.
  std::chrono::nanoseconds at{};
};

// A RADIUS server on 127.0.0.1 with a port of the system's choosing; each
// request is answered with what the handler returns (nothing: silence).
class fake_radius {
 public:
  using handler = std::function<std::optional<octets>(const request_seen&)>;

  explicit fake_radius(handler h, std::string secret = SECRET) : handler_(std::move(h)), secret_(std::move(secret)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_radius() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  std::vector<request_seen> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      request_seen r;
      r.at = zt::platform::current_clock().monotonic();
      r.bytes.assign(buf, buf + n);
      r.authenticator.assign(buf + 4, buf + 20);
      r.verified = rad::testing::request_authenticator_verifies(buf, static_cast<std::size_t>(n), secret_);
      for (const auto& a : rad::testing::attributes_of(buf, static_cast<std::size_t>(n))) {
        if (a.type == rad::USER_NAME) r.user.assign(a.value.begin(), a.value.end());
        if (a.type == rad::USER_PASSWORD) {
          r.password = rad::testing::unhide(a.value, secret_, r.authenticator);
          r.password.erase(r.password.find_last_not_of('\0') + 1);
        }
      }
      std::optional<octets> answer;
      {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(r);
      }
      answer = handler_(r);
      if (answer) ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  handler handler_;
  std::string secret_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<request_seen> seen_;
  std::thread thread_;
};

// The server of the accounts of these tests: each user's password and
// Service-Type (0: none); anything else is rejected.
std::optional<octets> accounts(const request_seen& r) {
  static const std::map<std::string, std::pair<std::string, int>> users = {
      {"admin6", {"pw6", 6}}, {"guest7", {"pw7", 7}}, {"login1", {"pw1", 1}}, {"plain", {"pw", 0}}};
  auto it = users.find(r.user);
  if (!r.verified) return std::nullopt;  // as a server that requires the Message-Authenticator
  if (it == users.end() || it->second.first != r.password)
    return rad::testing::make_reply(r.authenticator, {}, rad::testing::signed_by(SECRET).with_code(3));
  std::vector<octets> attrs;
  if (it->second.second != 0)
    attrs.push_back(attr(rad::SERVICE_TYPE, {0, 0, 0, static_cast<unsigned char>(it->second.second)}));
  return rad::testing::make_reply(r.authenticator, attrs, rad::testing::signed_by(SECRET));
}

class RadiusClient : public ::testing::Test {
 protected:
  void SetUp() override { zt::platform::use_clock(&clock_); }
  void TearDown() override {
    db_.reset();
    zt::platform::use_clock(nullptr);
  }

  sec::radius_database& client(unsigned short port) {
    db_ = std::make_unique<sec::radius_database>();
    EXPECT_TRUE(db_->Server("127.0.0.1", port));
    db_->SharedSecret(SECRET);
    db_->Enabled(true);
    db_->start();
    return *db_;
  }

  // Asks as a waiting login does until the answer is no longer pending.
  zlb::acl::auth_responses ask(const std::string& user, const std::string& password, zlb::acl::context& ctx,
                               std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string u = user, p = password;
      zlb::acl::context c;
      auto answer = db_->check_password(u, p, c);
      if (answer != auth_pending || std::chrono::steady_clock::now() > deadline) {
        ctx = c;
        return answer;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  zlb::acl::auth_responses once(const std::string& user, const std::string& password) {
    std::string u = user, p = password;
    zlb::acl::context c;
    return db_->check_password(u, p, c);
  }

  zt::platform::simulated_clock clock_{true};
  std::unique_ptr<sec::radius_database> db_;
};

}  // namespace

TEST_F(RadiusClient, DisabledItRefusesAtOnceWithoutAPacket) {
  fake_radius server(accounts);
  auto& db = client(server.port());
  db.Enabled(false);
  EXPECT_EQ(once("admin6", "pw6"), auth_refused);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RadiusClient, AnAnswerServesTheLoginsOfTheNextSecondsEachWithAFreshUid) {
  // The server answers only once the test lets it, so that the second
  // asking finds the request still out.
  std::atomic<bool> answer{false};
  fake_radius server([&](const request_seen& r) {
    while (!answer) std::this_thread::sleep_for(1ms);
    return accounts(r);
  });
  client(server.port());
  EXPECT_EQ(once("admin6", "pw6"), auth_pending);
  EXPECT_EQ(once("admin6", "pw6"), auth_pending);
  answer = true;
  zlb::acl::context ctx;
  ASSERT_EQ(ask("admin6", "pw6", ctx), auth_accepted);
  EXPECT_EQ(ctx.uid, 300u);
  EXPECT_EQ(ctx.name, "admin6");
  EXPECT_EQ(ctx.groups, std::list<unsigned>{201});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].verified);
  EXPECT_EQ(server.requests()[0].password, "pw6");

  clock_.advance(5s);
  ASSERT_EQ(ask("admin6", "pw6", ctx), auth_accepted);
  EXPECT_EQ(ctx.uid, 301u);
  EXPECT_EQ(server.requests().size(), 1u);
  // Another password is another question.
  EXPECT_EQ(ask("admin6", "wrong", ctx), auth_refused);
  EXPECT_EQ(server.requests().size(), 2u);

  clock_.advance(7s);  // 12 s after the first answer
  EXPECT_EQ(once("admin6", "pw6"), auth_pending);
  ASSERT_EQ(ask("admin6", "pw6", ctx), auth_accepted);
  EXPECT_EQ(ctx.uid, 302u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(RadiusClient, TheServiceTypeChoosesTheGroup) {
  fake_radius server(accounts);
  auto& db = client(server.port());
  ASSERT_TRUE(db.DefaultGroup(201));
  struct group_case {
    const char* user;
    const char* password;
    unsigned gid;
  } cases[] = {{"admin6", "pw6", 201}, {"guest7", "pw7", 200}, {"login1", "pw1", 201}, {"plain", "pw", 201}};
  for (const auto& k : cases) {
    zlb::acl::context ctx;
    ASSERT_EQ(ask(k.user, k.password, ctx), auth_accepted) << k.user;
    EXPECT_EQ(ctx.groups, std::list<unsigned>{k.gid}) << k.user;
  }
  ASSERT_TRUE(db.DefaultGroup(200));
  zlb::acl::context ctx;
  // The answer still in its window: the group in force when it is taken.
  ASSERT_EQ(ask("login1", "pw1", ctx), auth_accepted);
  EXPECT_EQ(ctx.groups, std::list<unsigned>{200});
}

TEST_F(RadiusClient, RejectionsAndForgedAnswersRefuse) {
  {
    fake_radius server(accounts);
    client(server.port());
    zlb::acl::context ctx;
    EXPECT_EQ(ask("admin6", "not it", ctx), auth_refused);
    EXPECT_EQ(ctx.uid, zlb::acl::NO_ID);
    EXPECT_EQ(ask("nobody", "pw", ctx), auth_refused);
  }
  // A server that signs its answers with another secret.
  fake_radius server([](const request_seen& r) {
    return std::optional<octets>(rad::testing::make_reply(r.authenticator, {attr(rad::SERVICE_TYPE, {0, 0, 0, 6})},
                                                          rad::testing::signed_by("another secret")));
  });
  client(server.port());
  zlb::acl::context ctx;
  CaptureStdout();
  EXPECT_EQ(ask("admin6", "pw6", ctx), auth_refused);
  EXPECT_EQ(GetCapturedStdout(), "Radius: Response packet failed validation\n");
}

TEST_F(RadiusClient, ASilentServerIsAskedFourTimesFiveSecondsApartThenTheLoginIsRefused) {
  fake_radius server([](const request_seen&) { return std::nullopt; });
  client(server.port());
  // Each send waits five seconds of the unit's clock: the clock moves only
  // once the server has the request, and a send before the five seconds
  // are up would come with the time of the one before.
  EXPECT_EQ(once("admin6", "pw6"), auth_pending);
  for (std::size_t sent = 1; sent <= 4; ++sent) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (server.requests().size() < sent && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.requests().size(), sent);
    EXPECT_EQ(once("admin6", "pw6"), auth_pending) << sent;
    clock_.advance(4999ms);
    clock_.advance(1ms);
  }
  zlb::acl::context ctx;
  EXPECT_EQ(ask("admin6", "pw6", ctx, 60s), auth_refused);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].bytes, seen[0].bytes);
    EXPECT_GE(seen[i].at - seen[i - 1].at, 5s) << i;
  }
}

TEST_F(RadiusClient, AtMostTenRecordsAndPasswordsThatCannotBeSent) {
  fake_radius silent([](const request_seen&) { return std::nullopt; });
  client(silent.port());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(once("user" + std::to_string(i), "pw"), auth_pending) << i;
  EXPECT_EQ(once("user10", "pw"), auth_refused);
  // The ones already asked about are still pending.
  EXPECT_EQ(once("user3", "pw"), auth_pending);
}

TEST_F(RadiusClient, APasswordTooLongToHideIsRefusedWithoutAPacket) {
  fake_radius server(accounts);
  client(server.port());
  zlb::acl::context ctx;
  CaptureStdout();
  EXPECT_EQ(ask("admin6", std::string(240, 'p'), ctx), auth_refused);
  EXPECT_EQ(GetCapturedStdout(), "Warning: Radius value is limited to 253 characters\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST(RadiusSettings, OnlyTheTwoLoginGroupsAndResolvableServers) {
  sec::radius_database db;
  EXPECT_FALSE(db.Enabled());
  EXPECT_EQ(db.Server().get_addr_port_str(), "0.0.0.0:1812");
  EXPECT_EQ(db.DefaultGroup(), 200u);
  for (unsigned refused : {0u, 1u, 202u, 300u}) {
    EXPECT_FALSE(db.DefaultGroup(refused)) << refused;
    EXPECT_EQ(db.DefaultGroup(), 200u);
  }
  EXPECT_TRUE(db.DefaultGroup(201));
  EXPECT_EQ(db.DefaultGroup(), 201u);
  EXPECT_TRUE(db.Server("127.0.0.1", 1645));
  EXPECT_FALSE(db.Server("127.0.0.1", 70000));
  EXPECT_FALSE(db.Server("", 1812));
  EXPECT_EQ(db.Server().get_addr_port_str(), "127.0.0.1:1645");
}
