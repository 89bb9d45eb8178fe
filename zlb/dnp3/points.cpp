// Points by kind: default groups and variations, static and event
// encodings, freezing, events and the output-command block.
#include "zlb/dnp3/points.h"

#include <cstring>

#include "zlb/dnp3/outstation.h"

namespace zlb::dnp3 {

namespace {

// Turns point values into DNP3 object bytes, whether live, frozen or recorded in events, and reads
// one output command block. Static encoders call get() for a fresh value and keep it in
// last_value, while frozen groups send what freeze() stored earlier. new_event() copies value and
// flags into an event under the outstation's lock, and the event encoders later write from that
// copy, not from the point. Group and variation choose the layout; an encoder returns 0 and
// appends nothing for a pair it does not handle.
void append_time(Bytes& out, std::uint64_t ms) { appendUINT48(out, ms); }

// IEEE 754 single precision, little-endian as every field.
void append_float(Bytes& out, int value) {
  // A float holds 24 significant bits, so large integers are rounded: 16777217 goes out as
  // 16777216.
  const float f = static_cast<float>(value);
  std::uint32_t bits = 0;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  appendUINT32(out, bits);
}

// Widened before multiplying, so the product is computed in 64 bits; append_time() takes it as
// milliseconds.
std::uint64_t freeze_time(outstation& o) { return static_cast<std::uint64_t>(o.get_last_freeze()) * 1000; }

// Sets bit `bit_index` of the last byte (the caller appended it).
void set_packed_bit(Bytes& out, int bit_index, int value) {
  // Bits are set here but not cleared, so the byte has to start at zero. Value 1 at index 3 turns
  // 0x01 into 0x09; an empty buffer or an index outside 0 to 7 changes nothing.
  if (out.empty() || bit_index < 0 || bit_index > 7) return;
  if (value) out.back() = static_cast<unsigned char>(out.back() | (1u << bit_index));
}

}  // namespace

dnp_point::dnp_point(outstation& owner, point_types type) : owner_(owner), type_(type), index_(0) {
  // Runs while only the base part of the object exists: owner_ and type_ are already set, but the
  // virtual functions of the derived kinds cannot be reached yet.
  index_ = owner.register_point(*this);
}

int dnp_point::encode(Bytes&, int, int, int) { return 0; }
int dnp_point::encode(Bytes&, int, int, event&) { return 0; }

void dnp_point::new_event() {
  // Read once into a local, so the test and the event use the same class even if another thread
  // calls assign_class() in between.
  int event_class = get_class();
  if (event_class <= 0) return;
  event e(owner_, *this, event_class);
  // The last value is shared with the protocol thread's encoders.
  zlb::os::mutex_guard guard(owner_.lock);
  // The event must hold its value and flags before the outstation receives it; both steps run
  // under the one lock.
  setup_event(e);
  owner_.new_event(e);
}

// Flags and value stay zero until setup_event() fills them.
event::event(outstation& owner, dnp_point& point, int event_class)
    : point(&point), time_stamp(owner.get_time_stamp()), event_class(event_class) {}

std::int32_t event::int_value() const {
  std::uint32_t v = 0;
  // value[0] is the lowest byte, matching set_int_value(): -2 is stored as FE FF FF FF and comes
  // back as -2.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(value[i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

void event::set_int_value(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) value[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Bit 7 carries the state, and an old bit 7 is dropped first: flags 0x01 give 0x81 for a nonzero
// value and 0x01 for zero.
std::uint8_t point_base::state_flags(std::uint8_t flags, int value) {
  return static_cast<std::uint8_t>((flags & 0x7F) | (value ? 0x80 : 0));
}

void point_base::setup_event(event& e) {
  last_value = get();
  e.flags = flags;
  // The storage form must match what the encoders read back: the binary kinds use value[0] alone,
  // the others all four bytes through int_value().
  if (get_type() == binary_input || get_type() == binary_output)
    e.value[0] = last_value ? 1 : 0;
  else
    e.set_int_value(last_value);
}

// Binary inputs: 1 static, 2 event.

int binary_input_point_base::get_default_group(group_classes which) {
  return which == static_group ? 1 : which == event_group ? 2 : -1;
}

// Variation 2 means flags with the state bit in group 1, and the same byte followed by the 6-byte
// time in group 2.
int binary_input_point_base::get_default_var(int group) { return group == 1 || group == 2 ? 2 : -1; }

int binary_input_point_base::encode(Bytes& out, int group, int variation, int bit_index) {
  if (group != 1) return 0;
  last_value = get();
  if (variation == 1) {
    // The packed form appends no byte of its own; the caller supplies a zero byte for each eight
    // points and passes the bit position.
    set_packed_bit(out, bit_index, last_value);
    return 1;
  }
  if (variation == 2) {
    appendUINT8(out, state_flags(flags, last_value));
    return 1;
  }
  return 0;
}

int binary_input_point_base::encode(Bytes& out, int group, int variation, event& e) {
  if (group != 2) return 0;
  // Built from the event's own copy, so a point that has changed again since still reports the
  // state it had when the event was raised.
  std::uint8_t state = state_flags(e.flags, e.value[0]);
  switch (variation) {
    case 1: appendUINT8(out, state); return 1;
    case 2: appendUINT8(out, state); append_time(out, e.time_stamp); return 1;
    case 3:
      appendUINT8(out, state);
      // Two bytes of relative time instead of six of absolute time; the master needs the common
      // time of occurrence to turn it back into a date.
      appendUINT16(out, get_outstation().elapsed_since_cto(e.time_stamp));
      return 1;
    default: return 0;
  }
}

// Analog inputs: 30 static, 32 event; the frozen group 31 is encoded but
// has no default.

int analog_input_point_base::get_default_group(group_classes which) {
  return which == static_group ? 30 : which == event_group ? 32 : -1;
}

int analog_input_point_base::get_default_var(int group) {
  return group == 30 ? 1 : group == 32 ? 3 : -1;
}

// The clear argument is ignored, because an analog input follows a measured value and has no count
// to reset.
void analog_input_point_base::freeze(bool) {
  last_value = get();
  frozen_value = last_value;
}

int analog_input_point_base::encode(Bytes& out, int group, int variation, int) {
  if (group == 30) {
    switch (variation) {
      case 1: last_value = get(); appendUINT8(out, flags); appendINT32(out, last_value); return 1;
      case 2: last_value = get(); appendUINT8(out, flags); appendINT16(out, static_cast<std::int16_t>(last_value)); return 1;
      case 3: last_value = get(); appendINT32(out, last_value); return 1;
      case 4: last_value = get(); appendINT16(out, static_cast<std::int16_t>(last_value)); return 1;
      case 5: last_value = get(); appendUINT8(out, flags); append_float(out, last_value); return 1;
      default: return 0;
    }
  }
  // Frozen variations do not call get(), so they repeat the value of the last freeze() however
  // often they are read. The flags are the current ones, and the time is the outstation's last
  // freeze, not one kept by each point.
  if (group == 31) {
    auto frozen16 = static_cast<std::int16_t>(frozen_value);
    switch (variation) {
      case 1: appendUINT8(out, flags); appendINT32(out, frozen_value); return 1;
      case 2: appendUINT8(out, flags); appendINT16(out, frozen16); return 1;
      case 3: appendUINT8(out, flags); appendINT32(out, frozen_value); append_time(out, freeze_time(get_outstation())); return 1;
      case 4: appendUINT8(out, flags); appendINT16(out, frozen16); append_time(out, freeze_time(get_outstation())); return 1;
      case 5: appendINT32(out, frozen_value); return 1;
      default: return 0;
    }
  }
  return 0;
}

int analog_input_point_base::encode(Bytes& out, int group, int variation, event& e) {
  if (group != 32) return 0;
  // Signed value as captured by setup_event(). Variation 3, the default, takes 11 bytes: flags 1,
  // value 4, time 6.
  std::int32_t v = e.int_value();
  switch (variation) {
    case 1: appendUINT8(out, e.flags); appendINT32(out, v); return 1;
    case 2: appendUINT8(out, e.flags); appendINT16(out, static_cast<std::int16_t>(v)); return 1;
    case 3: appendUINT8(out, e.flags); appendINT32(out, v); append_time(out, e.time_stamp); return 1;
    case 4: appendUINT8(out, e.flags); appendINT16(out, static_cast<std::int16_t>(v)); append_time(out, e.time_stamp); return 1;
    default: return 0;
  }
}

// Binary outputs: 10 static, 11 event.

int binary_output_point_base::get_default_group(group_classes which) {
  return which == static_group ? 10 : which == event_group ? 11 : -1;
}

int binary_output_point_base::get_default_var(int group) { return group == 10 || group == 11 ? 2 : -1; }

int binary_output_point_base::encode(Bytes& out, int group, int variation, int bit_index) {
  if (group != 10) return 0;
  // Refreshed before the variation is looked at, so last_value follows the application even when 0
  // is returned.
  last_value = get();
  if (variation == 1) {
    set_packed_bit(out, bit_index, last_value);
    return 1;
  }
  if (variation == 2) {
    appendUINT8(out, state_flags(flags, last_value));
    return 1;
  }
  return 0;
}

int binary_output_point_base::encode(Bytes& out, int group, int variation, event& e) {
  if (group != 11) return 0;
  // Same state byte as for binary inputs, but there is no variation with relative time here.
  std::uint8_t state = state_flags(e.flags, e.value[0]);
  switch (variation) {
    case 1: appendUINT8(out, state); return 1;
    case 2: appendUINT8(out, state); append_time(out, e.time_stamp); return 1;
    default: return 0;
  }
}

// Analog outputs: 40 static, 42 event.

int analog_output_point_base::get_default_group(group_classes which) {
  return which == static_group ? 40 : which == event_group ? 42 : -1;
}

int analog_output_point_base::get_default_var(int group) {
  // Group 41 has a default variation although no group class maps to it and neither encoder here
  // writes it.
  return group == 40 || group == 41 ? 1 : group == 42 ? 3 : -1;
}

int analog_output_point_base::encode(Bytes& out, int group, int variation, int) {
  if (group != 40) return 0;
  switch (variation) {
    case 1: last_value = get(); appendUINT8(out, flags); appendINT32(out, last_value); return 1;
    case 2: last_value = get(); appendUINT8(out, flags); appendINT16(out, static_cast<std::int16_t>(last_value)); return 1;
    case 3: last_value = get(); appendUINT8(out, flags); append_float(out, last_value); return 1;
    default: return 0;
  }
}

int analog_output_point_base::encode(Bytes& out, int group, int variation, event& e) {
  if (group != 42) return 0;
  std::int32_t v = e.int_value();
  switch (variation) {
    case 1: appendUINT8(out, e.flags); appendINT32(out, v); return 1;
    case 2: appendUINT8(out, e.flags); appendINT16(out, static_cast<std::int16_t>(v)); return 1;
    case 3: appendUINT8(out, e.flags); appendINT32(out, v); append_time(out, e.time_stamp); return 1;
    case 4: appendUINT8(out, e.flags); appendINT16(out, static_cast<std::int16_t>(v)); append_time(out, e.time_stamp); return 1;
    default: return 0;
  }
}

// Counters: 20 static, 22 event, and for freezable ones 21 and 23.

int counter_point_base::get_default_group(group_classes which) {
  switch (which) {
    case static_group: return 20;
    case event_group: return 22;
    // The frozen groups exist only for freezable counters; for others -1 tells the caller there is
    // nothing to report.
    case frozen_static_group: return freezable ? 21 : -1;
    case frozen_event_group: return freezable ? 23 : -1;
  }
  return -1;
}

int counter_point_base::get_default_var(int group) {
  if (group == 20 || (group == 21 && freezable)) return 1;
  if (group == 22 || (group == 23 && freezable)) return 5;
  return -1;
}

// The value is saved before clear(), which would otherwise wipe what is being frozen. With a
// clearable counter at 120, freeze(true) leaves frozen_value at 120 and the variable at 0.
void counter_point_base::freeze(bool clear_after) {
  if (!freezable) return;
  last_value = get();
  frozen_value = last_value;
  // May do nothing: counter_point zeroes its variable only when it was built as clearable, and the
  // count then runs on.
  if (clear_after) clear();
}

int counter_point_base::encode(Bytes& out, int group, int variation, int) {
  if (group == 20) {
    switch (variation) {
      // The cast restores counts that do not fit a signed int: an unsigned 3000000000 is held as a
      // negative int and goes out as 3000000000 again.
      case 1: last_value = get(); appendUINT8(out, flags); appendUINT32(out, static_cast<std::uint32_t>(last_value)); return 1;
      case 2: last_value = get(); appendUINT8(out, flags); appendINT16(out, static_cast<std::int16_t>(last_value)); return 1;
      case 5: last_value = get(); appendUINT32(out, static_cast<std::uint32_t>(last_value)); return 1;
      case 6: last_value = get(); appendINT16(out, static_cast<std::int16_t>(last_value)); return 1;
      default: return 0;
    }
  }
  // For a counter that is not freezable this falls through to return 0, in step with
  // get_default_group().
  if (group == 21 && freezable) {
    auto frozen32 = static_cast<std::uint32_t>(frozen_value);
    switch (variation) {
      case 1: appendUINT8(out, flags); appendUINT32(out, frozen32); return 1;
      case 2: appendUINT8(out, flags); appendINT16(out, static_cast<std::int16_t>(frozen_value)); return 1;
      case 5: appendUINT8(out, flags); appendUINT32(out, frozen32); append_time(out, freeze_time(get_outstation())); return 1;
      case 6: appendUINT8(out, flags); appendUINT16(out, static_cast<std::uint16_t>(frozen_value)); append_time(out, freeze_time(get_outstation())); return 1;
      default: return 0;
    }
  }
  return 0;
}

int counter_point_base::encode(Bytes& out, int group, int variation, event& e) {
  if (group != 22) return 0;
  // Held as signed in the event; the 32-bit variations cast it back to unsigned, which keeps the
  // bits.
  std::int32_t v = e.int_value();
  switch (variation) {
    case 1: appendUINT8(out, e.flags); appendUINT32(out, static_cast<std::uint32_t>(v)); return 1;
    case 2: appendUINT8(out, e.flags); appendINT16(out, static_cast<std::int16_t>(v)); return 1;
    case 5: appendUINT8(out, e.flags); appendUINT32(out, static_cast<std::uint32_t>(v)); append_time(out, e.time_stamp); return 1;
    case 6: appendUINT8(out, e.flags); appendINT16(out, static_cast<std::int16_t>(v)); append_time(out, e.time_stamp); return 1;
    default: return 0;
  }
}

// Fields are taken from the front of the buffer in wire order, 1+1+4+4+1 bytes, so the reads must
// not be reordered. A code of 0x41 gives operation 1 and trip_close 1; bits 4 and 5 are dropped.
void crob_parameters::decode(Bytes& in) {
  std::uint8_t code = removeUINT8(in);
  operation = code & 0x0F;
  trip_close = (code >> 6) & 0x03;
  count = removeUINT8(in);
  on_time = removeUINT32(in);
  off_time = removeUINT32(in);
  // Still has to be removed, or the next object would be read one byte early.
  removeUINT8(in);  // status: the master's, not ours
}

}  // namespace zlb::dnp3
