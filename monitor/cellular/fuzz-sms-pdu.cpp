// Fuzz target: received PDUs, status reports and the UTF-8 encoder. The
// first byte picks the decoder; a decoded message must keep its promises
// (valid exactly when accepted, septets within the alphabet).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/cellular/gsm7.h"
#include "monitor/cellular/sms-parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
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
  }
  return 0;
}
