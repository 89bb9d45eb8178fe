// The settings a modem emulator saves with AT&W and a reset restores: one
// interface, a template for plain values, and the group of every variable
// a port registered.
#pragma once

#include <list>

namespace zlb::serial {

class PersistentVariableIf {
 public:
  virtual ~PersistentVariableIf() = default;
  // Saves the current value; false when it already was the saved one.
  virtual bool SaveCurrentAsPersistent() = 0;
  // Puts the saved value back.
  virtual void Reset() = 0;
};

template <class T>
class PersistentVariable : public PersistentVariableIf {
 public:
  PersistentVariable() = default;
  explicit PersistentVariable(T const& value) : saved(value), current(value) {}

  bool SaveCurrentAsPersistent() override {
    if (current == saved) return false;
    saved = current;
    return true;
  }
  void Reset() override { current = saved; }

  T saved{};
  T current{};
};

// The variables are their registrants'; the group only points at them.
class PersistentVariableGroup {
 public:
  // At the front; a variable already in the group prints "Duplicate AT
  // variable found" and stays where it is.
  void AddPersistentVariable(PersistentVariableIf& variable);
  void RemovePersistentVariable(PersistentVariableIf const& variable);
  // Every variable, front to back; true when any of them changed.
  bool SaveCurrentAsPersistent();
  void Reset();

 private:
  std::list<PersistentVariableIf*> variables_;
};

}  // namespace zlb::serial
