// Configuration store: its set of elements, versions and rotating copies,
// imports, exports and shell handlers. The file formats are in agent-files.cpp.
#include "zlb/configs/agent.h"

#include "platform/root.h"
#include "zlb/command/item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace zlb::configs {
namespace {

// The control record carries the version of a copy as text after "ver=". The default reads as
// version 0, which stands for none, so a probe that found no version is told apart from a real
// copy.
const char control_key[] = "config-control";
const char control_default[] = "ver=0";

// The newer of two versions, 0 standing for none.
unsigned long later(unsigned long a, unsigned long b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return agent::newer(b, a) ? b : a;
}

}  // namespace

// At least one copy is kept, so the rotation in write always has a valid target. The control
// element is detached, not a member of elements_, which is why the record counts below add one to
// the size of the set.
agent::agent(const std::string& base_path, int copies, int max_records, bool make_dirs, bool /*batch_writes*/,
             bool compressed)
    : base_path_(base_path),
      copies_(copies < 1 ? 1 : copies),
      max_records_(max_records),
      compressed_(compressed) {
  control_.make_detached(control_key, control_default);
  if (make_dirs) make_base_dirs();
}

agent::~agent() {
  delete write_item_;
  delete version_item_;
  // The elements belong to their creators; they only lose their store. The
  // look-up functions' own, which nobody else frees, go with it.
  zlb::os::mutex_guard guard(lock_);
  // Elements to be freed are gathered first and deleted only after the set is empty and their
  // agent_ is null. Deleting them during the loop would leave the set, which is ordered by key,
  // holding pointers to freed objects.
  std::vector<element*> made;
  made.swap(strays_);
  for (element* e : elements_) {
    e->agent_ = nullptr;
    if (e->made_for_ != nullptr) made.push_back(e);
  }
  elements_.clear();
  for (element* e : made) delete e;
}

// Every prefix that ends before a slash is created in turn, parents first. For "/a/b/cfg" these
// are "/a" and "/a/b"; the last part "cfg" is no directory but the stem of file names such as
// "cfg.0".
void agent::make_base_dirs() {
  for (std::size_t i = base_path_.find('/', 1); i != std::string::npos; i = base_path_.find('/', i + 1)) {
    std::string dir = zt::platform::unit_path(base_path_.substr(0, i));
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
    } else if (errno == ENOENT && ::mkdir(dir.c_str(), 0777) == 0) {
      continue;
    }
    std::cout << "zlb-config: warning: cannot create file base path: " << base_path_ << std::endl;
    return;
  }
}

std::string agent::file_name(int copy) const { return base_path_ + "." + std::to_string(copy); }

int agent::current_copy() {
  zlb::os::mutex_guard guard(lock_);
  return current_copy_;
}

// The key check, the room check and the insertion share one lock, so two threads cannot both take
// the same key or the last place. Inserting a member again is harmless and gives joined. With
// max_records_ at 3, two elements fit: a third would meet 2 + 1 >= 3.
agent::admission agent::insert(element& e) {
  zlb::os::mutex_guard guard(lock_);
  auto held = elements_.find(e.key());
  if (held != elements_.end()) return *held == &e ? joined : key_held;
  // The control record takes one place of every copy.
  if (static_cast<long>(elements_.size()) + 1 >= max_records_) return full;
  elements_.insert(&e);
  return joined;
}

void agent::refused(const element& e, admission why) const {
  if (why == key_held)
    std::cout << "zlb-config: " << base_path_ << ": '" << e.key()
              << "' is held by another element: this one stays outside the store" << std::endl;
  else if (why == full)
    std::cout << "zlb-config: " << base_path_ << ": no room for '" << e.key() << "': a copy holds at most "
              << max_records_ << " records" << std::endl;
}

// Uses the same limit as insert: with 5000 records allowed and 4990 elements held, 5000 - 1 - 4990
// = 9 places are left. The result is never negative.
int agent::room() {
  zlb::os::mutex_guard guard(lock_);
  long left = static_cast<long>(max_records_) - 1 - static_cast<long>(elements_.size());
  return left > 0 ? static_cast<int>(left) : 0;
}

void agent::erase(element& e) {
  zlb::os::mutex_guard guard(lock_);
  // The set finds by key, so it may return another element that holds the same key. The pointer
  // comparison keeps an element that was refused entry from removing the real holder.
  auto it = elements_.find(&e);
  if (it != elements_.end() && *it == &e) elements_.erase(it);
}

// The set is ordered by key, so a renamed element must leave and rejoin it.
agent::admission agent::rekey(element& e, const char* key) {
  zlb::os::mutex_guard guard(lock_);
  auto it = elements_.find(&e);
  if (it != elements_.end() && *it == &e) elements_.erase(it);
  // The key is cut at max_key bytes, and the rest of the field is zeroed so that nothing of a
  // longer old key remains.
  std::size_t n = strnlen(key, element::max_key);
  std::memcpy(e.key_, key, n);
  std::memset(e.key_ + n, 0, sizeof e.key_ - n);
  // If the new key is taken, the element keeps that key but is no longer in the store, and the
  // caller learns it from key_held.
  return elements_.insert(&e).second ? joined : key_held;
}

// The control record is tried first, then the elements by match(). The lock covers only the
// search, so the caller must know that the returned element stays alive while it is used.
element* agent::get(const char* key) {
  zlb::os::mutex_guard guard(lock_);
  if (control_.match(key)) return &control_;
  for (element* e : elements_)
    if (e->match(key)) return e;
  return nullptr;
}

bool agent::modified(bool list, std::ostream& out) {
  zlb::os::mutex_guard guard(lock_);
  // unsaved_ marks changes already committed in memory that no copy holds, so the store can count
  // as modified although no single element does. Without list the first hit settles the answer;
  // with list the whole set is walked and printed.
  bool any = unsaved_;
  if (any && !list) return true;
  for (element* e : elements_) {
    if (!e->modified()) continue;
    any = true;
    if (!list) return true;
    char key[40];
    std::snprintf(key, sizeof key, "%33s", e->key());
    out << key << " :: " << e->stored() << " -> " << e->peek() << '\n';
  }
  return any;
}

// Compares across wrap-around: a is newer if it lies at most half the number range ahead of b.
// With b at the maximum and a = 1, the unsigned difference is 2, so a is newer although it is the
// smaller number.
bool agent::newer(unsigned long a, unsigned long b) {
  return a != b && a - b <= std::numeric_limits<unsigned long>::max() / 2;
}

// Wrapping skips 0, because 0 means that there is no version.
unsigned long agent::next_version(unsigned long v) { return v + 1 != 0 ? v + 1 : 1; }

unsigned long agent::version(const element& control) {
  // The text "ver=12" gives 12. A value without "ver=" gives 0 and so counts as having no version.
  // Base 0 lets strtoul accept hexadecimal and octal prefixes as well.
  const char* p = std::strstr(control.peek(), "ver=");
  return p != nullptr ? std::strtoul(p + 4, nullptr, 0) : 0;
}

unsigned long agent::version() {
  zlb::os::mutex_guard guard(lock_);
  return version(control_);
}

int agent::size_on_disk() { return size_on_disk_; }

int agent::get_lines() {
  zlb::os::mutex_guard guard(lock_);
  return static_cast<int>(elements_.size()) + 1;
}

// Works in two passes: the first reads every copy into a probe to pick the best, the second loads
// the chosen one into control_ and the elements. If no copy qualifies, it returns false before the
// second pass.
bool agent::read(std::ostream& log, bool verbose) {
  zlb::os::mutex_guard guard(lock_);
  if (verbose) log << "reading configurations: " << base_path_ << '\n';
  element probe;
  int chosen = -1;
  unsigned long best = 0;
  bool best_intact = false;
  for (int n = 0; n < copies_; ++n) {
    // A fresh probe for each copy: a copy without a readable control record
    // must not inherit the version of the one before.
    probe.make_detached(control_key, control_default);
    if (!read_file(file_name(n).c_str(), false, probe, log, verbose, true)) continue;
    unsigned long v = version(probe);
    if (v == 0) continue;
    // Copies that are not chosen count here too. If copy 0 is whole at version 7 and copy 1 is
    // damaged at version 9, copy 0 is loaded, but the next save gets version 10 and so outranks
    // both.
    highest_seen_ = later(highest_seen_, v);
    // A copy whose every record is whole outranks a damaged one, whatever
    // their versions; among equals the newer version wins, then the earlier copy.
    bool intact = damaged_ == 0;
    if (chosen < 0 || (intact && !best_intact) || (intact == best_intact && newer(v, best))) {
      chosen = n;
      best = v;
      best_intact = intact;
    }
  }
  if (chosen < 0) {
    if (verbose) log << "no valid configuration found" << '\n';
    return false;
  }
  bool ok = read_file(file_name(chosen).c_str(), false, control_, log, verbose, false);
  // The next save goes to the copy after this one, so the copy just loaded is not the first to be
  // replaced, unless it is the only one.
  if (ok) current_copy_ = chosen;
  return ok;
}

bool agent::write(std::ostream& log, bool echo, bool dry_run) {
  zlb::os::mutex_guard guard(lock_);
  // The copies are used in turn: with three of them the targets run 0, 1, 2 and then 0 again.
  int target = current_copy_ + 1;
  if (target >= copies_) target = 0;
  // Refused before anything is written or committed: a copy of more
  // records would fail its own check.
  if (static_cast<long>(elements_.size()) + 1 > max_records_) {
    log << "zlb-config: " << file_name(target) << ": " << elements_.size() + 1 << " records: a copy holds at most "
        << max_records_ << '\n';
    return false;
  }
  // Committing clears the way for the next round of changes before anything is on disk, so from
  // here on unsaved_ has to remember a save that did not succeed. It also makes the next call
  // write again when the count is 0.
  int count = 0;
  for (element* e : elements_) {
    if (e->modified()) ++count;
    e->commit();
  }
  if (count == 0 && !unsaved_) {
    if (echo) log << "no modifed records" << '\n';
    return true;
  }
  if (echo) log << count << " modifed record(s)" << '\n';

  // The new version follows the later of the loaded one and the highest seen in any copy, so that
  // read prefers this copy among whole ones.
  unsigned long next = next_version(later(version(control_), highest_seen_));
  control_.set(("ver=" + std::to_string(next)).c_str());
  std::string file = file_name(target);
  if (echo) log << "Writing file version: " << target << " (" << file << ")" << '\n';
  bool ok = compressed_ ? write_compressed_file(file.c_str(), false, log, echo, dry_run)
                        : write_file(file.c_str(), false, log, echo, dry_run);
  current_copy_ = target;
  if (dry_run) {
    // Nothing was written: what was committed is still owed to a copy.
    unsaved_ = true;
    return ok;
  }
  if (ok) {
    // The new copy replaces the old one only after it has been read back
    // whole, so a save that fails in any way leaves every copy as it was.
    if (echo) log << "Reading file: " << file << '\n';
    element probe;
    probe.make_detached(control_key, control_default);
    std::string temporary = file + ".tmp";
    // Three things must hold before the file is published: it can be read, no record is damaged,
    // and it carries exactly the version just assigned, which rules out a leftover temporary file
    // from another save.
    if (!read_file(temporary.c_str(), false, probe, log, echo, true) || damaged_ != 0 || version(probe) != next) {
      if (echo) log << "reading the config file failed" << '\n';
      discard(file.c_str(), false);
      ok = false;
    } else {
      ok = publish(file.c_str(), false, log);
    }
  }
  if (ok) highest_seen_ = next;
  unsaved_ = !ok;
  return ok;
}

bool agent::export_config(const char* file, bool force_compressed, std::ostream& log, bool verbose, bool dry_run) {
  zlb::os::mutex_guard guard(lock_);
  if (static_cast<long>(elements_.size()) + 1 > max_records_) {
    log << "zlb-config: " << file << ": " << elements_.size() + 1 << " records: a copy holds at most " << max_records_
        << '\n';
    return false;
  }
  // This must be determined before the file is written, since writing takes the modified marks. An
  // export is not one of the rotating copies, so the changes still have to be saved by write, and
  // neither the version nor current_copy_ moves.
  bool pending = false;
  for (element* e : elements_) pending = pending || e->modified();
  bool ok = compressed_ || force_compressed ? write_compressed_file(file, true, log, verbose, dry_run)
                                            : write_file(file, true, log, verbose, dry_run);
  if (ok && !dry_run) ok = publish(file, true, log);
  // The export took the modified marks of changes that no copy holds yet.
  if (pending) unsaved_ = true;
  return ok;
}

bool agent::import_config(const char* file, std::ostream& log, bool verbose) {
  zlb::os::mutex_guard guard(lock_);
  element probe;
  probe.make_detached(control_key, control_default);
  // The file is checked in full before any element is reset, so one that cannot be read leaves the
  // current values alone. The control record goes to the probe in both passes, which keeps the
  // store's own version out of the import.
  if (!read_file(file, true, probe, log, verbose, true)) return false;
  for (element* e : elements_) e->reset();
  return read_file(file, true, probe, log, verbose, false);
}

// Works only during inspect, which points inspected_ at the caller's result. The value is copied
// by its length, not up to a terminator, and a repeated key keeps the last value.
bool agent::note_inspected(const char* rec) {
  char key[record::key_field];
  if (!record::key(rec, key)) return false;
  inspected_->records[key] = std::string(rec + record::value_offset, record::value_length(rec));
  return true;
}

bool agent::inspect(const char* file, contents& out, std::ostream& log) {
  zlb::os::mutex_guard guard(lock_);
  out = contents{};
  element probe;
  probe.make_detached(control_key, control_default);
  // The pointer is set only for the duration of the read and cleared before the caller's object
  // can go away. damaged_ is shared by all reads, so it is copied out while the lock is still
  // held.
  inspected_ = &out;
  const bool read = read_file(file, true, probe, log, false, true);
  inspected_ = nullptr;
  out.damaged = damaged_;
  out.version = version(probe);
  return read;
}

void agent::show(const char* key, bool full, std::ostream& out) {
  if (element* e = get(key))
    e->show(full, out);
  else
    out << "error: unknown key: '" << key << "'" << '\n';
}

// The control record comes first, then the elements in key order.
void agent::show(bool full, std::ostream& out) {
  zlb::os::mutex_guard guard(lock_);
  control_.show(full, out);
  for (element* e : elements_) e->show(full, out);
}

void agent::write_config(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  write_config(out, argc, argv);
}
void agent::show_version(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  show_version(out, argc, argv);
}
void agent::show_config(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  show_config(out, argc, argv);
}
void agent::list_keys(std::ostream& out, zlb::command::shell&, int argc, char** argv) { list_keys(out, argc, argv); }

// Arguments without a leading dash are ignored. Help or an unknown option returns before the call
// to write, so neither one changes a file.
void agent::write_config(std::ostream& out, int argc, char** argv) {
  bool echo = false;
  bool dry_run = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.empty() || a[0] != '-') continue;
    if (a == "-e") {
      echo = true;
    } else if (a == "-d") {
      dry_run = true;
    } else if (a == "-h") {
      out << "usage: write -edh" << '\n'
          << "  -e : echo data to the console." << '\n'
          << "  -d : dry run, do not write the file." << '\n'
          << "  -h : help." << '\n';
      return;
    } else {
      out << "error: unknown option: " << a << '\n';
      return;
    }
  }
  if (write(out, echo, dry_run))
    out << "configuration successfully written." << '\n';
  else
    out << "configuration write has failed" << '\n';
}

void agent::show_version(std::ostream& out, int, char**) {
  out << "Version : " << version() << '\n' << "Size    : " << size_on_disk() << '\n';
}

// All arguments are gathered before anything is shown, so -f applies to every key, even to those
// typed before it. Without keys the whole store is shown.
void agent::show_config(std::ostream& out, int argc, char** argv) {
  bool full = false;
  std::vector<std::string> keys;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.empty() && a[0] == '-') {
      if (a == "-f") {
        full = true;
      } else if (a == "-h") {
        out << "usage: show -fh" << '\n'
            << "  -f : full show of all the data in an element." << '\n'
            << "  -h : help." << '\n';
        return;
      } else {
        out << "error: unknown option: " << a << '\n';
        return;
      }
    } else {
      keys.push_back(a);
    }
  }
  if (keys.empty()) {
    show(full, out);
    return;
  }
  for (const auto& k : keys) show(k.c_str(), full, out);
}

// The control record is neither listed nor counted, so the total is one less than get_lines()
// reports.
void agent::list_keys(std::ostream& out, int, char**) {
  zlb::os::mutex_guard guard(lock_);
  for (element* e : elements_) out << e->key() << '\n';
  out << "Total : " << elements_.size() << " keys" << '\n';
}

// These wrappers pass on the result of the system call as it is: -1 with errno set on failure, and
// for do_read and do_write possibly fewer bytes than asked for, so the caller must handle both.
int agent::do_open(const char* path, int flags, unsigned int mode) {
  return ::open(path, flags, static_cast<mode_t>(mode));
}
int agent::do_close(int fd) { return ::close(fd); }
int agent::do_read(int fd, char* buffer, int size) {
  return static_cast<int>(::read(fd, buffer, static_cast<std::size_t>(size)));
}
int agent::do_write(int fd, char* buffer, int size) {
  return static_cast<int>(::write(fd, buffer, static_cast<std::size_t>(size)));
}
int agent::do_fsync(int fd) { return ::fsync(fd); }
long agent::do_lseek(int fd, long offset, int whence) { return static_cast<long>(::lseek(fd, offset, whence)); }
int agent::do_rename(const char* from, const char* to) { return ::rename(from, to); }
int agent::do_unlink(const char* path) { return ::unlink(path); }

}  // namespace zlb::configs
