// The simple network time client: the polling thread's search, set and
// sleep, one exchange with a server, the clock's setting and the one-shot
// query.
#include "zlb/sntp/service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "platform/clock.h"
#include "platform/system-clock.h"
#include "zlb/os/time.h"

namespace zlb::sntp {

namespace {

constexpr const char* THREAD_NAME = "ntpd ";
constexpr int THREAD_PRIORITY = 150;
constexpr int THREAD_STACK = 4096;

// Attempts of one poll, the receive time-out of each, and the wait after a
// server name that gives no address.
constexpr int POLL_ATTEMPTS = 3;
constexpr unsigned long POLL_TIMEOUT_US = 20000000;
constexpr unsigned long BAD_ADDRESS_WAIT_S = 15;
// The search's first back-off, and the wait after a failed setting.
constexpr unsigned long FIRST_BACKOFF_S = 30;
constexpr unsigned long SET_RETRY_S = 30;
// No single wait is longer.
constexpr unsigned long LONGEST_WAIT_S = 1000;
// The one-shot query's receive time-out.
constexpr unsigned long NTPDATE_TIMEOUT_US = 5000000;
// stop's checks for the parked thread, each wait cut short when it parks.
constexpr int STOP_CHECKS = 25;
constexpr unsigned long STOP_CHECK_US = 250000;
// shutdown's wait for the thread's end: 10 ms at a time, 10 s at most.
constexpr unsigned long END_POLL_US = 10000;
constexpr unsigned END_POLLS = 1000;

}  // namespace

service::service() {
  thread_.insert(THREAD_NAME, *this, &service::ntpd_thread, THREAD_PRIORITY, THREAD_STACK, 0);
}

service::~service() { shutdown(); }

void service::shutdown() {
  {
    zlb::os::mutex_guard g(mutex_);
    if (ending_) return;
    ending_ = true;
    running_ = false;
    ++generation_;
    condition_.signal();
  }
  socket_.close();
  while (!zlb::os::thread_erased(thread_, END_POLL_US, END_POLLS)) {
    // A signal given while the thread was between two waits is lost: give
    // it again.
    zlb::os::mutex_guard g(mutex_);
    condition_.signal();
  }
}

bool service::add_ntp_server(const char* server) {
  zlb::os::mutex_guard g(mutex_);
  if (server == nullptr || server_count_ >= MAX_SERVERS) return false;
  servers_[server_count_++] = server;
  return true;
}

bool service::add_ntp_server(zlb::tcpip::address& server) {
  if (!server.is_valid_and_nonzero()) return false;
  return add_ntp_server(server.get_address_str().c_str());
}

void service::clear_ntp_servers() {
  zlb::os::mutex_guard g(mutex_);
  for (auto& s : servers_) s.clear();
  server_count_ = 0;
}

void service::set_timezone(int minutes) { zone_offset_.store(static_cast<long>(minutes) * 60); }

bool service::start(int interval_s, bool, bool strict, bool lenient) {
  zlb::os::mutex_guard g(mutex_);
  if (running_ || ending_) return true;
  // An interval of 0 would have the search poll without pause.
  interval_ = interval_s < 1 ? 1 : static_cast<unsigned long>(interval_s);
  strict_ = strict;
  lenient_ = lenient;
  running_ = true;
  ++generation_;
  condition_.signal();
  return true;
}

bool service::stop() {
  {
    zlb::os::mutex_guard g(mutex_);
    if (!running_) return false;
    running_ = false;
    ++generation_;
    condition_.signal();
  }
  // A pending exchange ends within one slice of the socket's waits.
  socket_.close();
  for (int i = 0; i < STOP_CHECKS; ++i) {
    {
      zlb::os::mutex_guard g(mutex_);
      if (idle_) return true;
      condition_.signal();
    }
    // Cut short when the thread parks.
    parked_.wait(STOP_CHECK_US, nullptr);
  }
  std::cout << "zlb::sntp::service: stop failed." << std::endl;
  return false;
}

bool service::running() const {
  zlb::os::mutex_guard g(mutex_);
  return running_;
}

void service::wait_status(unsigned long& seconds, unsigned long& begun) const {
  zlb::os::mutex_guard g(mutex_);
  seconds = wait_seconds_;
  begun = waits_begun_;
}

bool service::valid_ntp_packet(ntp_packet_small* reply, bool lenient) {
  return reply != nullptr && valid_reply(*reply, lenient);
}

timestamp service::current_timestamp() {
  timeval now{};
  if (zt::platform::get_time_of_day(now) != 0)
    std::cout << "sntp:set_timestamp: gettimeofday: " << std::strerror(errno) << std::endl;
  return to_timestamp(now.tv_sec, now.tv_usec, zone_offset_.load());
}

bool service::set_local_clock(timestamp* t) {
  const long long local = to_local_seconds(*t, zone_offset_.load());
  timeval value{static_cast<time_t>(local), 0};
  // A clock the system will not set is left as it is.
  (void)zt::platform::set_time_of_day(value);
  set_external_clock(static_cast<long>(local));
  return true;
}

bool service::process_ntp_packet(ntp_packet_small* reply, const timestamp* arrival) {
  const timestamp t4 = arrival != nullptr ? *arrival : current_timestamp();
  timestamp corrected;
  if (!corrected_time(*reply, t4, corrected)) return false;
  return set_local_clock(&corrected);
}

void service::set_external_clock(long) {}

bool service::poll_server(const char* server, bool set_clock) {
  bool strict, lenient;
  unsigned long generation;
  {
    zlb::os::mutex_guard g(mutex_);
    strict = strict_;
    lenient = lenient_;
    generation = generation_;
  }
  for (int attempt = 0; attempt < POLL_ATTEMPTS && active(generation); ++attempt) {
    socket_.close();
    zlb::tcpip::address to(server);
    if (!to.is_valid_and_nonzero()) {
      if (!pause(BAD_ADDRESS_WAIT_S, generation)) return false;
      continue;
    }
    to.set_port(NTP_PORT);
    try {
      socket_.open(zlb::tcpip::ipv4, zlb::tcpip::datagram);
      socket_.set_recv_timeout(POLL_TIMEOUT_US);
      if (!active(generation)) {
        socket_.close();
        return false;
      }
      // Connected: a reply from any other address or port never arrives.
      socket_.connect_peer(to);
      timestamp sent;
      if (!send_request(socket_, sent)) {
        socket_.close();
        return false;
      }
      unsigned char data[PACKET_SIZE];
      int got = socket_.read(data, PACKET_SIZE);
      const int error = errno;
      const timestamp arrival = current_timestamp();
      if (got < 0) {
        if (error == EAGAIN) continue;  // no answer within the time-out
        socket_.close();
        return false;
      }
      socket_.close();
      ntp_packet_small reply;
      // A reply to another request (its originate time is not what was just
      // sent) is no answer to this one.
      if (!decode(data, got, reply) || !valid_ntp_packet(&reply, lenient) || reply.originate != sent)
        continue;
      if (!set_clock) return true;
      if (process_ntp_packet(&reply, &arrival)) return true;
      if (strict) return false;
      return set_local_clock(&reply.transmit);
    } catch (const zlb::tcpip::error&) {
      socket_.close();
      return false;
    }
  }
  socket_.close();
  return false;
}

bool service::ntpdate() {
  std::string server;
  {
    zlb::os::mutex_guard g(mutex_);
    if (server_count_ > 0) server = servers_[0];
  }
  zlb::tcpip::socket query("ndate");
  try {
    query.open(zlb::tcpip::ipv4, zlb::tcpip::datagram);
    query.set_recv_timeout(NTPDATE_TIMEOUT_US);
    if (server.empty()) return false;
    zlb::tcpip::address to(server);
    if (!to.is_valid_and_nonzero()) return false;
    to.set_port(NTP_PORT);
    query.connect_peer(to);
    timestamp sent;
    if (!send_request(query, sent)) return false;
    unsigned char data[PACKET_SIZE];
    int got = query.read(data, PACKET_SIZE);
    ntp_packet_small reply;
    if (got < 0 || !decode(data, got, reply) || !valid_ntp_packet(&reply, false) || reply.originate != sent)
      return false;
    return set_local_clock(&reply.transmit);
  } catch (const zlb::tcpip::error&) {
    return false;
  }
}

bool service::send_request(zlb::tcpip::socket& to, timestamp& sent) {
  // Every field zero but the first octet and the transmit time, which the
  // reply must carry back as its originate time.
  ntp_packet_small request;
  request.li_vn_mode = CLIENT_REQUEST;
  request.transmit = sent = current_timestamp();
  unsigned char data[PACKET_SIZE];
  encode(request, data);
  return to.write(data, PACKET_SIZE) == PACKET_SIZE;
}

bool service::active(unsigned long generation) const {
  zlb::os::mutex_guard g(mutex_);
  return running_ && !ending_ && generation_ == generation;
}

bool service::pause(unsigned long seconds, unsigned long generation) {
  auto& clock = zt::platform::current_clock();
  zlb::os::mutex_guard g(mutex_);
  const auto deadline = clock.monotonic() + std::chrono::seconds(seconds);
  for (;;) {
    if (!(running_ && !ending_ && generation_ == generation)) return false;
    const auto left = deadline - clock.monotonic();
    if (left <= std::chrono::nanoseconds(0)) return true;
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(LONGEST_WAIT_S));
    const auto step_s = std::chrono::ceil<std::chrono::seconds>(step).count();
    wait_seconds_ = static_cast<unsigned long>(step_s);
    ++waits_begun_;
    condition_.wait(static_cast<unsigned long>(std::chrono::ceil<std::chrono::microseconds>(step).count()), &mutex_);
    wait_seconds_ = 0;
  }
}

std::string service::next_server(int& index) const {
  zlb::os::mutex_guard g(mutex_);
  if (server_count_ == 0) return {};
  index = (index + 1) % server_count_;
  return servers_[index];
}

void service::ntpd_thread() {
  for (;;) {
    unsigned long generation;
    {
      zlb::os::mutex_guard g(mutex_);
      idle_ = true;
      parked_.signal();
      while (!running_ && !ending_) condition_.wait(0, &mutex_);
      if (ending_) return;
      idle_ = false;
      generation = generation_;
    }
    poll_loop(generation);
  }
}

void service::poll_loop(unsigned long generation) {
  enum { search, set, sleep } state = search;
  int index = -1;
  std::string server;
  unsigned long backoff = 0;
  while (active(generation)) {
    switch (state) {
      case search:
        server = next_server(index);
        if (!server.empty() && poll_server(server.c_str(), false)) {
          state = set;
          backoff = 0;
          break;
        }
        {
          unsigned long interval;
          {
            zlb::os::mutex_guard g(mutex_);
            interval = interval_;
          }
          backoff = backoff == 0 ? FIRST_BACKOFF_S : std::min(backoff * 2, interval);
        }
        if (backoff != 0) pause(backoff, generation);
        break;
      case set:
        if (!server.empty() && poll_server(server.c_str(), true)) {
          state = sleep;
        } else {
          state = search;
          pause(SET_RETRY_S, generation);
        }
        break;
      case sleep: {
        unsigned long interval;
        {
          zlb::os::mutex_guard g(mutex_);
          interval = interval_;
        }
        bool on = true;
        for (unsigned long k = 0; on && k < interval / LONGEST_WAIT_S; ++k) on = pause(LONGEST_WAIT_S, generation);
        if (on) pause(interval % LONGEST_WAIT_S, generation);
        state = set;
        break;
      }
    }
  }
}

}  // namespace zlb::sntp
