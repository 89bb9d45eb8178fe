// The serial server's event-loop callbacks never let an error out: one that
// escaped would end the loop, and with it every port. A callback runs its
// body through contain(), which turns an error into one line naming the
// port; the caller then takes that side of the port down.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <sstream>
#include <string>

#include "zlb/buffers/error.h"
#include "zlb/os/error.h"
#include "zlb/serial/line-limiter.h"
#include "zlb/tcpip/error.h"

namespace zlb::serial {

// Runs body; true when it finished, false when an error left it, after the
// line "<who>: <the error>" (at most one a second).
template <class Body>
bool contain(std::string const& who, line_limiter& lines, Body&& body) {
  std::ostringstream text;
  try {
    body();
    return true;
  } catch (abi::__forced_unwind&) {
    // A cancelled thread unwinds through here and must go on unwinding.
    throw;
  } catch (zlb::tcpip::error const& e) {
    text << e;
  } catch (zlb::buffers::error const& e) {
    text << e;
  } catch (zlb::os::error const& e) {
    text << e;
  } catch (std::exception const& e) {
    text << e.what();
  } catch (...) {
    text << "unknown error";
  }
  lines.print(who + ": " + text.str());
  return false;
}

}  // namespace zlb::serial
