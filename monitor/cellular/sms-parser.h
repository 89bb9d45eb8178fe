// Received SMS as the module lists them (PDU mode) and the status reports it
// delivers: the stores, the message states, the decoders.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <utility>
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
  // information left not valid, for anything malformed. A user-data header
  // is skipped by its length (its concatenation element kept), UCS2 text
  // is decoded to UTF-8, 8-bit data stays as its octets.
  bool ParsePdu(std::string const& hex);
  void SetInformationIsNotValid();
  // One message made of the parts of a concatenated one, in their order:
  // the first part's store, index, read state, sender and time stamp, the
  // texts joined. Its own reference; null for no parts.
  static RxSMS* Joined(std::vector<RxSMS const*> const& parts);

  SmsMemory GetMemory() const { return memory_; }
  unsigned GetIndex() const { return index_; }
  bool HasBeenRead() const { return read_.load(); }
  // True only when the message was not read before.
  bool MarkAsRead() { return !read_.exchange(true); }
  bool IsInformationValid() const { return valid_; }
  std::string const& GetText() const { return text_; }
  std::string const& GetTimeStamp() const { return time_stamp_; }
  std::string const& GetAddress() const { return address_; }
  // The type-of-address octet of the address.
  int GetAddressType() const { return address_type_; }
  // The sender is a telephone number: not a name (alphanumeric), and
  // digits only, after a "+" for an international number.
  bool SenderIsTelephoneNumber() const;

  // A part of a concatenated message: its reference (16-bit ones above
  // 0xFFFF), the count of parts (2 or more) and its place from 1.
  bool IsPart() const { return part_reference_ >= 0; }
  int PartReference() const { return part_reference_; }
  int PartCount() const { return part_count_; }
  int PartSequence() const { return part_sequence_; }
  // A joined message: the other parts' stores and indexes.
  std::vector<std::pair<SmsMemory, unsigned>> const& OtherParts() const { return other_parts_; }
  // A part the driver holds until its message is whole (not yet handled).
  bool IsHeld() const { return held_.load(); }
  void SetHeld(bool on) { held_.store(on); }
  // A later part of a message whose first part shows the whole text.
  bool IsContinuation() const { return continuation_.load(); }
  void SetContinuation(bool on) { continuation_.store(on); }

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
  int address_type_ = 0;
  int part_reference_ = -1;
  int part_count_ = 0;
  int part_sequence_ = 0;
  std::vector<std::pair<SmsMemory, unsigned>> other_parts_;
  std::atomic<bool> held_{false};
  std::atomic<bool> continuation_{false};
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
