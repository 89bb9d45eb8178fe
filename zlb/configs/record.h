// The 236-byte record of every configuration file: key field, checksum,
// value field. Every reader and writer of records goes through here so that
// nothing reads or writes past a record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlb::configs::record {

constexpr int size = 236;
constexpr int key_field = 33;  // key, zero-padded; at most 32 characters
constexpr int max_key = key_field - 1;
constexpr int checksum_offset = 34;  // four lower-case hexadecimal digits
constexpr int value_offset = 39;
constexpr int value_field = 197;  // value, zero-padded; byte 235 is always zero
constexpr int max_value = value_field - 1;

// Checksum of a key followed by a value (CRC-16/MCRF4XX).
std::uint16_t checksum(const char* key, std::size_t key_length, const char* value, std::size_t value_length);

// Builds the record of key and value into out (exactly `size` bytes).
void format(char* out, const char* key, std::uint16_t crc, const char* value);

// The key of a record, copied into out (key_field bytes, terminated).
// False when the key field holds no terminating zero.
bool key(const char* rec, char* out);

// Length of the value of a record: up to its first zero, never past byte 235.
std::size_t value_length(const char* rec);

// The checksum field as a number, or -1 when the field is empty.
int checksum_field(const char* rec);

// True when the record is whole: its checksum holds for its own key and
// value, and every other byte is what the writer puts there.
bool intact(const char* rec);

}  // namespace zlb::configs::record
