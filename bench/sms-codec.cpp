// The SMS codec's throughput: N received PDUs decoded and N SUBMITs built,
// each timed as a whole; prints "parse SECONDS" and "build SECONDS".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/cellular/sms-parser.h"
#include "monitor/cellular/wls-common.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::vector<std::string> texts, pdus;
  for (int i = 0; i < 100; ++i) texts.push_back("Query status " + std::to_string(i) + " of the unit's SMS bench");
  for (int i = 0; i < 100; ++i) {
    std::string pdu;
    unsigned length = 0;
    zt::qnv::WlsCommon::SMS::BuildSMSPdu("+614123456" + std::to_string(10 + i), texts[i], false, -1, pdu, length);
    // The SUBMIT's user data behind a DELIVER's header and time stamp.
    pdus.push_back("00040B911614325476F8000012303001020380" + pdu.substr(pdu.size() - (pdu.size() - 26)));
  }
  using clock = std::chrono::steady_clock;
  unsigned long sink = 0;
  auto start = clock::now();
  for (int i = 0; i < n; ++i) {
    auto* m = new zt::qnv::SMS::RxSMS(zt::qnv::SMS::SMS_MEMORY_SM, 1, false);
    sink += m->ParsePdu(pdus[i % 100]) ? m->GetText().size() : 0;
    m->DecrementReferenceCount();
  }
  double parse = std::chrono::duration<double>(clock::now() - start).count();
  start = clock::now();
  for (int i = 0; i < n; ++i) {
    std::string pdu;
    unsigned length = 0;
    zt::qnv::WlsCommon::SMS::BuildSMSPdu("+61400000001", texts[i % 100], false, -1, pdu, length);
    sink += length;
  }
  double build = std::chrono::duration<double>(clock::now() - start).count();
  std::printf("parse %.6f\nbuild %.6f\nsink %lu\n", parse, build, sink);
  return sink == 0;
}
