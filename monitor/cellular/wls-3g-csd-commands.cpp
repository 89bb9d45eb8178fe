// The modem emulator's "+CBST", "+IPR" and "+CCLK" for the CSD ports.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "monitor/cellular/wls-3g-csd.h"
#include "monitor/utils.h"
#include "zlb/serial/controller.h"

namespace zt::qnv::wls_3g::csd {

namespace {
// Answers three AT commands for the CSD ports in their set, query and test forms. Each handler has
// classify sort the command text and find the offset of the value, then puts a reply framed by the
// S3 and S4 characters into the response or changes a setting. It returns a position in the
// command text, offset for a query and the full length otherwise, or custom_error when form, port
// or value is not accepted. The bearer speed goes to the shared settings, the line speed to the
// port's saved_speed, the clock to the host.
enum forms : int { form_set = 2, form_query = 3, form_test = 4 };

std::string ends(zlb::serial::modem::command_context const& c) { return std::string{c.S3, c.S4}; }

int classify(zlb::serial::modem::command_context const& c, unsigned name_length, int& offset) {
  offset = 0;
  // 0 equals none of the three forms, so a context without text ends in custom_error.
  if (c.text == nullptr || c.length < 0) return 0;
  return zlb::serial::modem::AtParseCommand(name_length, c.text, static_cast<unsigned>(c.length), offset);
}
}  // namespace

int data_pipe::at_command_set_cbst(zlb::serial::modem::command_context& c) {
  int offset = 0;
  const int form = classify(c, 5, offset);
  if (form == form_test) {
    c.response = ends(c) + "+CBST" + ": (),(0),(1)" + ends(c);
    return c.length;
  }
  if (form == form_query) {
    char t[32];
    std::snprintf(t, sizeof t, "%d,0,1", static_cast<int>(settings.bearer.current));
    c.response = ends(c) + "+CBST" + ": " + t + ends(c);
    return offset;
  }
  if (form != form_set) return zlb::serial::modem::custom_error;
  const std::string text(c.text + offset, static_cast<std::size_t>(c.length - offset));
  // Up to three decimal fields; the second and third default to 0 and 1.
  int values[3] = {0, 0, 1};
  int count = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = text.find(',', at);
    std::string field = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // The count is checked before the store below, so a fourth field cannot overrun values. Six
    // digits at most keep std::stoi in range, and an empty field is refused: "7," fails while "7"
    // becomes 7, 0, 1.
    if (count == 3 || field.empty() || field.size() > 6 || field.find_first_not_of("0123456789") != std::string::npos)
      return zlb::serial::modem::custom_error;
    values[count++] = std::stoi(field);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  CbstSpeeds s{};
  if (!ConvertCbstSpeeds(values[0], s) || values[1] != 0 || values[2] != 1) return zlb::serial::modem::custom_error;
  // Changes the speed in use but not bearer.saved, the one that config_text writes out.
  settings.bearer.current = s;
  return c.length;
}

int data_pipe::at_command_set_ipr(zlb::serial::modem::command_context& c) {
  int offset = 0;
  const int form = classify(c, 4, offset);
  zlb::serial::controller* sc = host_.serial_controller();
  const int port = sc ? sc->get_serial_index(c.port) : -1;
  ext_pipe* p = get_pipe(port);
  if (p == nullptr) return zlb::serial::modem::custom_error;
  if (form == form_query) {
    c.response = ends(c) + "+IPR: " + std::to_string(p->saved_speed().GetCurrent()) + ends(c);
    return offset;
  }
  if (form == form_test) {
    c.response = ends(c) + "+IPR: (0),(300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)" + ends(c);
    return c.length;
  }
  if (form != form_set) return zlb::serial::modem::custom_error;
  std::string value(c.text + offset, static_cast<std::size_t>(c.length - offset));
  value = value.substr(0, value.find(','));
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
    return zlb::serial::modem::custom_error;
  // SetCurrent also refuses while an earlier change, on whichever port, is still being applied, so
  // a known speed can end in an error here.
  if (!p->saved_speed().SetCurrent(std::stoi(value))) return zlb::serial::modem::custom_error;
  return c.length;
}

int data_pipe::ATCommandCCLK(zlb::serial::modem::command_context& c) {
  int offset = 0;
  const int form = classify(c, 5, offset);
  zlb::serial::controller* sc = host_.serial_controller();
  if (sc == nullptr || sc->get_serial_index(c.port) < 0) return zlb::serial::modem::custom_error;
  if (form == form_test) {
    c.response = ends(c);
    return c.length;
  }
  if (form == form_query) {
    long now = 0;
    bool zone_set = false;
    int zone = 0;
    host_.get_time(now, zone_set, zone);
    time_t t = static_cast<time_t>(now);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    if (zone_set)
      std::snprintf(text, sizeof text, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", tm.tm_year % 100, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone < 0 ? '-' : '+', zone < 0 ? -zone : zone);
    else
      std::snprintf(text, sizeof text, "%02d/%02d/%02d,%02d:%02d:%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.response = ends(c) + "+CCLK" + ": \"" + text + "\"" + ends(c);
    return offset;
  }
  if (form != form_set) return zlb::serial::modem::custom_error;
  std::string value(c.text + offset, static_cast<std::size_t>(c.length - offset));
  if (value.size() < 2 || value.front() != '"') return zlb::serial::modem::custom_error;
  std::size_t close = value.find('"', 1);
  if (close == std::string::npos) return zlb::serial::modem::custom_error;
  std::string inner = value.substr(1, close - 1);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, z = 0;
  // The sign of the zone is what ends the seconds: "24/05/01,12:30:45+08" gives s = 45 and z = 8,
  // seven fields. Without a zone six are read.
  int n = std::sscanf(inner.c_str(), "%d/%d/%d,%d:%d:%d%d", &y, &mo, &d, &h, &mi, &s, &z);
  if (n != 6 && n != 7) return zlb::serial::modem::custom_error;
  // Second 60 leaves room for a leap second. The day is not checked against the month; timegm
  // carries 31 April over to 1 May.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return zlb::serial::modem::custom_error;
  // Years 70 to 84 are acknowledged without touching the clock.
  if (y >= 70 && y <= 84) return c.length;
  int year;
  // Two-digit years split around that gap: 24 is 2024, 99 is 1999. From 100 to 1899 the value
  // counts from 1900, so 124 is 2024 as well.
  if (y >= 0 && y <= 69)
    year = 2000 + y;
  else if (y >= 85 && y <= 99)
    year = 1900 + y;
  else if (y >= 100 && y < 1900)
    year = 1900 + y;
  else if (y >= 1900)
    year = y;
  else
    return zlb::serial::modem::custom_error;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // The zone is multiplied by 15, so 8 quarter hours go on as 120 minutes; 2147483647 is passed
  // when no zone was given.
  host_.set_time(static_cast<long>(timegm(&tm)), n == 7 ? z * 15 : 2147483647);
  return c.length;
}

}  // namespace zt::qnv::wls_3g::csd
