// The store's file formats: plain (a sequence of 236-byte records) and
// compressed (magic, Adler-32, zlib stream of the same records). Writers fill
// a temporary beside the target ("<file>.tmp", owner-only) that replaces the
// target once complete and synced, so a reader never meets a half-written
// copy. Both directions go through one bounded buffer.
#include "zlb/configs/agent.h"

#include "platform/root.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <typeinfo>
#include <vector>

namespace zlb::configs {
namespace {

const unsigned char magic[4] = {0xDC, 0xBA, 0x22, 0x88};
// Records that the buffer of a reader or a writer holds: a save of a full
// store takes a few dozen system calls, and memory does not grow with the
// configuration. Writing each record synchronously would add no safety: a
// copy only replaces the old one once it is complete and synced.
constexpr int buffer_records = 256;
constexpr int buffer_bytes = buffer_records * record::size;
constexpr unsigned file_mode = 0600;

// The record from its checksum on, as the listings show it.
std::string record_tail(const char* rec) {
  const char* tail = rec + record::checksum_offset;
  return std::string(tail, strnlen(tail, record::size - record::checksum_offset));
}

void reader_line(std::ostream& log, int count, const char* rec) {
  char key[record::key_field];
  record::key(rec, key);
  char head[48];
  std::snprintf(head, sizeof head, "%3d: %33s ", count, key);
  log << head << record_tail(rec) << '\n';
}

void writer_line(std::ostream& log, int number, const char* key, const char* rec) {
  char head[16];
  std::snprintf(head, sizeof head, "%3d: ", number);
  log << head << key << " " << record_tail(rec) << '\n';
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The system calls for imports and exports, the store's own operations for
// everything else.
class agent::io {
 public:
  io(agent& store, bool direct) : store_(store), direct_(direct) {}

  int open(const std::string& path, int flags, unsigned mode) {
    return direct_ ? ::open(path.c_str(), flags, static_cast<mode_t>(mode)) : store_.do_open(path.c_str(), flags, mode);
  }
  int close(int fd) { return direct_ ? ::close(fd) : store_.do_close(fd); }
  int read(int fd, void* buffer, int size) {
    return direct_ ? static_cast<int>(::read(fd, buffer, static_cast<std::size_t>(size)))
                   : store_.do_read(fd, static_cast<char*>(buffer), size);
  }
  // Reads up to size bytes, going on after short reads; -1 on failure.
  int read_full(int fd, void* buffer, int size) {
    int total = 0;
    while (total < size) {
      int n = read(fd, static_cast<char*>(buffer) + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      total += n;
    }
    return total;
  }
  // 0 when all was written, else the error to report (a write that takes
  // nothing counts as a full device).
  int write(int fd, void* data, int size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      int n = direct_ ? static_cast<int>(::write(fd, p, static_cast<std::size_t>(size))) : store_.do_write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return ENOSPC;
      p += n;
      size -= n;
    }
    return 0;
  }
  int fsync(int fd) { return direct_ ? ::fsync(fd) : store_.do_fsync(fd); }
  long lseek(int fd, long offset, int whence) {
    return direct_ ? static_cast<long>(::lseek(fd, offset, whence)) : store_.do_lseek(fd, offset, whence);
  }
  int rename(const std::string& from, const std::string& to) {
    return direct_ ? ::rename(from.c_str(), to.c_str()) : store_.do_rename(from.c_str(), to.c_str());
  }
  int unlink(const std::string& path) { return direct_ ? ::unlink(path.c_str()) : store_.do_unlink(path.c_str()); }

  // A fresh owner-only temporary for the writers.
  int create(const std::string& path) {
    unlink(path);
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
  }

 private:
  agent& store_;
  bool direct_;
};

// What a writer has made and not written yet.
class agent::output {
 public:
  output(io& f, int fd) : f_(f), fd_(fd), bytes_(buffer_bytes) {}

  // Room for n more bytes (at most the buffer's size), made by writing out
  // what is held when needed; null with err set when that write fails.
  char* room(int n, int& err) {
    if (buffer_bytes - used_ < n && (err = flush()) != 0) return nullptr;
    return bytes_.data() + used_;
  }
  int free_bytes() const { return buffer_bytes - used_; }
  void took(int n) { used_ += n; }
  // 0, or the error of the write.
  int flush() {
    if (used_ == 0) return 0;
    int n = used_;
    used_ = 0;
    return f_.write(fd_, bytes_.data(), n);
  }

 private:
  io& f_;
  int fd_;
  std::vector<char> bytes_;
  int used_ = 0;
};

bool agent::read_file(const char* file, bool direct, element& control, std::ostream& log, bool verbose,
                      bool check_only) {
  damaged_ = 0;
  keyed_offers_ = std::all_of(elements_.begin(), elements_.end(),
                              [](const element* e) { return typeid(*e) == typeid(element); });
  next_offer_ = elements_.begin();
  io f(*this, direct);
  int fd = f.open(zt::platform::unit_path(file), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (verbose) log << "reading config: " << file << ": read open failed: " << std::strerror(errno) << '\n';
    return false;
  }

  unsigned char header[8];
  int n = f.read_full(fd, header, sizeof header);
  if (n < static_cast<int>(sizeof header)) {
    int err = errno;
    if (verbose)
      log << "reading config: " << file << ": read header failed: " << (n < 0 ? std::strerror(err) : "file too short")
          << '\n';
    f.close(fd);
    return false;
  }
  if (std::memcmp(header, magic, sizeof magic) == 0) {
    unsigned long adler = 0;
    for (int i = 4; i < 8; ++i) adler = (adler << 8) | header[i];
    return read_compressed_file(fd, adler, direct, control, log, verbose, check_only);
  }

  f.lseek(fd, 0, SEEK_SET);
  if (!direct) size_on_disk_ = 0;
  bool accepted = false;
  int count = 0;
  std::vector<char> bytes(buffer_bytes);
  int held = 0;  // bytes in the buffer
  int at = 0;    // the next record's offset in it
  char last[record::size];
  for (;;) {
    if (held - at < record::size) {
      // Too little for a whole record: keep it at the front, fill up behind.
      std::memmove(bytes.data(), bytes.data() + at, static_cast<std::size_t>(held - at));
      held -= at;
      at = 0;
      n = f.read_full(fd, bytes.data() + held, buffer_bytes - held);
      if (n < 0) {
        int err = errno;
        f.close(fd);
        log << "zlb-config: " << file << ":" << count << " read failed: " << std::strerror(err) << '\n';
        return false;
      }
      if (!direct) size_on_disk_ += n;
      held += n;
    }
    n = std::min(held - at, static_cast<int>(record::size));
    if (n == 0) {
      f.close(fd);
      return accepted || inspected_ != nullptr;
    }
    char* rec = bytes.data() + at;
    at += n;
    ++count;
    if (count > max_records_) {
      f.close(fd);
      log << "zlb-config: " << file << ":" << count << ": too many lines" << '\n';
      return false;
    }
    bool whole = n == record::size && record::intact(rec);
    if (n < record::size) {
      // A file cut inside a record: the missing bytes read as zeros, and the
      // copy counts as damaged whatever the record then holds.
      std::memcpy(last, rec, static_cast<std::size_t>(n));
      std::memset(last + n, 0, static_cast<std::size_t>(record::size - n));
      rec = last;
    }
    if (!whole) ++damaged_;
    if (verbose) reader_line(log, count, rec);
    if (control.load(rec, direct, false)) continue;
    if (inspected_ != nullptr) {
      if (whole) note_inspected(rec);
      continue;
    }
    // A check has its answer once one element took a record: a plain
    // element takes every whole record of its key and changes nothing.
    if (check_only && accepted && keyed_offers_ && whole && !verbose) continue;
    offer(rec, file, count, direct, verbose, check_only, accepted);
  }
}

void agent::offer(const char* rec, const char* name, int count, bool direct, bool verbose, bool check_only,
                  bool& accepted) {
  if (keyed_offers_) {
    char key[record::key_field];
    if (record::key(rec, key)) {
      // Files hold their records in key order: the element after the last
      // one offered is nearly always the one.
      auto it = next_offer_ != elements_.end() && std::strcmp((*next_offer_)->key(), key) == 0 ? next_offer_
                                                                                              : elements_.find(key);
      if (it != elements_.end()) next_offer_ = std::next(it);
      if (it != elements_.end() && (*it)->load(rec, direct, check_only)) {
        accepted = true;
        return;
      }
    }
  } else {
    for (element* e : elements_) {
      if (e->load(rec, direct, check_only)) {
        accepted = true;
        return;
      }
    }
  }
  if (verbose) {
    char key[record::key_field];
    record::key(rec, key);
    std::cout << "zlb-config: " << name << ":" << count << " unknown key: '" << key << "'" << std::endl;
  }
}

bool agent::read_compressed_file(int fd, unsigned long adler, bool direct, element& control, std::ostream& log,
                                 bool verbose, bool check_only) {
  io f(*this, direct);
  decompressor_.reset();
  const std::string name = std::to_string(fd);
  bool open = true;
  auto close_once = [&] {
    if (open) f.close(fd);
    open = false;
  };
  std::vector<unsigned char> input(buffer_bytes);
  unsigned char* in = input.data();
  int in_length = 0;
  // Inflated records, the last one possibly incomplete.
  std::vector<char> plain(buffer_bytes);
  int filled = 0;
  bool end_of_file = false;
  int count = 0;
  bool accepted = false;
  for (;;) {
    if (in_length == 0 && !end_of_file) {
      int n = f.read(fd, input.data(), buffer_bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        close_once();
        log << "zlb-config: " << name << ":" << count << " read failed: " << std::strerror(err) << '\n';
        return false;
      }
      if (n == 0) {
        end_of_file = true;
        close_once();
      } else {
        in = input.data();
        in_length = n;
      }
    }
    auto* out = reinterpret_cast<unsigned char*>(plain.data() + filled);
    int out_length = buffer_bytes - filled;
    int rc = decompressor_.process(in, in_length, out, out_length, false);
    filled = buffer_bytes - out_length;
    int used = 0;
    for (; filled - used >= record::size; used += record::size) {
      const char* rec = plain.data() + used;
      ++count;
      if (count > max_records_) {
        close_once();
        log << "zlb-config: " << name << ":" << count << ": too many lines" << '\n';
        return false;
      }
      const bool whole = record::intact(rec);
      if (!whole) ++damaged_;
      if (verbose) reader_line(log, count, rec);
      if (control.load(rec, direct, false)) continue;
      if (inspected_ != nullptr) {
        if (whole) note_inspected(rec);
      } else if (!check_only) {
        offer(rec, name.c_str(), count, direct, verbose, false, accepted);
      }
    }
    std::memmove(plain.data(), plain.data() + used, static_cast<std::size_t>(filled - used));
    filled -= used;
    if (rc == Z_STREAM_END) {
      close_once();
      // An incomplete last record is dropped.
      if (filled != 0) ++damaged_;
      if (decompressor_.crc() != adler) {
        // The stream's own trailer vouches for the data; only the header is off.
        log << "zlb-config: " << name << " checksum failed." << '\n';
        ++damaged_;
      }
      return true;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && !end_of_file) continue;  // wants more input
    // Damaged data, or the file ended before the stream did.
    close_once();
    return false;
  }
}

bool agent::write_file(const char* file, bool direct, std::ostream& log, bool echo, bool dry_run) {
  io f(*this, direct);
  int fd = -1;
  if (!dry_run) {
    fd = f.create(zt::platform::unit_path(file) + ".tmp");
    if (fd < 0) return false;
  }
  auto fail = [&](int number, int err) {
    f.fsync(fd);
    f.close(fd);
    discard(file, direct);
    log << "zlb-config: " << file << ":" << number << " write failed: " << std::strerror(err) << '\n';
    return false;
  };

  output out(f, fd);
  char spare[record::size];  // a dry run's record
  int err = 0;
  int number = 1;
  control_.commit();
  char* rec = dry_run ? spare : out.room(record::size, err);
  control_.unload(rec, record::size);
  if (!dry_run) out.took(record::size);
  if (echo) writer_line(log, number, control_.key(), rec);

  for (element* e : elements_) {
    ++number;
    rec = dry_run ? spare : out.room(record::size, err);
    if (rec == nullptr) return fail(number, err);
    // Committed first, so that the record carries the current value.
    if (!dry_run) e->commit();
    e->unload(rec, record::size);
    if (!dry_run) out.took(record::size);
    if (echo) writer_line(log, number, e->key(), rec);
  }
  if (dry_run) return true;
  if ((err = out.flush()) != 0) return fail(number, err);
  if (f.fsync(fd) != 0) return fail(number, errno);
  if (f.close(fd) != 0) {
    err = errno;
    discard(file, direct);
    log << "zlb-config: " << file << ":" << number << " write failed: " << std::strerror(err) << '\n';
    return false;
  }
  return true;
}

bool agent::write_compressed_file(const char* file, bool direct, std::ostream& log, bool echo, bool dry_run) {
  io f(*this, direct);
  int fd = -1;
  if (!dry_run) {
    fd = f.create(zt::platform::unit_path(file) + ".tmp");
    if (fd < 0) return false;
  }
  auto clean_up = [&] {
    f.fsync(fd);
    f.close(fd);
    discard(file, direct);
  };
  auto fail = [&](int number, int err) {
    clean_up();
    log << "zlb-config: " << file << ":" << number << " write failed: " << std::strerror(err) << '\n';
    return false;
  };

  output out(f, fd);
  int err = 0;
  if (!dry_run) {
    // The checksum is a place-holder until the stream is complete.
    const unsigned char header[8] = {magic[0], magic[1], magic[2], magic[3], 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(out.room(sizeof header, err), header, sizeof header);
    out.took(sizeof header);
  }
  compressor_.reset();
  // Runs the compressor over the input straight into the buffer, writing it
  // out whenever it fills; 0, -1 for a compressor failure, or the error of
  // a write. With finish, until the stream is complete.
  auto compress = [&](unsigned char* in, int in_length, bool finish) {
    for (;;) {
      if (out.free_bytes() == 0 && (err = out.flush()) != 0) return err;
      auto* to = reinterpret_cast<unsigned char*>(out.room(0, err));
      int room = out.free_bytes();
      int rc = compressor_.process(in, in_length, to, room, finish);
      out.took(out.free_bytes() - room);
      if (finish ? rc == Z_STREAM_END : rc == Z_OK && in_length == 0) return 0;
      if (rc != Z_OK) return -1;
    }
  };

  // Records go to the compressor a buffer at a time: fed one by one, the
  // compressor spends more on its calls than on the data.
  std::vector<char> records(buffer_bytes);
  int held = 0;
  auto feed = [&] {
    int e = held > 0 ? compress(reinterpret_cast<unsigned char*>(records.data()), held * record::size, false) : 0;
    held = 0;
    return e < 0 ? EIO : e;
  };
  int number = 1;
  control_.commit();
  control_.unload(records.data(), record::size);
  if (echo) writer_line(log, number, control_.key(), records.data());
  if (!dry_run) ++held;
  for (element* e : elements_) {
    ++number;
    if (held == buffer_records)
      if (int error = feed()) return fail(number - 1, error);
    char* rec = records.data() + static_cast<std::size_t>(held) * record::size;
    if (!dry_run) e->commit();
    e->unload(rec, record::size);
    if (echo) writer_line(log, number, e->key(), rec);
    if (!dry_run) ++held;
  }
  if (dry_run) return true;
  if (int error = feed()) return fail(number, error);

  if (int e = compress(nullptr, 0, true)) {
    if (e > 0) return fail(number, e);
    clean_up();
    log << "zlb-config: " << file << ":" << number << " compressor failed." << '\n';
    return false;
  }
  if ((err = out.flush()) != 0) return fail(number, err);
  unsigned long adler = compressor_.crc();
  unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                              static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
  if (f.lseek(fd, 4, SEEK_SET) != 4) return fail(number, errno);
  if ((err = f.write(fd, trailer, sizeof trailer)) != 0) return fail(number, err);
  if (f.fsync(fd) != 0) return fail(number, errno);
  if (f.close(fd) != 0) {
    err = errno;
    discard(file, direct);
    log << "zlb-config: " << file << ":" << number << " write failed: " << std::strerror(err) << '\n';
    return false;
  }
  return true;
}

bool agent::publish(const char* file, bool direct, std::ostream& log) {
  io f(*this, direct);
  std::string path = zt::platform::unit_path(file);
  if (f.rename(path + ".tmp", path) != 0) {
    int err = errno;
    discard(file, direct);
    log << "zlb-config: " << file << ": rename failed: " << std::strerror(err) << '\n';
    return false;
  }
  // Make the new name durable too; a file system that cannot sync a
  // directory is left to its own flushing.
  int fd = f.open(dir_of(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) {
    f.fsync(fd);
    f.close(fd);
  }
  return true;
}

void agent::discard(const char* file, bool direct) {
  io f(*this, direct);
  f.unlink(zt::platform::unit_path(file) + ".tmp");
}

}  // namespace zlb::configs
