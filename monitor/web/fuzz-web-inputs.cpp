// Fuzz target: what a request brings to the pages' checks. The first three
// lines are a Host, an Origin and a Referer header; the rest is a typed
// text, through every filter with a length the input chooses (the result
// never grows and holds only what its filter takes), and as a source MAC
// criterion (stored only in its one form), and as the network pages' MAC,
// poll address, address field, address with a mask, account texts and a
// number in a range (a refused one changes nothing).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/web/firewall-match-handlers.h"
#include "zlb/web/arguments.h"
#include "zlb/web/changes.h"
#include "zlb/web/filters.h"
#include "zlb/web/network-inputs.h"
#include "zlb/web/request-test-support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = input.find('\n', at);
    if (end == std::string::npos) break;
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  while (lines.size() < 3) lines.emplace_back();
  std::string text = at < input.size() ? input.substr(at) : std::string();
  text = text.c_str();  // a typed text ends at its first NUL
  for (bool secure : {false, true})
    zlb::web::same_origin(lines[0].c_str(), lines[1].empty() ? nullptr : lines[1].c_str(),
                          lines[2].empty() ? nullptr : lines[2].c_str(), secure);

  const int max = size > 0 ? data[0] % 130 : 0;
  using zt::qnv::web::filter_types;
  for (int f = zt::qnv::web::filter_name; f <= zt::qnv::web::filter_email; ++f) {
    std::string copy = text;
    std::string out = zt::qnv::web::trim_and_filter(copy.data(), max, static_cast<filter_types>(f));
    if (out.size() > text.size() || out.size() > static_cast<std::size_t>(max)) std::abort();
    for (char c : out)
      if (!zt::qnv::web::valid_char(static_cast<unsigned char>(c), static_cast<filter_types>(f))) std::abort();
  }

  zt::qnv::firewall::packet_match match;
  const char* argv[] = {"src-mac", text.c_str(), "1"};
  zt::qnv::web::testing::answer_request r;
  zt::qnv::web::firewall_match_set_handler(match, r.request(), 3, argv);
  if (r.result() == "0" && match.mac.size() != 17) std::abort();

  std::string mac;
  if (zt::qnv::web::canonical_mac(text.c_str(), mac) && (mac.size() != 17 || text.size() != 17)) std::abort();
  if (zt::qnv::web::valid_poll_address(text.c_str())) {
    for (unsigned char c : text)
      if (!std::isalnum(c) && c != '-' && c != '.' && c != ':') std::abort();
  }
  const zlb::tcpip::address sentinel(0x0A000001UL, 7);
  zlb::tcpip::address field = sentinel;
  if (zt::qnv::web::page_address(text.c_str(), field)) {
    if (field.is_valid() && field.get_host_port() != 7) std::abort();
  } else if (field != sentinel) {
    std::abort();
  }
  zlb::tcpip::address masked = sentinel;
  int prefix = 9;
  std::string copy = text;
  if (zt::qnv::web::parse_ip_mask(copy.data(), masked, prefix)) {
    if (prefix < -1 || prefix > 32) std::abort();
  } else if (masked != sentinel || prefix != 9) {
    std::abort();
  }
  if (copy != text) std::abort();
  long number = -77;
  if (zt::qnv::web::number_in_range(text.c_str(), -5, 70000, number)) {
    if (number < -5 || number > 70000) std::abort();
  } else if (number != -77) {
    std::abort();
  }
  if (!zt::qnv::web::has_control_characters(text.c_str())) {
    for (unsigned char c : text)
      if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
