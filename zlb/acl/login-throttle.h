// Slowing password guessing down across connections. Failed logins are
// counted per peer (its address, or the login service where there is none,
// as on the console) and per user name. Once a peer has failed three times,
// each further attempt from it starts no sooner than 3 s after the one
// before, then 6 s, 9 s and so on up to 60 s, however many connections it
// spreads them over: attempts under way count as failures until they are
// known. An attempt for a name that failed three times starts no sooner
// than as long after the name's last failure, so guessers on many addresses
// are slowed too, yet a login waits 60 s at most and no name is ever locked
// out. The wait comes before the answer is known. A success clears the
// peer's count and the name's.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace zlb::acl {

class login_throttle {
 public:
  static constexpr unsigned FREE_FAILURES = 3;
  static constexpr std::chrono::seconds STEP{3};
  static constexpr std::chrono::seconds LONGEST{60};
  // Peers and names remembered; beyond that the one idle longest goes.
  static constexpr std::size_t MAX_ENTRIES = 512;

  // The earliest time (monotonic clock) at which the attempt may be
  // checked. The attempt is then counted as under way, and finish must
  // follow, unless may_wait is false and that time is still to come: then
  // nothing changes and the caller asks again later.
  std::chrono::nanoseconds admit(std::string const& peer, std::string const& user, std::chrono::nanoseconds now,
                                 bool may_wait);
  // The outcome of an admitted attempt; an answer still pending
  // counts neither way. True when this failure starts the peer's slowing.
  bool finish(std::string const& peer, std::string const& user, bool accepted, bool pending,
              std::chrono::nanoseconds now);
  // Forgets every count.
  void clear();

  // How long after the attempt before it one waits once there were that
  // many failures: nothing for the first three, then 3 s more each, at most 60 s.
  static std::chrono::nanoseconds step(unsigned failures);

 private:
  struct entry {
    unsigned failures = 0;
    unsigned under_way = 0;
    std::chrono::nanoseconds last_start{};
    std::chrono::nanoseconds last_failure{};
    std::chrono::nanoseconds touched{};
  };
  using table = std::map<std::string, entry>;
  static entry* find(table& t, std::string const& key, std::chrono::nanoseconds now, bool create);
  static void forget_if_clear(table& t, std::string const& key);

  std::mutex lock_;
  table peers_;
  table users_;
};

// The one throttle of every login of the program.
login_throttle& logins();

}  // namespace zlb::acl
