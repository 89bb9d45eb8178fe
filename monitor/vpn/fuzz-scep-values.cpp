// Fuzz target: the enrolment values a page sends (fields split at NUL) as
// they become the fingerprint and the openssl request configuration. An
// accepted configuration never holds a line the values added.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/vpn/scep-manager.h"

namespace zs = zt::qnv::scep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> f(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && f.size() < 9)
      f.emplace_back();
    else
      f.back() += static_cast<char>(data[i]);
  }
  f.resize(9);
  const std::string fp = zs::NormaliseFingerprint(f[0]);
  for (char c : fp)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') std::abort();
  const std::string subject = zs::BuildSubject(f[1], f[2], f[3], f[4], f[5], f[6]);
  const std::string alt = zs::BuildAlternateNameString(static_cast<zs::AlternateNameType>(size % 3), f[7]);
  zs::SCEPRequestParameters p("u", zs::FINGERPRINT_NONE, fp, false, f[8], 15, subject, alt, 1024, 0, false);
  std::string text;
  if (!zs::SCEPRequest::RequestConfiguration(p, text)) return 0;
  // Every line is one of the frame's, each header at most once, or a
  // key=value line with a plain key.
  static const std::vector<std::string> frame = {"[ req ]", "prompt=no",
      "distinguished_name = req_distinguished_name", "attributes = req_attributes", "[ req_attributes ]",
      "[ req_distinguished_name ]", "[ req_alt_name ]", ""};
  std::vector<int> seen(frame.size(), 0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) std::abort();  // every line ends
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    bool known = false;
    for (std::size_t k = 0; k < frame.size(); ++k) {
      if (line != frame[k]) continue;
      known = true;
      if (line.size() > 0 && line[0] == '[' && ++seen[k] > 1) std::abort();
    }
    if (known) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) std::abort();
    for (std::size_t i = 0; i < eq; ++i)
      if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '.') std::abort();
  }
  // Every '$' and '\' comes escaped.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' && text[i] != '\\') continue;
    if (i + 1 >= text.size() && text[i] == '\\') std::abort();
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    std::abort();
  }
  return 0;
}
