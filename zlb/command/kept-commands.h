// Command objects that went into a shell tree. A tree frees none of its
// commands, and an inserted command serves every session of it for the
// program's life, so the objects are kept here rather than lost.
#pragma once

#include <memory>

namespace zlb::command {

// Keeps the object until the program ends (it is never destroyed).
void keep_for_program(std::shared_ptr<void> object);

// Makes a T, inserts its command() at path and keeps it; false, and the
// object gone again, when the shell refuses it.
template <typename T, typename Shell, typename... Args>
bool insert_kept(Shell& sh, char const* path, Args&&... args) {
  auto object = std::make_shared<T>(std::forward<Args>(args)...);
  if (!sh.insert(object->command(), path)) return false;
  keep_for_program(std::move(object));
  return true;
}

}  // namespace zlb::command
