// The values an outstation publishes: one abstract point per kind that the
// application derives from, the events points raise, and one decoded output
// command. Points encode themselves into responses by group and variation.
#pragma once

#include <atomic>
#include <cstdint>

#include "zlb/dnp3/bytes.h"

namespace zlb::dnp3 {

class outstation;
struct event;

enum point_types { binary_input = 0, analog_input = 1, binary_output = 2, analog_output = 3, counter = 4 };
inline constexpr int POINT_TYPE_COUNT = 5;

enum group_classes { static_group = 0, event_group = 1, frozen_static_group = 2, frozen_event_group = 3 };

class dnp_point {
 public:
  dnp_point(outstation& owner, point_types type);
  virtual ~dnp_point() = default;
  dnp_point(dnp_point const&) = delete;
  dnp_point& operator=(dnp_point const&) = delete;

  // -1 when the kind has no such group, or the group is not the kind's.
  virtual int get_default_group(group_classes which) = 0;
  virtual int get_default_var(int group) = 0;
  virtual void freeze(bool clear) { (void)clear; }
  virtual void setup_event(event& e) = 0;
  // 1 when the object was written, 0 when the group or variation is not
  // this point's (nothing is then written).
  virtual int encode(Bytes& out, int group, int variation, int bit_index);
  virtual int encode(Bytes& out, int group, int variation, event& e);

  // Raises an event with the value now, unless the class is 0.
  void new_event();
  void set_unsolicit_enabled(bool on) { unsolicited_.store(on); }
  void assign_class(int event_class) { class_.store(event_class); }

  outstation& get_outstation() const { return owner_; }
  point_types get_type() const { return type_; }
  int get_class() const { return class_.load(); }
  bool get_unsolicit_enabled() const { return unsolicited_.load(); }
  int get_index() const { return index_; }

 private:
  outstation& owner_;
  point_types type_;
  // Changed by the protocol thread, read by whichever thread raises events.
  std::atomic<int> class_{1};
  std::atomic<bool> unsolicited_{false};
  int index_;
};

// A copy of a point's value and flags when it changed.
struct event {
  event() = default;
  // Stamped now in the outstation's time base.
  event(outstation& owner, dnp_point& point, int event_class);

  // The 4-byte value of the non-binary kinds.
  std::int32_t int_value() const;
  void set_int_value(std::int32_t v);

  dnp_point* point = nullptr;
  std::uint8_t flags = 0;
  std::uint8_t value[7] = {};
  std::uint64_t time_stamp = 0;
  int event_class = 0;
  bool reported = false;
  // Given by the channel that keeps the event: names it in the fragment
  // that reports it.
  std::uint64_t serial = 0;
};

// The value, flags and encodings every kind shares.
class point_base : public dnp_point {
 public:
  point_base(outstation& owner, point_types type) : dnp_point(owner, type) {}
  // The application's value now.
  virtual int get() = 0;
  void setup_event(event& e) override;

  int last_value = 0;
  std::uint8_t flags = 1;  // on-line

 protected:
  // Flags with the state bit of the value.
  static std::uint8_t state_flags(std::uint8_t flags, int value);
};

class binary_input_point_base : public point_base {
 public:
  explicit binary_input_point_base(outstation& owner) : point_base(owner, binary_input) {}
  int get_default_group(group_classes which) override;
  int get_default_var(int group) override;
  using dnp_point::encode;
  int encode(Bytes& out, int group, int variation, int bit_index) override;
  int encode(Bytes& out, int group, int variation, event& e) override;
};

class analog_input_point_base : public point_base {
 public:
  explicit analog_input_point_base(outstation& owner) : point_base(owner, analog_input) {}
  int get_default_group(group_classes which) override;
  int get_default_var(int group) override;
  void freeze(bool clear) override;
  using dnp_point::encode;
  int encode(Bytes& out, int group, int variation, int bit_index) override;
  int encode(Bytes& out, int group, int variation, event& e) override;

  int frozen_value = 0;
};

class binary_output_point_base : public point_base {
 public:
  explicit binary_output_point_base(outstation& owner) : point_base(owner, binary_output) {}
  int get_default_group(group_classes which) override;
  int get_default_var(int group) override;
  using dnp_point::encode;
  int encode(Bytes& out, int group, int variation, int bit_index) override;
  int encode(Bytes& out, int group, int variation, event& e) override;
};

class analog_output_point_base : public point_base {
 public:
  explicit analog_output_point_base(outstation& owner) : point_base(owner, analog_output) {}
  int get_default_group(group_classes which) override;
  int get_default_var(int group) override;
  using dnp_point::encode;
  int encode(Bytes& out, int group, int variation, int bit_index) override;
  int encode(Bytes& out, int group, int variation, event& e) override;
};

class counter_point_base : public point_base {
 public:
  counter_point_base(outstation& owner, bool freezable) : point_base(owner, counter), freezable(freezable) {}
  int get_default_group(group_classes which) override;
  int get_default_var(int group) override;
  void freeze(bool clear) override;
  using dnp_point::encode;
  int encode(Bytes& out, int group, int variation, int bit_index) override;
  int encode(Bytes& out, int group, int variation, event& e) override;
  // Zeroes the application's counter where it may be cleared.
  virtual void clear() {}

  int frozen_value = 0;
  bool freezable;
};

// A counter over one of the application's variables (a plain one or an
// atomic that another thread writes).
template <class T>
class counter_point : public counter_point_base {
 public:
  counter_point(outstation& owner, T& variable, bool freezable, bool clearable)
      : counter_point_base(owner, freezable), variable_(variable), clearable_(clearable) {}
  int get() override { return static_cast<int>(variable_); }
  void clear() override {
    if (clearable_) variable_ = {};
  }

 private:
  T& variable_;
  bool clearable_;
};

// Points over one of the application's values, read live; the value is an
// atomic because its owner writes it from another thread.
template <class T>
class binary_input_point : public binary_input_point_base {
 public:
  binary_input_point(outstation& owner, std::atomic<T>& variable) : binary_input_point_base(owner), variable_(variable) {}
  int get() override { return variable_.load() ? 1 : 0; }

 private:
  std::atomic<T>& variable_;
};

template <class T>
class analog_input_point : public analog_input_point_base {
 public:
  analog_input_point(outstation& owner, std::atomic<T>& variable) : analog_input_point_base(owner), variable_(variable) {}
  int get() override { return static_cast<int>(variable_.load()); }

 private:
  std::atomic<T>& variable_;
};

template <class T>
class binary_output_point : public binary_output_point_base {
 public:
  binary_output_point(outstation& owner, std::atomic<T>& variable) : binary_output_point_base(owner), variable_(variable) {}
  int get() override { return variable_.load() ? 1 : 0; }

 private:
  std::atomic<T>& variable_;
};

// One control relay output block.
struct crob_parameters {
  int operation = 0;   // control code AND 0x0F
  int trip_close = 0;  // control code bits 7-6
  int count = 0;
  std::uint32_t on_time = 0;
  std::uint32_t off_time = 0;

  // Removes the 11-byte object; throws the codec's code when it is cut short.
  void decode(Bytes& in);
};

}  // namespace zlb::dnp3
