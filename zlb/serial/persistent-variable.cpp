// The group of saved AT variables.
#include "zlb/serial/persistent-variable.h"

#include <algorithm>
#include <iostream>

namespace zlb::serial {

// Keeps pointers to a port's saved variables and passes save and reset on to each; a registrant
// must remove its variable before destroying it.
void PersistentVariableGroup::AddPersistentVariable(PersistentVariableIf& variable) {
  if (std::find(variables_.begin(), variables_.end(), &variable) != variables_.end()) {
    std::cout << "Duplicate AT variable found" << std::endl;
    return;
  }
  variables_.push_front(&variable);
}

void PersistentVariableGroup::RemovePersistentVariable(PersistentVariableIf const& variable) {
  variables_.remove_if([&](PersistentVariableIf* v) { return v == &variable; });
}

bool PersistentVariableGroup::SaveCurrentAsPersistent() {
  bool changed = false;
  // The call stands left of the || so that it still runs once changed is true; otherwise later
  // variables would stay unsaved.
  for (auto* v : variables_) changed = v->SaveCurrentAsPersistent() || changed;
  return changed;
}

void PersistentVariableGroup::Reset() {
  for (auto* v : variables_) v->Reset();
}

}  // namespace zlb::serial
