// The files pppd and chat are started with, made from the SIM's profile.
#include <string>

#include "monitor/cellular/wls-3g-ppp-data.h"
#include "monitor/shell-escape.h"
#include "platform/root.h"

namespace zt::qnv::wls_3g::ppp {

namespace {

// Turns one profile and the link's settings into the files that chat and pppd are started with: a
// connect script, a hangup script, an options file and the interface-up script. The values are
// checked first, then each file is written in turn, and the first failure ends the work with
// false. The password entry is filled only after the files are all written, so a failed run leaves
// the caller's secret as it was, though earlier files may already be replaced.
constexpr char const* CONNECT = "/tmp/config/ppp-connect";
constexpr char const* HANGUP = "/tmp/config/ppp-hangup";
constexpr char const* OPTIONS = "/tmp/config/options.3g";
constexpr char const* UP_COMMAND = "/tmp/ppp-if-up";
constexpr int LINE_SPEED = 38400;

// A value the shell takes literally: single quotes, an embedded quote as
// '\''.
std::string shell_literal(std::string const& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool has_control(std::string const& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// pppd's word syntax: one double-quoted word, quote and backslash escaped.
std::string option_word(std::string const& value) {
  std::string out = "\"";
  for (char c : value) {
    // Without the added backslash a quote in the value would end the word early: a"b becomes
    // "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The manager allows on-demand mode for these same two types.
bool on_demand_module(int type) { return type == 3 || type == 4; }

}  // namespace

// Makes the same checks as profile::validate but leaves in_use alone, so it can take a const
// profile.
bool profile_complete(profile const& p) {
  if (p.dial.empty() || p.apn.peek()[0] == '\0') return false;
  if (p.auth != ::zt::qnv::ppp::auth_none && (p.user.peek()[0] == '\0' || p.pass.peek()[0] == '\0')) return false;
  return true;
}

bool write_up_command(std::string const& label) {
  zt::platform::make_parent_dirs(UP_COMMAND);
  FileWriter w(label, UP_COMMAND, true);
  if (!w.Open(true)) return false;
  w.Write(up_command_text().c_str());
  bool ok = !w.HasError();
  w.Close();
  return ok;
}

bool write_ppp_files(profile const& p, link_files const& link, ::zt::qnv::ppp::password_entry& secret) {
  if (!profile_complete(p)) return false;
  const std::string user = p.user.peek();
  const std::string options_line = std::string("OPTIONS=\"") + (link.debug ? "-v" : "") + "\"";
  // Chat and pppd read these as lines: a line end inside a value would
  // start a command or an option of its own.
  if (has_control(user) || has_control(p.dial) || !apn_acceptable(p.apn.peek())) return false;

  zt::platform::make_parent_dirs(CONNECT);
  {
    // The file is written under its own scope, and its error state is read before Close and
    // decides whether the next file is begun.
    FileWriter w(link.label, CONNECT, true);
    if (!w.Open(true)) {
      w.Close();
      return false;
    }
    w.WriteLine("#!/bin/sh");
    w.WriteLine("");
    w.WriteFormattedLine("/bin/rm -f %s ", "/var/run/ppp0.connectstate");
    w.WriteLine(("DIALSTR=" + shell_literal(p.dial)).c_str());
    w.WriteLine(("APNSTR=" + shell_literal(p.apn.peek())).c_str());
    // These variables are set only for these modules and only with authentication; otherwise the
    // base script sees neither of them.
    if (on_demand_module(link.module_type) && p.auth != ::zt::qnv::ppp::auth_none) {
      w.WriteLine(p.auth == ::zt::qnv::ppp::auth_chap ? "ADDCMD=\"AT^SCFG=GPRS/Auth,0\""
                                                      : "ADDCMD=\"AT^SCFG=GPRS/Auth,1\"");
      w.WriteLine("ADDRESP=\"OK\"");
    }
    w.WriteLine(options_line.c_str());
    // The base script is copied in last, so the variables assigned above are set by the time its
    // lines run.
    w.CopyFromFile("/etc/ppp-connect-base");
    bool ok = !w.HasError();
    w.Close();
    if (!ok) return false;
  }
  {
    FileWriter w(link.label, HANGUP, true);
    if (!w.Open(true)) {
      w.Close();
      return false;
    }
    w.WriteLine("#!/bin/sh");
    w.WriteLine(options_line.c_str());
    w.WriteLine("/bin/chat $OPTIONS \\");
    w.WriteLine(" TIMEOUT 5 \\");
    // Chat reads \d as a one second delay, \p as a tenth of a second and \c as no line end, so the
    // +++ goes out with silence on both sides. The single quotes keep the backslashes for chat.
    w.WriteLine(" '' '\\d\\p+++\\d\\p\\c' \\");
    // Chat waits for OK; if none comes within the 5 seconds it sends ATH0E1 and waits again. After
    // that ATH0E1 is sent in any case.
    w.WriteLine(" 'OK-ATH0E1-OK' ATH0E1 \\");
    w.WriteLine(" OK ");
    w.WriteLine("");
    bool ok = !w.HasError();
    w.Close();
    if (!ok) return false;
  }
  {
    FileWriter w(link.label, OPTIONS, false, 0700);
    if (!w.Open(true)) {
      w.Close();
      return false;
    }
    const bool always_on = link.effective_mode == link_always_on;
    // Only link_always_on takes the plain base; every other effective mode gets the on-demand one.
    w.CopyFromFile(always_on ? "/etc/options-base" : "/etc/options-base-demand");
    if (w.HasError()) {
      w.Close();
      return false;
    }
    if (p.auth != ::zt::qnv::ppp::auth_none) w.WriteLine(("user " + option_word(user)).c_str());
    // The speed and the device are written only for an always-on link; on demand, the manager
    // hands the device to the dialer instead.
    if (always_on) {
      w.WriteFormatted("ip-up %s\n", UP_COMMAND);
      if (link.debug) w.Write("debug\n");
      w.WriteFormatted("%d\n", LINE_SPEED);
      w.WriteFormatted("%s\n", link.device.c_str());
    } else {
      if (link.debug) w.Write("debug\n");
      w.WriteFormatted("ip-up %s\n", UP_COMMAND);
    }
    bool ok = !w.HasError();
    w.Close();
    if (!ok) return false;
  }
  if (!write_up_command(link.label)) return false;

  if (p.auth == ::zt::qnv::ppp::auth_none) {
    // The other members keep their old values; in_use alone marks the entry as not applying.
    secret.in_use = false;
  } else {
    // Anything other than PAP is entered as CHAP; auth_none was dealt with above.
    secret.flags = p.auth == ::zt::qnv::ppp::auth_pap ? ::zt::qnv::ppp::password_entry::PAP
                                                      : ::zt::qnv::ppp::password_entry::CHAP;
    secret.in_use = true;
    secret.client = user;
    secret.server.clear();
    secret.secret = p.pass.peek();
  }
  return true;
}

}  // namespace zt::qnv::wls_3g::ppp
