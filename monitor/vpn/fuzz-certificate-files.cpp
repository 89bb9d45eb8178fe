// Fuzz target: the store's three file readers (the settings file, the
// PKCS#12 reader's output, a certificate's text dump) over one input each,
// in a unit root of the target's own. The fingerprint type stays 0..2.
#include "monitor/vpn/certificates.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool rooted = [] {
    static char dir[] = "/tmp/fuzz-certificates-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("ZT_ROOT", dir, 1);
    std::atexit([] { std::filesystem::remove_all(dir); });
    return zt::platform::make_parent_dirs("/etc/config/x");
  }();
  (void)rooted;
  const std::string text(reinterpret_cast<const char*>(data), size);
  zt::qnv::Certificates::CertificateStore store(0);
  for (const std::string& file : {store.Path(zt::qnv::Certificates::AUX_DATA), std::string("/etc/config/input")})
    std::ofstream(zt::platform::unit_path(file), std::ios::binary | std::ios::trunc) << text;
  store.ReadConfigurationFile();
  if (store.scepServerFingerprintType < 0 || store.scepServerFingerprintType > 2) std::abort();
  char const* error = "";
  store.ReadParserOutput("/etc/config/input", error);
  store.ScanPublicCertificateFile("/etc/config/input");
  return 0;
}
