// The Intel HEX reader of the co-processor programmer: a file read byte
// address by byte address.
//
// A record is a start character (not examined), then hex digits: byte count
// (2), load address (4), record type (2), data (2 per byte), checksum (2).
// Every record of a type below 6 is taken as data at its own 16-bit load
// address (the type never changes how addresses are read). Lines are read in
// pieces of at most 127 characters. Reading stops at the first address the
// file lacks after the current position: a gap, the end of the data, or a
// line that does not parse (so the data after it counts as missing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zt::qnv::utils::intel_hex {

class IntelHexLine {
 public:
  // The record types are 0 to 5.
  static constexpr unsigned RECORD_TYPES = 6;

  // The body (count, address, type and data) is whole, and its checksum
  // matches.
  bool ValidateLine(std::string const& line) const;
  // A valid line of a known type becomes this record; false leaves the
  // record as it was.
  bool ParseLine(std::string const& line);
  bool ContainsByteAddress(unsigned address) const;
  // The byte at an address the record contains.
  bool ReadByteAddress(unsigned address, unsigned char& byte) const;

  const std::string& Data() const { return data_; }
  unsigned LoadAddress() const { return load_address_; }
  unsigned ByteCount() const { return byte_count_; }
  unsigned RecordType() const { return record_type_; }

 private:
  std::string data_;  // 2 hex characters per byte
  std::uint16_t load_address_ = 0;
  std::uint8_t byte_count_ = 0;
  std::uint8_t record_type_ = 0;
};

class IntelHexFileManager {
 public:
  static constexpr int LINE_BUFFER = 128;

  IntelHexFileManager() = default;
  ~IntelHexFileManager();
  IntelHexFileManager(const IntelHexFileManager&) = delete;
  IntelHexFileManager& operator=(const IntelHexFileManager&) = delete;

  // Opens a file of the unit for reading; true when it opened. A file
  // already open gets an assertion report and is closed first.
  bool Init(std::string const& path);
  void Close();
  // Rewinds and searches forward for the address; true when found.
  bool SetReadAddress(unsigned address);
  // The byte at the read address, which then moves on by one; false when
  // the file has no record for it after the current position.
  bool ReadByte(unsigned char& byte);
  // Reads the file through once and rewinds it: true when every line parses
  // (blank lines only after the last record), so that reading cannot stop
  // on a damaged line.
  bool ReadsThrough();

  unsigned ReadAddress() const { return read_address_; }

 private:
  // Reads lines from the file position on until one holds the address.
  bool SearchForAddress(unsigned address);
  bool NextLine(std::string& line);

  std::FILE* file_ = nullptr;
  IntelHexLine line_;
  unsigned read_address_ = 0;
};

}  // namespace zt::qnv::utils::intel_hex
