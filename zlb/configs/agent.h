// The configuration store: the elements of one area, kept in key order and
// saved to a family of rotating copies ("<base>.0", "<base>.1", ...) in the
// plain or the compressed file format, with a version that grows with every
// save; the same writers and readers make and load backups.
#pragma once

#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/zlib/stream.h"

#include <cstring>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zlb::command {
class shell;
class item;
}  // namespace zlb::command

namespace zlb::acl {
class acl;
}

namespace zlb::configs {

class agent {
 public:
  // A store without shell items. Paths are the unit's own ("/etc/config/qnv")
  // and are resolved under the platform root. batch_writes is taken for the
  // callers that give it: every save writes through one bounded buffer.
  agent(const std::string& base_path, int copies, int max_records, bool make_dirs, bool batch_writes,
        bool compressed);
  // A store with the shell items "write" and "version" in the directory
  // command_path, which it makes when missing. Defined with the items in
  // agent-commands.cpp: a program that uses it links zlb_configs_commands.
  agent(zlb::command::shell& shell, const std::string& command_path, const std::string& base_path, int copies,
        int max_records, bool make_dirs, bool batch_writes, bool compressed);
  virtual ~agent();
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // Elements join and leave through these (called by the element itself).
  // insert refuses an element when the store holds another of its key, or
  // when the store is full (it never holds more elements than one copy can
  // take); the element then stays outside the store, and the caller reports
  // the refusal with refused().
  enum admission { joined, key_held, full };
  admission insert(element& e);
  void erase(element& e);
  // The refusal's line on standard output.
  void refused(const element& e, admission why) const;
  // Elements the store can still take.
  int room();

  // The control element when its key matches, else the first element in key
  // order whose match accepts the key; null when none.
  element* get(const char* key);
  element* get(const std::string& key) { return get(key.c_str()); }
  // True when some element is modified, or an earlier save or export left
  // committed values that no copy holds yet. With list, prints every
  // modified element.
  bool modified(bool list, std::ostream& out);

  unsigned long version();
  static unsigned long version(const element& control);
  // Versions count on with every save and wrap at the top (0 is skipped: it
  // stands for no version). a is newer than b when counting on from b
  // reaches it in less than half the range, so a save always ranks above
  // the copies it was written after, also across the wrap.
  static bool newer(unsigned long a, unsigned long b);
  static unsigned long next_version(unsigned long v);
  virtual int size_on_disk();
  // Elements of the set plus the control record.
  int get_lines();

  // Loads the newest valid copy.
  bool read(std::ostream& log, bool verbose);
  // Saves to the next copy and checks it.
  bool write(std::ostream& log, bool echo, bool dry_run);
  bool import_config(const char* file, std::ostream& log, bool verbose);

  // What a file of either format holds, read without loading anything: the
  // key and value of each whole record (the last one of a key), the number
  // of records that are not whole, and the version of its control record
  // (0 when it has none). False when the file is no store: not readable, a
  // compressed stream that is damaged or cut short, or too many records.
  struct contents {
    std::map<std::string, std::string> records;
    int damaged = 0;
    unsigned long version = 0;
  };
  bool inspect(const char* file, contents& out, std::ostream& log);
  bool export_config(const char* file, bool force_compressed, std::ostream& log, bool verbose, bool dry_run);

  void show(const char* key, bool full, std::ostream& out);
  void show(bool full, std::ostream& out);

  // Shell handlers: "write" and "version" for the store's own directory,
  // "show" and "list" for a shell that registers them. The forms without the
  // shell do the work.
  void write_config(std::ostream& out, zlb::command::shell& shell, int argc, char** argv);
  void show_version(std::ostream& out, zlb::command::shell& shell, int argc, char** argv);
  void show_config(std::ostream& out, zlb::command::shell& shell, int argc, char** argv);
  void list_keys(std::ostream& out, zlb::command::shell& shell, int argc, char** argv);
  void write_config(std::ostream& out, int argc, char** argv);
  void show_version(std::ostream& out, int argc, char** argv);
  // Gives both shell items the access list (null: open to all).
  void set_command_acls(zlb::acl::acl* acl);
  void show_config(std::ostream& out, int argc, char** argv);
  void list_keys(std::ostream& out, int argc, char** argv);

  // Unit path of copy n: the base path, "." and n.
  std::string file_name(int copy) const;
  const std::string& base_path() const { return base_path_; }
  int current_copy();
  int copies() const { return copies_; }
  int max_records() const { return max_records_; }
  bool compressed() const { return compressed_; }

 protected:
  // The store's own file operations (saves and the store's reads); imports
  // and exports use the system calls directly. Paths are host paths.
  virtual int do_open(const char* path, int flags, unsigned int mode);
  virtual int do_close(int fd);
  virtual int do_read(int fd, char* buffer, int size);
  virtual int do_write(int fd, char* buffer, int size);
  virtual int do_fsync(int fd);
  virtual long do_lseek(int fd, long offset, int whence);
  // A new copy replaces the old one only once it is complete and checked.
  virtual int do_rename(const char* from, const char* to);
  virtual int do_unlink(const char* path);

 private:
  friend class element;
  friend element* make_element(agent& store, const char* key, const char* default_value);
  friend bool delete_element(element* e);
  struct by_key {
    using is_transparent = void;
    bool operator()(const element* a, const element* b) const { return std::strcmp(a->key(), b->key()) < 0; }
    bool operator()(const element* a, const char* b) const { return std::strcmp(a->key(), b) < 0; }
    bool operator()(const char* a, const element* b) const { return std::strcmp(a, b->key()) < 0; }
  };

  // Renames e; a name another element holds leaves e outside the set
  // (key_held), never silently dropped from it.
  admission rekey(element& e, const char* key);
  void make_base_dirs();

  // The readers and writers of both formats (file names are unit paths).
  bool read_file(const char* file, bool direct, element& control, std::ostream& log, bool verbose, bool check_only);
  bool read_compressed_file(int fd, unsigned long adler, bool direct, element& control, std::ostream& log,
                            bool verbose, bool check_only);
  bool write_file(const char* file, bool direct, std::ostream& log, bool echo, bool dry_run);
  bool write_compressed_file(const char* file, bool direct, std::ostream& log, bool echo, bool dry_run);
  // Puts a written temporary in place of its file, durably.
  bool publish(const char* file, bool direct, std::ostream& log);
  void discard(const char* file, bool direct);
  // Offers a record to the elements in key order until one accepts it.
  void offer(const char* rec, const char* name, int count, bool direct, bool verbose, bool check_only,
             bool& accepted);
  // The system calls (direct) or the store's own operations.
  class io;
  // The bounded buffer of a writer.
  class output;

  // The shell items, owned; null without a shell or its directory.
  zlb::command::item* write_item_ = nullptr;
  zlb::command::item* version_item_ = nullptr;
  std::string base_path_;
  int current_copy_ = 0;
  int size_on_disk_ = 0;
  int copies_;
  int max_records_;
  bool compressed_;
  zlb::zlib::stream compressor_{zlb::zlib::compress};
  zlb::zlib::stream decompressor_{zlb::zlib::decompress};
  std::set<element*, by_key> elements_;
  // Elements the look-up functions made for this store that it refused
  // (full): the store frees them with the ones it holds.
  std::vector<element*> strays_;
  zlb::os::mutex lock_{false};
  element control_;

  // Committed values that no copy holds yet (a failed save, a dry run or an
  // export took their modified marks): the next save must write.
  bool unsaved_ = false;
  // The highest version of any copy that passed its check in the last read;
  // a save always goes above it.
  unsigned long highest_seen_ = 0;
  // Damaged records met by the last read_file (bad checksum, cut short).
  int damaged_ = 0;
  // True while every element of the set is a plain element, whose load takes
  // only records of its own key: a record then goes straight to that element,
  // with the same outcome as asking each element in turn.
  bool keyed_offers_ = false;
  // Where the next keyed offer looks first.
  std::set<element*, by_key>::iterator next_offer_;
  // While inspect reads: the whole records go here, to no element.
  contents* inspected_ = nullptr;
  // Notes a whole record for inspect; true when one is being made.
  bool note_inspected(const char* rec);
};

}  // namespace zlb::configs
