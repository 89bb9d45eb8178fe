// Fuzz target: received PDUs, status reports, the UTF-8 encoder, the
// known-SMS list file and the holding of concatenated parts. The first byte
// picks the reader; a decoded message must keep its promises (valid exactly
// when accepted, a part's place within its count, septets within the
// alphabet, never more parts held than the bound).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "monitor/cellular/gsm7.h"
#include "monitor/cellular/sms-parser.h"
#include "monitor/cellular/wls-3g-sms-driver.h"
#include "monitor/cellular/wls-3g-sms-parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto* m = new zt::qnv::SMS::RxSMS(zt::qnv::SMS::SMS_MEMORY_SM, 1, false);
      bool ok = m->ParsePdu(text);
      if (ok != m->IsInformationValid()) std::abort();
      if (m->IsPart() && (m->PartCount() < 2 || m->PartSequence() < 1 || m->PartSequence() > m->PartCount()))
        std::abort();
      m->DecrementReferenceCount();
      break;
    }
    case 4: {
      // One PDU a line, each a new part at its own index, a second apart.
      zt::qnv::wls_3g::SmsParts parts;
      std::vector<zt::qnv::SMS::RxSMS*> back;
      unsigned index = 0;
      for (size_t at = 0; at <= text.size() && index < 200;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto* m = new zt::qnv::SMS::RxSMS(zt::qnv::SMS::SMS_MEMORY_SM, ++index, false);
        if (m->ParsePdu(text.substr(at, end - at)) && m->IsPart()) {
          auto o = parts.add(m, index);
          back.insert(back.end(), o.whole.begin(), o.whole.end());
          back.insert(back.end(), o.loose.begin(), o.loose.end());
          if (parts.held() > zt::qnv::wls_3g::SmsParts::most_held) std::abort();
        }
        m->DecrementReferenceCount();
        at = end + 1;
      }
      auto gone = parts.expired(~0UL);
      back.insert(back.end(), gone.begin(), gone.end());
      if (parts.held() != 0) std::abort();
      for (auto* m : back) {
        if (m->IsHeld()) std::abort();
        m->DecrementReferenceCount();
      }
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
