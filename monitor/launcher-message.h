// The fixed 262-byte messages between the daemon and the process launcher on
// the local stream socket "/tmp/proc-skt".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zt::qnv::launcher {

inline constexpr std::size_t MESSAGE_SIZE = 262;
// Room for the command line of a start request, its terminating NUL included.
inline constexpr std::size_t COMMAND_SIZE = 256;
inline constexpr std::size_t MAX_COMMAND_LENGTH = COMMAND_SIZE - 1;

inline constexpr char START = 's';
inline constexpr char CANCEL = 'd';
inline constexpr char ACKNOWLEDGEMENT = 'a';
inline constexpr char RESULT = 'r';

using message = std::array<unsigned char, MESSAGE_SIZE>;

// A start request. False when the command does not fit (more than
// MAX_COMMAND_LENGTH characters) or holds a NUL; `out` is then untouched.
bool start_request(std::uint32_t id, std::string_view command, message& out);

// A cancel request for the request `id`.
message cancel_request(std::uint32_t id);

// A reply of the launcher: 'a' carries the started command's process id in
// `value`; 'r' carries a status in `value` (0: the command ran to its end) and
// the command's return value in `retval`. Other types are to be ignored.
struct reply {
  char type = 0;
  std::uint32_t id = 0;
  std::int32_t value = 0;
  std::int32_t retval = 0;
};

reply parse_reply(const message& m);

}  // namespace zt::qnv::launcher
