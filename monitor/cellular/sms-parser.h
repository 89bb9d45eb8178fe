// Received SMS as the module lists them (PDU mode) and the status reports it
// delivers: the stores, the message states, the decoders.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace zt::qnv::SMS {

enum SmsMemory : int { SMS_MEMORY_NONE = 0, SMS_MEMORY_SM = 1, SMS_MEMORY_ME = 2 };
char const* SmsMemoryStr(SmsMemory m);
SmsMemory ConvertSmsMemory(std::string const& text);
bool ConvertSmsMemory(int value, SmsMemory& out);

enum StatusOfMessageInMemory : int {
  REC_UNREAD = 0,
  REC_READ = 1,
  STO_UNSENT = 2,
  STO_SENT = 3,
  ALL_MESSAGES = 4
};
char const* StatusOfMessageInMemoryStr(StatusOfMessageInMemory s);
bool ConvertStatusOfMessageInMemory(std::string const& text, StatusOfMessageInMemory& out);

// A received (or stored outgoing) message. Reference counted: every holder
// keeps one reference; the last release deletes it.
class RxSMS {
 public:
  RxSMS(SmsMemory memory, unsigned index, bool read);
  RxSMS(RxSMS const&) = delete;
  RxSMS& operator=(RxSMS const&) = delete;

  void IncrementReferenceCount() const;
  void DecrementReferenceCount() const;

  // Decodes an SMS-DELIVER or SMS-SUBMIT in hexadecimal; false, with the
  // information left not valid, for anything malformed.
  bool ParsePdu(std::string const& hex);
  void SetInformationIsNotValid();

  SmsMemory GetMemory() const { return memory_; }
  unsigned GetIndex() const { return index_; }
  bool HasBeenRead() const { return read_.load(); }
  // True only when the message was not read before.
  bool MarkAsRead() { return !read_.exchange(true); }
  bool IsInformationValid() const { return valid_; }
  std::string const& GetText() const { return text_; }
  std::string const& GetTimeStamp() const { return time_stamp_; }
  std::string const& GetAddress() const { return address_; }

 private:
  ~RxSMS() = default;

  mutable std::atomic<unsigned> references_{1};
  SmsMemory memory_;
  unsigned index_;
  std::atomic<bool> read_;
  bool valid_ = false;
  std::string text_;
  std::string time_stamp_;
  std::string address_;
};

// A copy of one store's messages, each with a reference of the map's own.
class RxSMSMap {
 public:
  using map_type = std::map<unsigned, RxSMS*>;
  explicit RxSMSMap(map_type* messages);
  ~RxSMSMap();
  RxSMSMap(RxSMSMap const&) = delete;
  RxSMSMap& operator=(RxSMSMap const&) = delete;
  map_type const& messages() const { return *messages_; }

 private:
  map_type* messages_;
};

struct SMSStatusReport {
  int first_octet = 0;
  int message_reference = 0;
  int address_type = 0;
  std::string address;
  std::string time_stamp;
  std::string discharge_time;
  int status = 0;

  void Set(int first, int reference, int type, std::string const& recipient, std::string const& stamp,
           std::string const& discharge, int st);
};

// length is the count of hexadecimal characters of the report.
bool ParseSMSStatusReport(int length, std::string const& hex, SMSStatusReport& out);

// Hexadecimal to octets: false for an odd length or a character that is
// not a hexadecimal digit.
bool HexToOctets(std::string const& hex, std::vector<unsigned char>& out);

}  // namespace zt::qnv::SMS
