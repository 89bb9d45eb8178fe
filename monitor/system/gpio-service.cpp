// The digital inputs and outputs: points and their settings, the polling
// thread and the alarm texts.
#include "monitor/system/gpio-service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/datastore.h"
#include "monitor/service.h"
#include "platform/gpio-device.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::gpio {

namespace {

// One background thread owns the device handle and the last written output word. It opens the
// device, writes the wanted outputs, lets them settle, then alternates between polling and waiting
// for the driver until a step fails, after which it closes and retries. Other callers steer an
// output by storing its closed flag, which the next poll compares with the last written word. The
// points must exist and their settings be read before start, because start copies the default
// states and the thread walks the point lists without a lock.
constexpr const char* THREAD_NAME = "gpio ";
constexpr int THREAD_PRIORITY = 80;
constexpr int THREAD_STACK = 8192;
constexpr int THREAD_NICE = -2;

// A device that cannot be opened or fails is retried after this long; the
// first poll after an open waits for the outputs to settle.
constexpr unsigned long RETRY_US = 10000000;
constexpr unsigned long SETTLE_US = 1000000;
// Tenths of a second closed per poll: the driver polls every 0.2 s.
constexpr std::uint32_t CLOSED_TENTHS_PER_POLL = 2;

// A stored mode above 3 matches neither branch, so such a point raises no alarm.
bool fires(std::uint32_t mode, bool closing) {
  return closing ? (mode == fires_on_close || mode == fires_on_both) : (mode == fires_on_open || mode == fires_on_both);
}

std::string default_label(point_types type, int index) {
  return (type == input ? "Input-" : "Output-") + std::to_string(index + 1);
}

// The key keeps the zero-based index while the default label counts from one: the first input is
// stored as "gpio-input-0" and shown as "Input-1".
std::string element_key(point_types type, int index) {
  return (type == input ? "gpio-input-" : "gpio-output-") + std::to_string(index);
}

}  // namespace

// --- point

point::point(zlb::configs::agent& store, point_types t, int index) : type(t), label_(default_label(t, index)) {
  element.insert(store, element_key(t, index).c_str(), "");
}

// Returns a copy made under the lock, so the caller can use the text while another thread replaces
// the label.
std::string point::label() const {
  zlb::os::mutex_guard g(lock_);
  return label_;
}

void point::label(const std::string& text) {
  zlb::os::mutex_guard g(lock_);
  label_ = text;
}

// The label goes through its accessors, so reading or writing the record takes the lock just for
// that field. The lambdas hold this, so the table must not outlive the point.
zlb::configs::field_table point::fields() {
  using namespace zlb::configs;
  return {other(
              'l', [this](const char* v) { label(v); }, [this] { return label(); }),
          flag('e', enabled),
          flag('d', default_state),
          unsigned_number('t', snmp_mode),
          unsigned_number('s', sms_mode),
          unsigned_number('x', dnp3_mode),
          unsigned_number('y', email_mode)};
}

void point::update() { zlb::configs::read_fields(element, fields()); }

void point::finalise() { zlb::configs::write_fields(element, fields()); }

// --- data

data::data(zlb::configs::agent& store) : email_user_text_(store, "gpio-general-email-") {
  general_.insert(store, "gpio-general", "");
  general_email_.insert(store, "gpio-general-email", "");
}

std::string data::sms_user_text() const {
  zlb::os::mutex_guard g(lock_);
  return sms_user_text_;
}

void data::sms_user_text(const std::string& text) {
  zlb::os::mutex_guard g(lock_);
  sms_user_text_ = text;
}

std::string data::email_user_text() const {
  zlb::os::mutex_guard g(lock_);
  return email_user_text_.get_data();
}

void data::email_user_text(const std::string& text) {
  zlb::os::mutex_guard g(lock_);
  email_user_text_.set_data(text.c_str());
}

// The user text stays last because it runs to the end of the record; a field placed after it would
// be read as part of the text.
zlb::configs::field_table data::general_fields() {
  using namespace zlb::configs;
  return {unsigned_number('l', sms_content), flag('m', sms_host_name), flag('n', sms_user_text_on),
          other(
              'p', [this](const char* v) { sms_user_text(v); }, [this] { return sms_user_text(); })};
}

zlb::configs::field_table data::general_email_fields() { return {zlb::configs::flag('n', email_user_text_on)}; }

// The lock is taken after the records are read because the 'p' field's setter takes the same
// mutex; locking earlier would lock it twice in one thread. The import flag concerns just the long
// e-mail text.
void data::update(bool import) {
  zlb::configs::read_fields(general_, general_fields(), 'p');
  zlb::configs::read_fields(general_email_, general_email_fields());
  zlb::os::mutex_guard g(lock_);
  email_user_text_.update(import);
}

void data::import() {
  zlb::os::mutex_guard g(lock_);
  email_user_text_.import();
}

// As in update, the lock comes last: writing the general record calls the SMS text's getter, which
// locks for itself.
void data::finalise() {
  zlb::configs::write_fields(general_, general_fields());
  // This record has always ended in a separator.
  general_email_.formatted_set("%s;", zlb::configs::fields_text(general_email_fields()).c_str());
  zlb::os::mutex_guard g(lock_);
  email_user_text_.finalise();
}

// --- service

service::service(arena& a) : arena_(a), data_(a.store) {}

// The flag is set before the signal so that a thread woken in pause finds it set. The device is
// closed after the thread is dealt with, since fd_ has no lock.
service::~service() {
  stopping_.store(true);
  wake_.signal();
  zlb::os::thread_erased(thread_, 200000, 100);
  close_device();
}

// Points are appended, so a second call would add duplicates with the same keys. Call it before
// start, as the thread iterates over these vectors unguarded.
void service::init(int inputs, int outputs) {
  for (int i = 0; i < inputs; ++i) inputs_.push_back(std::make_unique<point>(arena_.store, input, i));
  for (int j = 0; j < outputs; ++j) outputs_.push_back(std::make_unique<point>(arena_.store, output, j));
  // The SMS commands "querygpio" (match kind 0, "GPIO status") and "gpioset"
  // (match kind 2, "GPIO set", flag on) are registered with the cellular
  // manager's SMS service here once the unit has one.
}

int service::get_count(point_types type) const {
  return static_cast<int>(type == input ? inputs_.size() : outputs_.size());
}

// The sign is tested before the cast, which would turn a negative index into a huge one. The
// pointer refers to a separately allocated point, so it stays valid when the vector grows.
point* service::get_point(point_types type, int index) {
  auto& points = type == input ? inputs_ : outputs_;
  if (index < 0 || static_cast<std::size_t>(index) >= points.size()) return nullptr;
  return points[static_cast<std::size_t>(index)].get();
}

void service::update(bool import) {
  for (auto& p : inputs_) p->update();
  for (auto& p : outputs_) p->update();
  data_.update(import);
}

void service::import() { data_.import(); }

void service::finalise() {
  for (auto& p : inputs_) p->finalise();
  for (auto& p : outputs_) p->finalise();
  data_.finalise();
}

void service::start() {
  if (!has_gpio()) return;
  // An output's closed flag is its wanted state, so this copy decides what open_device writes
  // first. Later changes to default_state do not move a running output.
  for (auto& p : outputs_) p->closed.store(p->default_state.load());
  first_poll_ = true;
  thread_.insert(THREAD_NAME, *this, &service::loop, THREAD_PRIORITY, THREAD_STACK, 0);
}

// Returns false both when stopping was already set and when it was set during the wait; a timeout
// and a plain wake-up both return true.
bool service::pause(unsigned long us) {
  if (stopping_.load()) return false;
  wake_.wait(us, nullptr);
  return !stopping_.load();
}

void service::loop() {
  // Ahead of ordinary work; without the right to raise itself it runs as
  // it is.
  if (::nice(THREAD_NICE) == -1) {
  }
  while (!stopping_.load()) {
    if (!open_device()) {
      if (!pause(RETRY_US)) return;
      continue;
    }
    if (!pause(SETTLE_US)) return;
    // A false result means that the step failed and has closed the device; the code below then
    // waits and opens it afresh. The early returns leave an open device to the destructor.
    while (poll() && wait_poll()) {
      if (stopping_.load()) return;
    }
    close_device();
    if (!pause(RETRY_US)) return;
  }
}

bool service::open_device() {
  fd_ = zt::platform::gpio_device_open();
  if (fd_ < 0) return false;
  std::uint32_t word = 0;
  // Bit j stands for output j, so the first and third outputs closed give 1 + 4 = 5. The limit of
  // 32 keeps the shift inside the word.
  for (std::size_t j = 0; j < outputs_.size() && j < 32; ++j)
    if (outputs_[j]->closed.load()) word |= 1U << j;
  zt::platform::gpio_request_buffer record = {};
  zt::platform::set_gpio_word(record, zt::platform::GPIO_OUTPUTS_WORD, word);
  if (zt::platform::gpio_device_request(fd_, zt::platform::GPIO_WRITE_OUTPUTS_REQUEST, record) != 0) {
    close_device();
    return false;
  }
  // Recorded after the write succeeded, so poll compares against what the driver accepted.
  last_output_word_ = word;
  return true;
}

// After a failed step loop calls this a second time, then with fd_ already -1.
void service::close_device() {
  zt::platform::gpio_device_close(fd_);
  fd_ = -1;
}

bool service::wait_poll() {
  if (zt::platform::gpio_device_wait(fd_) == 1) return true;
  close_device();
  return false;
}

void service::changed(point& p, int index, bool now_closed, unsigned long& sms_mask, unsigned long& email_mask) {
  if (now_closed) p.toggles.fetch_add(1);
  const bool enabled = p.enabled.load();
  // An output's flag is left alone here: it holds the request, and storing the sampled value could
  // overwrite a newer one from another thread.
  if (p.type == input) p.closed.store(now_closed);
  // Disabled points still have their closings counted and their input state updated; just the
  // alarms are skipped.
  if (!enabled) return;
  // The limiter is asked last, and so only for a change whose mode calls for a trap.
  if (fires(p.snmp_mode.load(), now_closed) && arena_.owner.get_datastore().snmp_limiter.can_event())
    generate_trap(p, index);
  if (fires(p.dnp3_mode.load(), now_closed)) generate_dnp3(p, index);
  if (fires(p.sms_mode.load(), now_closed)) sms_mask |= 1UL << index;
  if (fires(p.email_mode.load(), now_closed)) email_mask |= 1UL << index;
}

bool service::poll() {
  zt::platform::gpio_request_buffer record = {};
  if (zt::platform::gpio_device_request(fd_, zt::platform::GPIO_READ_INPUTS_REQUEST, record) != 0) {
    close_device();
    return false;
  }
  const std::uint32_t inputs = zt::platform::gpio_word(record, zt::platform::GPIO_INPUTS_WORD);
  // The first successful read reports every polled point as changed, so a point that is open at
  // start can raise its open alarm. The flag is cleared after the read, so a failed read does not
  // use it up, and reopening the device does not set it again.
  const bool first = first_poll_;
  first_poll_ = false;
  unsigned long in_sms = 0, in_email = 0, out_sms = 0, out_email = 0;

  for (std::size_t i = 0; i < inputs_.size() && i < 32; ++i) {
    point& p = *inputs_[i];
    const bool b = ((inputs >> i) & 1U) != 0;
    if (b != p.closed.load() || first) changed(p, static_cast<int>(i), b, in_sms, in_email);
    if (p.closed.load()) p.closed_time.fetch_add(CLOSED_TENTHS_PER_POLL);
  }

  std::uint32_t word = 0;
  for (std::size_t j = 0; j < outputs_.size() && j < 32; ++j) {
    point& p = *outputs_[j];
    // Read once, so that the change test, the time count and the written bit agree even if another
    // thread stores a new state meanwhile.
    const bool wanted = p.closed.load();
    const bool written = ((last_output_word_ >> j) & 1U) != 0;
    if (wanted != written || first) changed(p, static_cast<int>(j), wanted, out_sms, out_email);
    if (wanted) {
      p.closed_time.fetch_add(CLOSED_TENTHS_PER_POLL);
      word |= 1U << j;
    }
  }
  // With a last word of 5, closing the second output gives 7 and causes a write; an equal word
  // causes none.
  if (word != last_output_word_) {
    zt::platform::set_gpio_word(record, zt::platform::GPIO_OUTPUTS_WORD, word);
    if (zt::platform::gpio_device_request(fd_, zt::platform::GPIO_WRITE_OUTPUTS_REQUEST, record) != 0) {
      close_device();
      return false;
    }
    last_output_word_ = word;
  }

  // Sent after both loops and the output write, so one text covers all points that fired in this
  // poll.
  if (in_sms != 0 || out_sms != 0) generate_sms(nullptr, false, in_sms, out_sms);
  if (in_email != 0 || out_email != 0) generate_email(in_email, out_email);
  return true;
}

std::string service::state_list(unsigned long input_mask, unsigned long output_mask, const char* between,
                                bool words_for_sms) {
  std::string out;
  auto add = [&](const std::vector<std::unique_ptr<point>>& points, unsigned long mask) {
    // The bound is the mask's width in bits, since a wider shift is undefined; points past it are
    // left out even with a full mask.
    for (std::size_t i = 0; i < points.size() && i < 8 * sizeof mask; ++i) {
      if (((mask >> i) & 1UL) == 0) continue;
      const point& p = *points[i];
      // The test looks at the shared result, so inputs and outputs join into one list, such as
      // "Input-1=closed, Output-1=open".
      if (!out.empty()) out += ", ";
      out += p.label() + between;
      if (words_for_sms)
        out += !p.enabled.load() ? "disabled" : p.closed.load() ? "closed" : "open";
      else
        out += p.closed.load() ? "Closed" : "Open";
    }
  };
  add(inputs_, input_mask);
  add(outputs_, output_mask);
  return out;
}

void service::generate_email(unsigned long input_mask, unsigned long output_mask) {
  email::Email message;
  // The subject names the points that fired, while the body lists every enabled point with its
  // present state.
  message.Subject(arena_.owner.get_datastore().get_hostname() + " - GPIO - " +
                  state_list(input_mask, output_mask, ": ", false));
  std::string body;
  arena_.email.GenerateBasicHostStatus(body);
  if (data_.email_user_text_on.load()) body += "\nUser message:\n" + data_.email_user_text() + "\n";
  body += "\n";
  for (const auto* points : {&inputs_, &outputs_})
    for (const auto& p : *points)
      if (p->enabled.load()) body += p->label() + ": " + (p->closed.load() ? "Closed" : "Open") + "\n";
  message.Body(body);
  arena_.email.SendEmailToDistributionList(message);
}

void service::generate_sms(const char* to, bool all, unsigned long input_mask, unsigned long output_mask) {
  alarm_sms_sender* sms = arena_.owner.links.sms_alarm.load();
  // A null number means the distribution list, but an empty one means that there is nobody to
  // answer.
  if (sms == nullptr || (to != nullptr && *to == '\0')) return;
  std::string text;
  if (data_.sms_host_name.load()) text = arena_.owner.get_datastore().get_hostname();
  if (data_.sms_user_text_on.load()) {
    if (!text.empty()) text += ": ";
    text += data_.sms_user_text();
  }
  const unsigned content = data_.sms_content.load();
  if (all || content != data::header_only) {
    if (!text.empty()) text += ": ";
    // Full masks replace the caller's, so both lists are walked whole, disabled points included.
    if (all || content == data::all_points) input_mask = output_mask = ~0UL;
    text += state_list(input_mask, output_mask, "=", true);
  }
  // A text of 350 characters goes out as pieces of 160, 160 and 30; an empty text sends nothing.
  for (std::size_t at = 0; at < text.size(); at += SMS_PIECE) {
    const std::string piece = text.substr(at, SMS_PIECE);
    if (to != nullptr)
      sms->SendSMSRateLimited(to, piece.c_str());
    else
      sms->SendSMSRateLimited(piece.c_str());
  }
}

void service::generate_trap(point& p, int index) {
  // The link is loaded once into a local, so the null test and the call use the same pointer.
  if (auto* agent = arena_.owner.links.gpio_trap.load()) agent->generate_trap(p, index);
}

void service::generate_dnp3(point& p, int index) {
  if (auto* endpoint = arena_.owner.links.gpio_dnp3.load()) endpoint->gpio_event(p, index);
}

void service::sms_status_query_callback(std::string& sender, std::string& text) {
  (void)text;
  // The zero masks do not matter, because asking for all points replaces them.
  generate_sms(sender.c_str(), true, 0, 0);
}

void service::sms_output_set_callback(std::string& sender, std::string& text) {
  (void)sender;
  for (std::size_t j = 0; j < outputs_.size(); ++j) {
    const std::string key = std::to_string(j + 1) + "=";
    const std::size_t at = text.find(key);
    if (at == std::string::npos || at + key.size() >= text.size()) continue;
    const char c = text[at + key.size()];
    // Other letters leave the output as it is. The thread writes the new state and raises its
    // alarms at its next poll.
    if (c == 'o') outputs_[j]->closed.store(false);
    if (c == 'c') outputs_[j]->closed.store(true);
  }
}

}  // namespace zt::qnv::gpio
