// The store's file formats: plain (a sequence of 236-byte records) and
// compressed (magic, Adler-32, zlib stream of the same records). Writers fill
// a temporary beside the target ("<file>.tmp", owner-only) that replaces the
// target once complete, so a reader never meets a half-written copy.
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
constexpr int input_chunk = 1024;
constexpr int output_chunk = 1024;
constexpr int batch_records = 100;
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
  // 0 when all was written, else the error to report (a short write counts
  // as a full device).
  int write(int fd, void* data, int size) {
    int n = direct_ ? static_cast<int>(::write(fd, data, static_cast<std::size_t>(size)))
                    : store_.do_write(fd, static_cast<char*>(data), size);
    if (n == size) return 0;
    return n < 0 ? errno : ENOSPC;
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
    int flags = O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, flags, file_mode);
    if (fd >= 0) fsync(fd);
    return fd;
  }

 private:
  agent& store_;
  bool direct_;
};

bool agent::read_file(const char* file, bool direct, element& control, std::ostream& log, bool verbose,
                      bool check_only) {
  damaged_ = 0;
  keyed_offers_ = std::all_of(elements_.begin(), elements_.end(),
                              [](const element* e) { return typeid(*e) == typeid(element); });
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
  char rec[record::size];
  for (;;) {
    n = f.read_full(fd, rec, record::size);
    if (n < 0) {
      int err = errno;
      f.close(fd);
      log << "zlb-config: " << file << ":" << count << " read failed: " << std::strerror(err) << '\n';
      return false;
    }
    if (n == 0) {
      f.close(fd);
      return accepted;
    }
    if (!direct) size_on_disk_ += n;
    ++count;
    if (count > max_records_) {
      f.close(fd);
      log << "zlb-config: " << file << ":" << count << ": too many lines" << '\n';
      return false;
    }
    if (n < record::size) {
      // A file cut inside a record: the missing bytes read as zeros, and the
      // copy counts as damaged whatever the record then holds.
      std::memset(rec + n, 0, static_cast<std::size_t>(record::size - n));
      ++damaged_;
    } else if (!record::intact(rec)) {
      ++damaged_;
    }
    if (verbose) reader_line(log, count, rec);
    if (control.load(rec, direct, false)) continue;
    offer(rec, file, count, direct, verbose, check_only, accepted);
  }
}

void agent::offer(const char* rec, const char* name, int count, bool direct, bool verbose, bool check_only,
                  bool& accepted) {
  if (keyed_offers_) {
    char key[record::key_field];
    if (record::key(rec, key)) {
      auto it = elements_.find(key);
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
  unsigned char input[input_chunk];
  unsigned char* in = input;
  int in_length = 0;
  char rec[record::size];
  unsigned char* out = reinterpret_cast<unsigned char*>(rec);
  int out_length = record::size;
  bool end_of_file = false;
  int count = 0;
  bool accepted = false;
  for (;;) {
    if (in_length == 0 && !end_of_file) {
      int n = f.read(fd, input, sizeof input);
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
        in = input;
        in_length = n;
      }
    }
    int rc = decompressor_.process(in, in_length, out, out_length, false);
    if (out_length == 0) {
      ++count;
      if (count > max_records_) {
        close_once();
        log << "zlb-config: " << name << ":" << count << ": too many lines" << '\n';
        return false;
      }
      if (!record::intact(rec)) ++damaged_;
      if (verbose) reader_line(log, count, rec);
      if (!control.load(rec, direct, false) && !check_only)
        offer(rec, name.c_str(), count, direct, verbose, false, accepted);
      out = reinterpret_cast<unsigned char*>(rec);
      out_length = record::size;
    }
    if (rc == Z_STREAM_END) {
      close_once();
      // An incomplete last record is dropped.
      if (out_length != record::size) ++damaged_;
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

  const int room = batch_writes_ ? batch_records : 1;
  std::vector<char> buffer(static_cast<std::size_t>(room) * record::size);
  int number = 1;
  control_.commit();
  control_.unload(buffer.data(), record::size);
  if (!dry_run)
    if (int err = f.write(fd, buffer.data(), record::size)) return fail(number, err);
  if (echo) writer_line(log, number, control_.key(), buffer.data());

  int used = 0;
  for (element* e : elements_) {
    ++number;
    char* slot = buffer.data() + static_cast<std::size_t>(used) * record::size;
    // Committed first, so that the record carries the current value.
    if (!dry_run) e->commit();
    e->unload(slot, record::size);
    if (echo) writer_line(log, number, e->key(), slot);
    if (dry_run) continue;
    if (++used == room) {
      if (int err = f.write(fd, buffer.data(), used * record::size)) return fail(number, err);
      used = 0;
    }
  }
  if (dry_run) return true;
  if (used > 0)
    if (int err = f.write(fd, buffer.data(), used * record::size)) return fail(number, err);
  if (f.fsync(fd) != 0) return fail(number, errno);
  if (f.close(fd) != 0) {
    int err = errno;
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

  if (!dry_run) {
    // The checksum is a place-holder until the stream is complete.
    unsigned char header[8] = {magic[0], magic[1], magic[2], magic[3], 0xFF, 0xFF, 0xFF, 0xFF};
    if (int err = f.write(fd, header, sizeof header)) {
      clean_up();
      log << "zlb-config: " << file << ": write header failed: " << std::strerror(err) << '\n';
      return false;
    }
  }
  compressor_.reset();
  unsigned char chunk[output_chunk];
  // Feeds one record, writing out what the compressor gives; 0 or an error.
  auto feed = [&](char* rec) {
    unsigned char* in = reinterpret_cast<unsigned char*>(rec);
    int in_length = record::size;
    while (in_length > 0) {
      unsigned char* out = chunk;
      int out_length = output_chunk;
      if (compressor_.process(in, in_length, out, out_length, false) != Z_OK) return EIO;
      if (int produced = output_chunk - out_length; produced > 0)
        if (int err = f.write(fd, chunk, produced)) return err;
    }
    return 0;
  };

  char rec[record::size];
  int number = 1;
  control_.commit();
  control_.unload(rec, record::size);
  if (!dry_run)
    if (int err = feed(rec)) return fail(number, err);
  if (echo) writer_line(log, number, control_.key(), rec);
  for (element* e : elements_) {
    ++number;
    if (!dry_run) e->commit();
    e->unload(rec, record::size);
    if (!dry_run)
      if (int err = feed(rec)) return fail(number, err);
    if (echo) writer_line(log, number, e->key(), rec);
  }
  if (dry_run) return true;

  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    unsigned char* in = nullptr;
    int in_length = 0;
    unsigned char* out = chunk;
    int out_length = output_chunk;
    rc = compressor_.process(in, in_length, out, out_length, true);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      clean_up();
      log << "zlb-config: " << file << ":" << number << " compressor failed." << '\n';
      return false;
    }
    if (int produced = output_chunk - out_length; produced > 0)
      if (int err = f.write(fd, chunk, produced)) return fail(number, err);
  }
  unsigned long adler = compressor_.crc();
  unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                              static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
  if (f.lseek(fd, 4, SEEK_SET) != 4) return fail(number, errno);
  if (int err = f.write(fd, trailer, sizeof trailer)) return fail(number, err);
  if (f.fsync(fd) != 0) return fail(number, errno);
  if (f.close(fd) != 0) {
    int err = errno;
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
