// Fuzz target: received PDUs, status reports, the UTF-8 encoder and the
// known-SMS list file. The first byte picks the reader; a decoded message must keep its promises
// (valid exactly when accepted, septets within the alphabet).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "monitor/cellular/gsm7.h"
#include "monitor/cellular/sms-parser.h"
#include "monitor/cellular/wls-3g-sms-driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto* m = new zt::qnv::SMS::RxSMS(zt::qnv::SMS::SMS_MEMORY_SM, 1, false);
      bool ok = m->ParsePdu(text);
      if (ok != m->IsInformationValid()) std::abort();
      m->DecrementReferenceCount();
      break;
    }
    case 1: {
      zt::qnv::SMS::SMSStatusReport r;
      zt::qnv::SMS::ParseSMSStatusReport(static_cast<int>(text.size()), text, r);
      break;
    }
    case 2: {
      std::vector<unsigned char> out;
      zt::qnv::GSM7::MapUTF8ToGSM7("SMS", text, out);
      for (unsigned char s : out)
        if (s > 0x7F) std::abort();
      break;
    }
    case 3: {
      std::map<unsigned, zt::qnv::SMS::RxSMS*> known;
      zt::qnv::wls_3g::SmsReceive::ParseKnownList(text, known);
      for (auto& [modem, m] : known) {
        if (modem >= 2000 || m->IsInformationValid()) std::abort();
        m->DecrementReferenceCount();
      }
      break;
    }
  }
  return 0;
}
