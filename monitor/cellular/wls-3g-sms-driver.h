// The status-port driver's SMS work: listing the module's stores and
// remembering what it has seen (also across restarts, in a small file),
// queueing deletions, and sending one queued message at a time in PDU mode
// with retries. Runs on the cellular loop; the receive cache's accessors
// are also called from the serial loop and the shell, under its mutex.
//
// A message is named by its modem index: SIM ("SM") messages keep their
// index (below 1000), module-memory ("ME") ones get index + 1000. The parts
// of a concatenated message, once handled, show as one message at the
// first part's index; deleting it through a reader deletes them all.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "monitor/cellular/sms-parser.h"
#include "monitor/cellular/wls-common.h"

namespace zt::qnv::wls_3g {

class SmsReceive {
 public:
  static constexpr char const* LIST_PATH = "/etc/config/known_sms_list";

  // Loads the known list from the unit file.
  SmsReceive();
  ~SmsReceive();
  SmsReceive(SmsReceive const&) = delete;
  SmsReceive& operator=(SmsReceive const&) = delete;

  // -1 for another store or an index out of range.
  static long ModuleToModemIndex(zt::qnv::SMS::SmsMemory memory, unsigned index);
  static zt::qnv::SMS::SmsMemory ModemToModuleIndex(unsigned modem, unsigned& index);
  // Reads the file's text into known messages (information not valid);
  // refused lines are reported and skipped.
  static void ParseKnownList(std::string const& text, std::map<unsigned, zt::qnv::SMS::RxSMS*>& out);

  // The store to list now, or none while a listing runs.
  zt::qnv::SMS::SmsMemory PollingCycleStarted();
  // One reply line of a listing: a message (with a reference for the
  // caller) once its PDU line came; known says whether it was seen before.
  zt::qnv::SMS::RxSMS* PollingCycleTextFromModule(std::string const& line, bool& known);
  // Both stores were listed: the first time, the initial poll is complete.
  void PollingCycleEnded();
  // The listing command ended without its "OK": the listing is over.
  void ListingAbandoned();
  void NotificationPush(zt::qnv::SMS::SmsMemory memory, long index);
  bool NotificationsWaiting() const { return !indications_.empty(); }
  void DeleteSms(zt::qnv::SMS::SmsMemory memory, unsigned index);
  bool DeletePending() const;
  bool GetNextDelete(zt::qnv::SMS::SmsMemory& memory, unsigned& index);
  void SaveRxSMSList();
  void ReReadMessages();
  void ParserReconnected() { listing_state_ = 0; }
  // The message is still the one known at its store and index.
  bool is_known(zt::qnv::SMS::RxSMS const* m) const;

  // The receive cache, for the SMS service.
  zt::qnv::SMS::RxSMSMap* GetRxSmsMap(zt::qnv::SMS::SmsMemory memory);
  zt::qnv::SMS::RxSMS* GetRxSmsMessage(zt::qnv::SMS::SmsMemory memory, unsigned index) const;
  void ClearRxSms(zt::qnv::SMS::SmsMemory memory, unsigned index);
  void ClearAllRxSms(zt::qnv::SMS::SmsMemory memory);
  // The cache is usable once both stores have begun their first listing.
  bool usable() const;
  void mark_changed();

  int listing_passes() const { return passes_; }
  int listing_state() const { return listing_state_; }

 private:
  void forget(unsigned modem);
  void listing_over();
  // Every message whose parts are all known and handled shows as one, at
  // its first part's entry; the others are hidden from the readers.
  void join_parts();

  int passes_ = 0;
  int listing_state_ = 0;
  zt::qnv::SMS::SmsMemory store_ = zt::qnv::SMS::SMS_MEMORY_NONE;
  unsigned index_ = 0;
  // Modem index to the count of listings completed when it came.
  std::map<unsigned, unsigned long> indications_;
  unsigned long listings_done_ = 0;
  mutable std::mutex lock_;
  std::map<unsigned, zt::qnv::SMS::RxSMS*> known_;
  bool changed_ = false;
  // Also filled by readers deleting a joined message: under lock_.
  std::deque<unsigned> deletions_;
};

class SmsTransmitHandler {
 public:
  explicit SmsTransmitHandler(int resend_interval_s) : resend_interval_(resend_interval_s) {}

  void NewSms(WlsCommon::SMS::TxMessage const& m);
  bool has_message() const { return has_message_; }
  bool ReadyToSend() const;
  void StartTransmitTimer();
  // Seconds since the body was written, -1 when it was not.
  long TimeSinceTransmit() const;
  // The retry count after this failure.
  int Resend();
  void RemoveBytesFromContent(size_t n) { remaining_.erase(0, n); }
  void Clear();

  std::string const& remaining() const { return remaining_; }
  unsigned length() const { return length_; }
  std::string const& destination() const { return destination_; }
  int serial_port() const { return serial_port_; }
  int requester_reference() const { return requester_reference_; }
  int module_reference = -1;

 private:
  bool has_message_ = false;
  int retries_ = 0;
  int resend_interval_;
  std::string content_;
  std::string remaining_;
  unsigned length_ = 0;
  std::string destination_;
  unsigned long last_attempt_ = 0;
  unsigned long transmit_start_ = 0;
  int serial_port_ = 0;
  int requester_reference_ = -1;
};

}  // namespace zt::qnv::wls_3g
