// Fuzz target: the serial PPP settings' two records as the store holds them.
// What is read must write back into records that read the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/serial/serial-ppp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  std::string params = text.substr(0, text.find('\n'));
  std::string userpass = text.find('\n') == std::string::npos ? "" : text.substr(text.find('\n') + 1);
  zt::qnv::serial::ppp::data d(0);
  zt::qnv::serial::ppp::read_params(params.c_str(), d);
  zt::qnv::serial::ppp::read_userpass(userpass.c_str(), d);
  zt::qnv::serial::ppp::data again(0);
  zt::qnv::serial::ppp::read_params(zt::qnv::serial::ppp::params_text(d).c_str(), again);
  if (zt::qnv::serial::ppp::params_text(again) != zt::qnv::serial::ppp::params_text(d)) std::abort();
  (void)zt::qnv::serial::ppp::pppd_word(d.username);
  return 0;
}
