// Building and reading the launcher's messages. Numbers are in the unit's own
// byte order, as the launcher on the same unit reads them.
#include "monitor/launcher-message.h"

#include <cstring>

namespace zt::qnv::launcher {

namespace {

constexpr std::size_t TYPE_AT = 0;
constexpr std::size_t ID_AT = 2;
constexpr std::size_t COMMAND_AT = 6;
constexpr std::size_t VALUE_AT = 6;
constexpr std::size_t RETVAL_AT = 10;

template <typename T>
void put(message& m, std::size_t at, T v) {
  std::memcpy(m.data() + at, &v, sizeof v);
}

template <typename T>
T get(const message& m, std::size_t at) {
  T v;
  std::memcpy(&v, m.data() + at, sizeof v);
  return v;
}

message header(char type, std::uint32_t id) {
  message m{};
  m[TYPE_AT] = static_cast<unsigned char>(type);
  put(m, ID_AT, id);
  return m;
}

}  // namespace

bool start_request(std::uint32_t id, std::string_view command, message& out) {
  if (command.size() > MAX_COMMAND_LENGTH || command.find('\0') != std::string_view::npos) return false;
  out = header(START, id);
  std::memcpy(out.data() + COMMAND_AT, command.data(), command.size());
  return true;
}

message cancel_request(std::uint32_t id) { return header(CANCEL, id); }

reply parse_reply(const message& m) {
  reply r;
  r.type = static_cast<char>(m[TYPE_AT]);
  r.id = get<std::uint32_t>(m, ID_AT);
  r.value = get<std::int32_t>(m, VALUE_AT);
  r.retval = get<std::int32_t>(m, RETVAL_AT);
  return r;
}

}  // namespace zt::qnv::launcher
