// The writer of configuration files, scripts and secrets for outside
// programs. Files are never written through a link planted in their place.
// The writer reports every failure once on standard output and stops later
// writes until the file is opened again; a private file written whole
// reports nothing and leaves the message to its caller.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace zt::qnv {

// Owner-only: the mode of a file that holds a key, a password or a secret.
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Opens a unit file for writing from offset 0, emptied when truncate,
// created with mode, never through a link in its place; -1 (errno) when it
// cannot.
int open_for_writing(const std::string& path, bool truncate, mode_t mode);

// A unit file created or emptied owner-only (0600, given also to a file
// that was there before) holding the text, its directories made; false on
// any failure.
bool write_private_file(const std::string& path, const std::string& text);

// A unit file made afresh holding the text: whatever stood in its place (a
// file, or a link someone left in a directory everybody writes to) goes
// first, and the file is created, never through a link, with mode (given
// also where the umask narrowed it), its directories made; false on any
// failure.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode);

class FileWriter {
 public:
  // name prefixes the messages; path is a unit path. An executable file is
  // made runnable by all but writable by its owner only; a mode other than
  // 0 is given to the file at every open instead (0600 for one that holds
  // a secret, 0700 for a script that is its owner's alone).
  FileWriter(const std::string& name, const std::string& path, bool executable, mode_t mode = 0);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Opens for writing from offset 0, creating the file owner-only (0700).
  bool Open(bool truncate);
  void WriteBinary(const char* data, unsigned length);
  void Write(const char* text);
  void WriteLine(const char* text);
  // At most 399 characters per call.
  void WriteFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteFormattedLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends the content of another file (a unit path).
  void CopyFromFile(const char* source);
  void Close();

  // Whether a write failed since the last Open.
  bool HasError() const { return error_; }

 private:
  static constexpr unsigned LINE_SIZE = 400;
  char* line_buffer();
  void fail(const std::string& what, const std::string& file, const std::string& reason);

  std::string name_;
  std::string path_;
  bool executable_;
  mode_t mode_;
  std::unique_ptr<char[]> line_;
  int fd_ = -1;
  bool error_ = false;
};

}  // namespace zt::qnv
