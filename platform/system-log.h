// The system log. Records go as datagrams to the log socket "/dev/log" of the
// unit (under the root on a host), in the form the C library's syslog sends:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: message".
#pragma once

#include <string>
#include <string_view>
#include <syslog.h>

namespace zt::platform {

// Sets the identity (and LOG_PID in options adds "[pid]") for later records.
void open_system_log(const std::string& ident, int options = 0, int facility = LOG_USER);

// Sends one record at the priority (LOG_NOTICE, ...). Never blocks: a record
// that the socket cannot take now, or with nobody listening, is dropped.
void system_log(int priority, std::string_view message);

void close_system_log();

}  // namespace zt::platform
