// The digital inputs and outputs of units that have them: the thread "gpio "
// polls the GPIO driver, counts each point's closings and its time closed,
// writes the wanted output states, and raises the alarms of enabled points
// when they close, open or both: an SNMP notification and a DNP3 event at
// once, and per poll one SMS text and one e-mail for the points whose alarm
// fired.
//
// The thread reads and writes the points without a lock; the other writers
// (web, SNMP, SMS and DNP3 commands) change single fields, which are atomics,
// and the thread picks the new values up at its next poll. The labels and
// the user texts are guarded by their owners' mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/configs/long-string.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

namespace zt::qnv {

class arena;

namespace gpio {

enum point_types : int { input = 0, output = 1 };

// When an alarm of a point fires.
enum alarm_modes : std::uint32_t { fires_never = 0, fires_on_close = 1, fires_on_open = 2, fires_on_both = 3 };

// One input or output and its settings, kept in "gpio-input-N" or
// "gpio-output-N".
class point {
 public:
  // Inserts the point's element and gives it the label "Input-N" or
  // "Output-N" (index + 1).
  point(zlb::configs::agent& store, point_types type, int index);
  point(const point&) = delete;
  point& operator=(const point&) = delete;

  // Reads the record; a missing key leaves its field as it is.
  void update();
  void finalise();

  std::string label() const;
  void label(const std::string& text);

  const point_types type;
  std::atomic<bool> enabled{false};
  // An input's last sampled state; an output's wanted state.
  std::atomic<bool> closed{false};
  // An output state set over SNMP and not yet committed.
  std::atomic<bool> pending{false};
  // Transitions to closed since the daemon started.
  std::atomic<std::uint32_t> toggles{0};
  // An output's state at start: closed when set.
  std::atomic<bool> default_state{false};
  // Time spent closed, in tenths of a second.
  std::atomic<std::uint32_t> closed_time{0};
  std::atomic<std::uint32_t> snmp_mode{fires_never};
  std::atomic<std::uint32_t> sms_mode{fires_never};
  std::atomic<std::uint32_t> dnp3_mode{fires_never};
  std::atomic<std::uint32_t> email_mode{fires_never};
  zlb::configs::element element;

 private:
  // "l=%s;e=%d;d=%d;t=%d;s=%d;x=%d;y=%d": the label, enabled, the default
  // state and the SNMP, SMS, DNP3 and e-mail alarm modes.
  zlb::configs::field_table fields();

  mutable zlb::os::mutex lock_{false};  // the label
  std::string label_;
};

// The settings shared by all points.
class data {
 public:
  // SMS content: 0 only the header, 1 the points whose SMS alarm fired,
  // 2 every point.
  enum sms_contents : unsigned { header_only = 0, fired_points = 1, all_points = 2 };

  explicit data(zlb::configs::agent& store);
  data(const data&) = delete;
  data& operator=(const data&) = delete;

  void update(bool import);
  void import();
  void finalise();

  std::string sms_user_text() const;
  void sms_user_text(const std::string& text);
  std::string email_user_text() const;
  void email_user_text(const std::string& text);

  std::atomic<unsigned> sms_content{all_points};
  std::atomic<bool> sms_host_name{true};
  std::atomic<bool> sms_user_text_on{false};
  std::atomic<bool> email_user_text_on{false};

 private:
  // "gpio-general" "l=%d;m=%d;n=%d;p=%s" (SMS content, host name, user text
  // on, the user text to the end) and "gpio-general-email" "n=%d;".
  zlb::configs::field_table general_fields();
  zlb::configs::field_table general_email_fields();

  zlb::configs::element general_;
  zlb::configs::element general_email_;
  mutable zlb::os::mutex lock_{false};  // the two texts
  std::string sms_user_text_;
  zlb::configs::long_string email_user_text_;
};

class service {
 public:
  // An SMS text goes out in pieces of at most this many characters.
  static constexpr std::size_t SMS_PIECE = 160;

  // An empty service with the shared settings' elements.
  explicit service(arena& a);
  // Never reached in operation: ends the thread first.
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Creates the points with their elements.
  void init(int inputs, int outputs);
  bool has_gpio() const { return !inputs_.empty() || !outputs_.empty(); }
  int get_count(point_types type) const;
  // The point, or null when the index is negative or not below the count.
  point* get_point(point_types type, int index);

  void update(bool import);
  void import();
  void finalise();
  // Sets the outputs to their default states and starts the thread.
  void start();
  // The thread's body; it ends only with the service.
  void loop();

  void generate_email(unsigned long input_mask, unsigned long output_mask);
  // To the number given (nothing when it is empty), or without one to the
  // SMS distribution list; all lists every point whatever the content
  // setting.
  void generate_sms(const char* to, bool all, unsigned long input_mask, unsigned long output_mask);
  void generate_trap(point& p, int index);
  void generate_dnp3(point& p, int index);

  // The SMS commands "querygpio" (every point's state back to the sender)
  // and "gpioset" ("1=c", "2=o": close or open an output).
  void sms_status_query_callback(std::string& sender, std::string& text);
  void sms_output_set_callback(std::string& sender, std::string& text);

  data& get_data() { return data_; }

 private:
  friend class service_test_access;

  // Steps of the loop; each false when the device failed (and was closed).
  // Opens the device and writes the outputs' wanted states.
  bool open_device();
  // One poll: the inputs read, changes counted and raised, the outputs
  // written when they changed, the SMS and e-mail of the poll sent.
  bool poll();
  // Blocks until the driver's next poll period.
  bool wait_poll();
  void close_device();
  // A wait of the thread; false when the service is going.
  bool pause(unsigned long us);
  // Counts and raises one point's change; its alarm kinds are selected
  // when it is enabled.
  void changed(point& p, int index, bool now_closed, unsigned long& sms_mask, unsigned long& email_mask);
  // The item list of the masks' points: prefix + label + separator + state.
  std::string state_list(unsigned long input_mask, unsigned long output_mask, const char* between,
                         bool words_for_sms);

  arena& arena_;
  data data_;
  std::vector<std::unique_ptr<point>> inputs_;
  std::vector<std::unique_ptr<point>> outputs_;

  // The thread's own state.
  int fd_ = -1;
  std::uint32_t last_output_word_ = 0;
  bool first_poll_ = false;

  zlb::os::thread<service> thread_;
  zlb::os::event::logged_condition wake_;
  std::atomic<bool> stopping_{false};
};

}  // namespace gpio
}  // namespace zt::qnv
