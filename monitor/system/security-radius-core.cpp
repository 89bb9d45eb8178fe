// The RADIUS client: the login queue with its answers, and the thread that
// exchanges one Access-Request at a time with the server.
#include "monitor/system/security-radius-core.h"

#include <cxxabi.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "monitor/system/security-radius-packets.h"
#include "platform/clock.h"
#include "zlb/os/time.h"
#include "zlb/tcpip/error.h"

namespace zt::qnv::security {

namespace {

constexpr const char* PREFIX = "zt::alvr";
constexpr const char* THREAD_NAME = "radius";
constexpr int THREAD_PRIORITY = 105;
constexpr int THREAD_STACK = 4096;
// Every request carries this identifier.
constexpr unsigned char IDENTIFIER = 3;
// Sends of one request, the wait for the answer to each.
constexpr int SENDS = 4;
// The same five seconds appear here in two units: this one bounds the polling on the platform's
// clock, the next is the socket's receive timeout.
constexpr std::chrono::seconds ANSWER_WAIT{5};
constexpr unsigned long ANSWER_WAIT_US = 5000000;
// The wait for an answer polls at most this long at a time, so that the
// client's end is seen within one slice; on a simulated clock, which moves
// by other threads' steps, it looks at the clock this often.
constexpr int WAIT_SLICE_MS = 250;
constexpr int SIMULATED_SLICE_MS = 5;
// The destructor's wait for the thread's end: 10 ms at a time, 10 s at most.
constexpr unsigned long END_POLL_US = 10000;
constexpr unsigned END_POLLS = 1000;

// Overwrites the characters first, because clear() alone only resets the length and leaves them in
// the buffer.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

radius_database::radius_database() { server_ = zlb::tcpip::address(0, DEFAULT_PORT); }

// Setting ending_ under the lock means the loop sees it either before it waits or when the signal
// wakes it.
radius_database::~radius_database() {
  {
    zlb::os::mutex_guard g(mutex_);
    ending_ = true;
    condition_.signal();
  }
  if (!started_) return;
  socket_.close();
  // The thread uses this object's members, so the wake-up and the close are repeated after each
  // wait that reports it still there.
  while (!zlb::os::thread_erased(thread_, END_POLL_US, END_POLLS)) {
    zlb::os::mutex_guard g(mutex_);
    condition_.signal();
    socket_.close();
  }
}

bool radius_database::Enabled() const {
  zlb::os::mutex_guard g(mutex_);
  return enabled_;
}

void radius_database::Enabled(bool on) {
  zlb::os::mutex_guard g(mutex_);
  enabled_ = on;
}

zlb::tcpip::address radius_database::Server() const {
  zlb::os::mutex_guard g(mutex_);
  return server_;
}

// On false the former server stays: for a port above 65535, or a host that gives no address or
// 0.0.0.0.
bool radius_database::Server(const std::string& host, unsigned port) {
  if (port > 65535) return false;
  // Resolved outside the lock: the resolver may take its time.
  zlb::tcpip::address a(host);
  if (!a.is_valid_and_nonzero()) return false;
  a.set_port(static_cast<int>(port));
  zlb::os::mutex_guard g(mutex_);
  server_ = a;
  return true;
}

// Takes the address unchecked, so it can also put back one that Server(host, port) refuses, such
// as the initial 0.0.0.0.
void radius_database::RestoreServer(const zlb::tcpip::address& server) {
  zlb::os::mutex_guard g(mutex_);
  server_ = server;
}

std::string radius_database::SharedSecret() const {
  zlb::os::mutex_guard g(mutex_);
  return secret_;
}

void radius_database::SharedSecret(const std::string& secret) {
  zlb::os::mutex_guard g(mutex_);
  wipe(secret_);
  secret_ = secret;
}

unsigned radius_database::DefaultGroup() const {
  zlb::os::mutex_guard g(mutex_);
  return default_group_;
}

bool radius_database::DefaultGroup(unsigned gid) {
  if (gid != ADMIN_GROUP && gid != GUEST_GROUP) return false;
  zlb::os::mutex_guard g(mutex_);
  default_group_ = gid;
  return true;
}

// A second call does nothing. The new thread's loop first needs mutex_, so it takes no request
// before this returns.
void radius_database::start() {
  zlb::os::mutex_guard g(mutex_);
  if (started_) return;
  started_ = true;
  thread_.insert(THREAD_NAME, *this, &radius_database::processing_loop, THREAD_PRIORITY, THREAD_STACK, 0);
}

bool radius_database::matches(const request& r, const std::string& user, const std::string& password) const {
  return r.user == user && r.password == password;
}

// Never waits for the network: the caller repeats the question while it gets auth_pending. Kept
// answers are searched first, then the request being exchanged, then the queue; only a login found
// in none of them becomes a new request.
zlb::acl::auth_responses radius_database::check_password(std::string& user, std::string& password,
                                                         zlb::acl::context& ctx) {
  zlb::os::mutex_guard g(mutex_);
  if (!enabled_) return zlb::acl::auth_refused;
  const unsigned long now = zlb::os::uptime();
  auto stale = results_.end();
  for (auto it = results_.begin(); it != results_.end(); ++it) {
    request& r = **it;
    // An answer too old is passed over even when it matches. Results are appended as they finish,
    // so the first stale one is the oldest.
    if (now - r.finished > ANSWER_KEPT_S) {
      if (stale == results_.end()) stale = it;
      continue;
    }
    if (!matches(r, user, password)) continue;
    // Refusals are kept like acceptances, so the same wrong password asked again soon sends no new
    // packet.
    if (r.result != zlb::acl::auth_accepted) return zlb::acl::auth_refused;
    ctx.uid = next_uid_++;
    ctx.name = user;
    ctx.groups.clear();
    // The group is chosen when the answer is taken, not when it arrived: Service-Type 6 gives the
    // admin group, 7 the guest group, and another value, such as 1, the default group of that
    // moment.
    unsigned gid = default_group_;
    if (r.service_type == 6) gid = ADMIN_GROUP;
    if (r.service_type == 7) gid = GUEST_GROUP;
    ctx.groups.push_back(gid);
    return zlb::acl::auth_accepted;
  }
  if (current_ && matches(*current_, user, password)) return zlb::acl::auth_pending;
  for (const record& q : queue_)
    if (matches(*q, user, password)) return zlb::acl::auth_pending;

  record r;
  // Reusing a stale record leaves the total unchanged, so the limit is tested only when there is
  // none. Queued, kept and current records all count towards it.
  if (stale != results_.end()) {
    r = std::move(*stale);
    results_.erase(stale);
  } else if (queue_.size() + results_.size() + (current_ ? 1 : 0) >= MAX_RECORDS) {
    return zlb::acl::auth_refused;
  } else {
    r = std::make_unique<request>();
  }
  // A reused record still holds the password of an earlier login.
  wipe(r->password);
  r->user = user;
  r->password = password;
  r->result = zlb::acl::auth_refused;
  r->service_type = -1;
  queue_.push_back(std::move(r));
  condition_.signal();
  return zlb::acl::auth_pending;
}

void radius_database::processing_loop() {
  try {
    for (;;) {
      zlb::tcpip::address server;
      std::string secret;
      request* r;
      {
        zlb::os::mutex_guard g(mutex_);
        while (queue_.empty() && !ending_) condition_.wait(0, &mutex_);
        if (ending_) break;
        current_ = std::move(queue_.front());
        queue_.pop_front();
        r = current_.get();
        // Copies, so that a setting changed during the exchange applies from the next request on.
        server = server_;
        secret = secret_;
      }
      // Runs without the lock, so logins are still answered during an exchange of up to 20 s (four
      // sends of 5 s). Meanwhile check_password reads only the user and password of current_,
      // which exchange leaves unchanged.
      exchange(*r, server, secret);
      wipe(secret);
      zlb::os::mutex_guard g(mutex_);
      r->finished = zlb::os::uptime();
      // Moved under the same lock that dates it, so a login finds the request in current_ or in
      // results_, never in neither.
      results_.push_back(std::move(current_));
    }
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds through here; swallowing it would abort the process.
    throw;
  } catch (...) {
    std::cout << PREFIX << "::radius_db: UHE" << std::endl;
  }
  std::cout << PREFIX << "::radius_db: finished" << std::endl;
}

// True when a read is worth trying, false when the time is up or the client is ending.
bool radius_database::answer_by(std::chrono::nanoseconds until) {
  zt::platform::clock& clk = zt::platform::current_clock();
  for (;;) {
    {
      zlb::os::mutex_guard g(mutex_);
      if (ending_) return false;
    }
    // Rounded up: with 0.4 ms left, rounding down would make poll return at once and spin. The
    // clamp below also keeps out negative values, which poll takes as no time limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clk.monotonic()).count();
    const int slice = clk.simulated() ? SIMULATED_SLICE_MS
                                      : static_cast<int>(std::clamp<long long>(left, 0, WAIT_SLICE_MS));
    pollfd p{socket_.get_fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, slice);
    // Readable, or an error (a refusal by the server's host) that the read reports.
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
    if (clk.monotonic() >= until) return false;
  }
}

// The result starts as refused, so each early return below leaves a refusal.
void radius_database::exchange(request& r, const zlb::tcpip::address& server, const std::string& secret) {
  r.result = zlb::acl::auth_refused;
  r.service_type = -1;
  radius::AccessRequestPacket packet(IDENTIFIER, secret);
  unsigned char out[radius::PACKET_BUFFER];
  unsigned short length = 0;
  // Packed once, before the loop, so every resend carries the same bytes.
  if (!packet.SetUsername(r.user) || !packet.SetPassword(r.password) ||
      !packet.Pack(out, radius::PACKET_BUFFER, length))
    return;

  unsigned char in[radius::PACKET_BUFFER];
  int got = -1;
  try {
    socket_.open(zlb::tcpip::ipv4, zlb::tcpip::datagram);
    socket_.set_recv_timeout(ANSWER_WAIT_US);
    // Connected: datagrams from anyone but the server never arrive.
    socket_.connect_peer(server);
    for (int send = 0; send < SENDS; ++send) {
      {
        zlb::os::mutex_guard g(mutex_);
        if (ending_) break;
      }
      const auto until = zt::platform::current_clock().monotonic() + ANSWER_WAIT;
      if (socket_.write(out, length) != length) throw zlb::tcpip::error("socket::write");
      // Also reached when the client is ending; the check at the top of the loop then stops the
      // sends.
      if (!answer_by(until)) continue;
      got = socket_.read(in, sizeof in);
      // The first datagram read ends the sends, even if it fails validation below.
      if (got >= 0) break;
      if (errno != EAGAIN) throw zlb::tcpip::error("socket::read");
    }
  } catch (const zlb::tcpip::error& e) {
    std::cout << "TCPIP Error: " << e << std::endl;
    socket_.close();
    return;
  }
  socket_.close();
  if (got < 1) return;

  radius::AccessAcceptPacket reply(IDENTIFIER, secret);
  // Must come before Unpack: a reply's authenticator is computed over that of its request.
  reply.SetRequestAuthenticator(packet.Authenticator());
  unsigned short consumed = 0;
  if (!reply.Unpack(in, static_cast<unsigned short>(got), consumed)) return;
  r.result = zlb::acl::auth_accepted;
  r.service_type = static_cast<int>(reply.ServiceType());
}

}  // namespace zt::qnv::security
