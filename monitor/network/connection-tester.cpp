// The link tester's settings, cycle and time-out rules.
#include "monitor/network/connection-tester.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/interface-data.h"
#include "zlb/configs/tokenise.h"
#include "zlb/os/time.h"

namespace zt::qnv::ConnectionTester {

namespace {
// Longest element key. snprintf cuts anything beyond it, so with a one-digit index the prefix may
// have at most 30 characters, or the index is lost and the keys are no longer distinct.
constexpr int MAX_KEY = 32;
}

// After this, pollers_ and elements_ hold count_ entries each, and count_ does not change again; a
// negative number of pollers is taken as 0. All pollers start disabled.
ConnectionTester::ConnectionTester(arena& a, bool const& log_flag, std::string const& name,
                                   std::string const& prefix, interface::data* monitored, int pollers)
    : arena_(a),
      loop_(a.serial.get_controller().get_core()),
      log_flag_(log_flag),
      name_(name),
      count_(pollers > 0 ? pollers : 0),
      monitored_(monitored) {
  for (int i = 0; i < count_; ++i) {
    // Calls NewPoller directly because a derived class's MakePoller cannot be reached while the
    // base is being constructed.
    pollers_.push_back(NewPoller(PROTOCOL_DISABLED, arena_.factory_config, loop_, ""));
    char key[MAX_KEY + 1];
    std::snprintf(key, sizeof key, "%s-%d", prefix.c_str(), i);
    elements_.push_back(std::make_unique<zlb::configs::element>(arena_.store, key, ""));
  }
}

// The tester owns its pollers through raw pointers and gives each back with the loop it was made
// for. The elements leave the store before the vector destroys them.
ConnectionTester::~ConnectionTester() {
  zlb::os::mutex_guard g(lock_);
  for (int i = 0; i < count_; ++i) {
    arena_.store.erase(*elements_[i]);
    DeletePoller(pollers_[i], loop_);
    pollers_[i] = nullptr;
  }
}

void ConnectionTester::say(const std::string& text) const {
  std::cout << "ConnectionTester " << name_ << text << std::endl;
}

PollerIf* ConnectionTester::MakePoller(Protocol protocol, std::string const& address) {
  return NewPoller(protocol, arena_.factory_config, loop_, address);
}

// Corrects and stores the settings without touching the cycle; the next step applies them. A new
// establishment count starts establishment only at Start or ResetCounters, while a count of 0 ends
// one in progress at the next step.
void ConnectionTester::Configure(Operation operation, unsigned poll, unsigned retry, unsigned retries,
                                 unsigned establishment_interval, unsigned establishment_count) {
  if ((operation == OPERATION_TEST_ON_IDLE || operation == OPERATION_RESET_ON_IDLE) && monitored_ == nullptr)
    say(std::string(": unsupported operating mode ") + OperationString(operation));
  if (poll == 0) {
    say(": poll period connot be 0");
    poll = DEFAULT_POLL_PERIOD;
  } else if (retry > poll) {
    say(": retry period connot be larger than the poll period");
    retry = 0;
  }
  zlb::os::mutex_guard g(lock_);
  establishment_count_ = establishment_count;
  operation_ = operation;
  // A second copy of the mode, which IsConfigured reads without taking the lock.
  operation_value_ = operation;
  poll_period_ = poll;
  retry_period_ = retry;
  // At least 1, because the time-out rules multiply by N and use N - 1 in unsigned arithmetic; 0
  // would give a limit of 0 and wrap the difference round.
  retries_ = retries == 0 ? 1 : retries;
  establishment_interval_ = establishment_interval > MAX_ESTABLISHMENT_INTERVAL ? MAX_ESTABLISHMENT_INTERVAL
                                                                               : establishment_interval;
}

Operation ConnectionTester::GetOperation() const {
  zlb::os::mutex_guard g(lock_);
  return operation_;
}
bool ConnectionTester::PollOutstanding() const {
  zlb::os::mutex_guard g(lock_);
  return awaiting_reply_;
}

bool ConnectionTester::EstablishmentPolling() const {
  zlb::os::mutex_guard g(lock_);
  return establishing_;
}

int ConnectionTester::ActivePoller() const {
  zlb::os::mutex_guard g(lock_);
  return current_;
}
unsigned ConnectionTester::PollPeriod() const {
  zlb::os::mutex_guard g(lock_);
  return poll_period_;
}
unsigned ConnectionTester::RetryPeriod() const {
  zlb::os::mutex_guard g(lock_);
  return retry_period_;
}
unsigned ConnectionTester::Retries() const {
  zlb::os::mutex_guard g(lock_);
  return retries_;
}
unsigned ConnectionTester::EstablishmentInterval() const {
  zlb::os::mutex_guard g(lock_);
  return establishment_interval_;
}

// Needs monitored_ to be set; the callers check it. They hold the tester's lock while the
// interface's lock is taken here, so code holding the interface's lock must not call into the
// tester.
unsigned long long ConnectionTester::ReceivedBytes() {
  monitored_->UpdateCounters();
  zlb::os::mutex_guard g(monitored_->lock);
  return monitored_->rx_bytes.Get();
}

// Does nothing if already running. Both times are set to now, so with a poll period of 60 the
// first regular poll goes out at second 61; the byte snapshot keeps earlier traffic from counting.
void ConnectionTester::Start() {
  zlb::os::mutex_guard g(lock_);
  if (running_) return;
  running_ = true;
  unsigned long now = zlb::os::uptime();
  if (monitored_ != nullptr) {
    rx_snapshot_ = ReceivedBytes();
    last_traffic_ = now;
  }
  cycle_start_ = last_poll_ = now;
  awaiting_reply_ = false;
  timed_out_ = false;
  established_ = false;
  // Replies left from before do not count.
  for (PollerIf* p : pollers_) p->HasNewReply();
  establishing_ = establishment_count_ != 0;
  if (!establishing_) {
    connection_up_ = true;
  } else {
    connection_up_ = false;
    last_poll_ = now;
    // Establishment does not wait for its first interval. The poll goes to the poller in use,
    // which Stop leaves as it was.
    if (count_ > 0) pollers_[current_]->SendData();
  }
}

void ConnectionTester::Stop() {
  zlb::os::mutex_guard g(lock_);
  if (!running_) return;
  running_ = false;
  connection_up_ = false;
  timed_out_ = false;
  established_ = false;
}

// Begins the cycle again like Start, but keeps the present up or down state and the record of
// received traffic. A stopped tester is left alone.
void ConnectionTester::ResetCounters() {
  zlb::os::mutex_guard g(lock_);
  if (!running_) return;
  unsigned long now = zlb::os::uptime();
  cycle_start_ = last_poll_ = now;
  awaiting_reply_ = false;
  timed_out_ = false;
  established_ = false;
  for (PollerIf* p : pollers_) p->HasNewReply();
  establishing_ = establishment_count_ != 0;
  if (establishing_) {
    last_poll_ = now;
    if (count_ > 0) pollers_[current_]->SendData();
  }
}

// One step of the tester: take in replies, judge the time-out, then send a poll if one is due. The
// result is the time-out state, which stays true on later steps until a reply, traffic in an idle
// mode, or a restart clears it.
bool ConnectionTester::PollTimedOut() {
  // Before the lock: the on-demand tests have a lock of their own.
  tests_.PurgeStale();
  zlb::os::mutex_guard g(lock_);
  if (!running_) {
    connection_up_ = false;
    timed_out_ = false;
    return false;
  }
  // Establishment runs even in the disabled mode, so the shortcut has to wait until it is over.
  if (operation_ == OPERATION_DISABLED && !establishing_) {
    connection_up_ = true;
    established_ = true;
    timed_out_ = false;
    return false;
  }
  if (establishing_ && establishment_count_ == 0) establishing_ = false;
  unsigned long now = zlb::os::uptime();
  // The test for no pollers comes first, as the rest indexes the poller in use. It also guarantees
  // that count_ is above 0 at the SendData below.
  if (count_ == 0 || ((awaiting_reply_ || establishing_) && pollers_[current_]->GetProtocol() == PROTOCOL_DISABLED)) {
    // Nothing can answer: the link is taken as up.
    if (count_ > 0 && now - last_poll_ >= CalculatePollPeriod()) {
      FindNextActivePoller();
      last_poll_ = now;
    }
    connection_up_ = true;
    established_ = true;
    timed_out_ = false;
    return false;
  }
  // Replies are taken before the time-out is judged, so one arriving in the very second the limit
  // is reached still saves the link.
  bool seen = HasPollReplyBeenObserved();
  if (seen) {
    cycle_start_ = now;
    establishing_ = false;
    awaiting_reply_ = false;
    connection_up_ = true;
    established_ = true;
  }
  bool was_timed_out = timed_out_;
  timed_out_ = HasPollTimedOut(seen);
  // Only the change into the time-out is reported and counted, not each step spent in it.
  if (timed_out_ && !was_timed_out) {
    say(": polling has timed out");
    stats_.Increment(STAT_POLL_TIMEOUTS);
  }
  bool establishment = EstablishmentPollRequired();
  bool regular = PollRequired(seen);
  if (!establishment && !regular) return timed_out_;
  // The first poll of a cycle stays with the poller in use and sets the start from which the limit
  // runs. Repeats and establishment polls leave that start alone, or the limit would never be
  // reached.
  if (!awaiting_reply_ && !establishing_)
    cycle_start_ = now;  // a new cycle
  else
    FindNextActivePoller();  // a repeat goes to the next poller
  // Establishment polls alone do not mark a reply as outstanding; establishing_ already covers
  // them.
  if (regular) awaiting_reply_ = true;
  last_poll_ = now;
  pollers_[current_]->SendData();
  return timed_out_;
}

// Not a plain getter: it runs a whole step, which may send a poll or record a time-out.
bool ConnectionTester::ConnectionUp() {
  PollTimedOut();
  return connection_up_;
}

bool ConnectionTester::IsConfigured() const { return establishment_count_ != 0 || operation_value_ != 0; }

// 0 is not configured, 1 up, 2 down, as left by the last step; unlike ConnectionUp, no step is
// run.
int ConnectionTester::ConnectionStatus() const {
  if (!IsConfigured()) return 0;
  return connection_up_ ? 1 : 2;
}

bool ConnectionTester::DataOutstanding() const {
  zlb::os::mutex_guard guard(lock_);
  return awaiting_reply_ || establishing_;
}

int ConnectionTester::PollStatus() const {
  if (!IsConfigured()) return 0;
  return timed_out_ ? 2 : 1;
}

int ConnectionTester::EstablishmentPollStatus() const {
  if (!IsConfigured()) return 0;
  return established_ ? 1 : 2;
}

// With a reply outstanding the retry period applies, or the poll period if that is 0. Callers
// already hold lock_, so this relies on the same thread being able to take it again.
unsigned ConnectionTester::CalculatePollPeriod() const {
  zlb::os::mutex_guard g(lock_);
  if (awaiting_reply_) return retry_period_ != 0 ? retry_period_ : poll_period_;
  return poll_period_;
}

// Any change in the byte counter is traffic, even a drop after a reset. The time of the last
// traffic is kept in every mode, but only the idle modes treat traffic as an answer.
bool ConnectionTester::HasPollReplyBeenObserved() {
  bool seen = false;
  // Every poller is asked, so that every pending reply is consumed.
  for (PollerIf* p : pollers_)
    if (p->HasNewReply()) seen = true;
  bool traffic = false;
  if (monitored_ != nullptr) {
    unsigned long long bytes = ReceivedBytes();
    if (bytes != rx_snapshot_) {
      traffic = true;
      rx_snapshot_ = bytes;
      last_traffic_ = zlb::os::uptime();
    }
  }
  bool idle_modes = operation_ == OPERATION_TEST_ON_IDLE || operation_ == OPERATION_RESET_ON_IDLE;
  return seen || (idle_modes && traffic);
}

bool ConnectionTester::HasPollTimedOut(bool seen) {
  if (seen) return false;
  unsigned long now = zlb::os::uptime();
  unsigned long P = poll_period_, R = retry_period_, N = retries_;
  // The longest a cycle may last without an answer: R = 10 and N = 3 give 30 s; R = 0 with P = 60
  // gives 180 s.
  unsigned long limit = R != 0 ? R * N : P * N;
  // Widened before multiplying, so that where unsigned long is the larger type the product does
  // not wrap. This limit applies in every mode, ahead of the mode's own rule.
  if (establishing_ && now - cycle_start_ >= static_cast<unsigned long>(establishment_count_) * establishment_interval_) {
    connection_up_ = false;
    return true;
  }
  switch (operation_) {
    case OPERATION_FIXED_INTERVAL:
      if (awaiting_reply_ && now - cycle_start_ >= limit) {
        connection_up_ = false;
        return true;
      }
      return false;
    case OPERATION_TEST_ON_IDLE: {
      // The idle time by which N polls could have been sent: P = 20, R = 5, N = 2 give 25 s. The
      // cycle must also have lasted its full limit, so a late first poll still gets its repeats.
      unsigned long idle = R != 0 ? P + R * (N - 1) : P + P * (N - 1);
      if (now - last_traffic_ >= idle && awaiting_reply_ && now - cycle_start_ >= limit) {
        connection_up_ = false;
        return true;
      }
      return false;
    }
    case OPERATION_RESET_ON_IDLE:
      // Here the period must be exceeded: with P = 10 the time-out comes at 11 s without traffic.
      if (now - last_traffic_ > P) {
        connection_up_ = false;
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool ConnectionTester::PollRequired(bool seen) {
  unsigned long now = zlb::os::uptime();
  unsigned long period = CalculatePollPeriod();
  switch (operation_) {
    case OPERATION_FIXED_INTERVAL:
      // Strictly more than the period, so polls a step of one second apart come at 61 and 72 for
      // periods of 60 and 10.
      return now - last_poll_ > period;
    case OPERATION_TEST_ON_IDLE:
      if (seen) return false;
      // Traffic puts the poll off, and the second condition keeps polls apart once the link is
      // idle; without it every step would send one.
      return now - last_traffic_ > period && now - last_poll_ > period;
    default:
      return false;
  }
}

bool ConnectionTester::EstablishmentPollRequired() {
  // Reaching the interval is enough here, so an interval of 10 gives polls at exactly 10, 20 and
  // 30.
  return establishing_ && zlb::os::uptime() - last_poll_ >= establishment_interval_;
}

void ConnectionTester::FindNextActivePoller() {
  // Goes once round, starting after the poller in use and ending with it, so a sole enabled poller
  // is chosen again without a message. With no pollers the body never runs and the remainder is
  // never taken by 0.
  for (int step = 1; step <= count_; ++step) {
    int i = (current_ + step) % count_;
    if (pollers_[i]->GetProtocol() == PROTOCOL_DISABLED) continue;
    if (i != current_ && log_flag_) say(": " + pollers_[i]->Identity() + " in use");
    current_ = i;
    return;
  }
  if (log_flag_) say(": no poller configured");
}

// The tester keeps ownership; the pointer is good only until SetPoller or Update replaces this
// poller or the tester is destroyed.
PollerIf* ConnectionTester::GetPoller(int i) {
  if (i < 0 || i >= count_) return nullptr;
  zlb::os::mutex_guard g(lock_);
  return pollers_[i];
}

bool ConnectionTester::SetPoller(int i, Protocol protocol, std::string const& address) {
  if (i < 0 || i >= count_) return false;
  zlb::os::mutex_guard g(lock_);
  // Equal settings keep the poller and with it its counters and any pending reply.
  if (pollers_[i]->GetProtocol() == protocol && pollers_[i]->RemoteAddress() == address) return true;
  // If the poller in use was disabled, the old times say nothing about the new one, and a cycle
  // left from then could time out at once.
  if (pollers_[current_]->GetProtocol() == PROTOCOL_DISABLED) {
    // Polling starts afresh.
    cycle_start_ = last_poll_ = zlb::os::uptime();
  }
  DeletePoller(pollers_[i], loop_);
  pollers_[i] = MakePoller(protocol, address);
  // The poller in use may just have been disabled; the next enabled one takes over.
  if (pollers_[current_]->GetProtocol() == PROTOCOL_DISABLED) FindNextActivePoller();
  return true;
}

// Reads the elements that Finalise writes. Every poller is replaced, even where its element has
// not changed, and a key that is missing leaves the poller disabled or its address empty.
void ConnectionTester::Update() {
  zlb::os::mutex_guard g(lock_);
  for (int i = 0; i < count_; ++i) {
    std::string address;
    unsigned long protocol = PROTOCOL_DISABLED;
    char* value = nullptr;
    char* next = nullptr;
    while (char key = zlb::configs::tokenise_element(*elements_[i], ';', value, next, 0)) {
      if (key == 'a') address = value;
      // Text that is no number reads as 0, which is disabled. The limit applied below keeps a huge
      // number out of range; cut to 32 bits, 4294967297 would otherwise pass as 1, a valid
      // protocol.
      if (key == 'm') protocol = std::strtoul(value, nullptr, 10);
    }
    DeletePoller(pollers_[i], loop_);
    // A number out of range gives a disabled poller (after the assertion).
    pollers_[i] = MakePoller(static_cast<Protocol>(protocol > 0x7FFFFFFFUL ? 0x7FFFFFFF : protocol), address);
  }
  if (count_ > 0 && pollers_[current_]->GetProtocol() == PROTOCOL_DISABLED) FindNextActivePoller();
}

void ConnectionTester::Finalise() {
  zlb::os::mutex_guard g(lock_);
  for (int i = 0; i < count_; ++i)
    elements_[i]->formatted_set("m=%d;a=%s", static_cast<int>(pollers_[i]->GetProtocol()),
                                pollers_[i]->RemoteAddress().c_str());
}

// Only the counters go back to 0; the cycle, the time-out state and the poller in use stay as they
// are.
void ConnectionTester::ClearStats() {
  zlb::os::mutex_guard g(lock_);
  stats_.Clear();
  for (PollerIf* p : pollers_) p->ClearStats();
}

// On-demand tests run beside the cycle: they use the same loop but neither the tester's pollers
// nor its lock. The number returned is what StatusTest and CancelTest expect, and PollTimedOut
// purges stale tests at each step.
int ConnectionTester::StartTest(Protocol protocol, std::string const& address, unsigned timeout) {
  return tests_.Start(protocol, arena_.factory_config, loop_, address, timeout);
}

TestStatus ConnectionTester::StatusTest(int id) { return tests_.Status(id); }

void ConnectionTester::CancelTest(int id) { tests_.Cancel(id); }

}  // namespace zt::qnv::ConnectionTester
