// The one filter for text that came from outside (an image header, a
// download's or a peer's answer, a module's reply) before it reaches the
// console, a telnet session or the system log.
#pragma once

#include <string>
#include <string_view>

namespace zt::qnv::log {

// Printable ASCII (space to '~') as it is, every other octet as "\xNN" in
// lower-case hex, so that no escape sequence or line break of the sender's
// reaches a terminal or starts a log line of its own.
std::string outside_text(std::string_view text);

}  // namespace zt::qnv::log
