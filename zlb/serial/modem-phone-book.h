// The modem emulators' phone book: dial strings, each with the TCP
// destinations tried in turn when a port dials it in phone-book mode. One
// book serves every port: port 0's network side creates it and keeps it in
// the store, the others dial from it, and the web pages list, change and
// export it.
//
// Locking: the loop thread dials under the book's mutex while the web
// server's thread changes the book. Look-ups by dial string, the two append
// operations, Clear, the record passes and the export take the mutex
// (recursive); the operations by index do not, and callers that change the
// book with them hold it. Nothing may wait for the serial server's loop
// while holding the book's mutex: the loop takes it when it dials.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/fqdn-address.h"

namespace zlb::serial::modem {

// A dial string as the book keeps it: cut at its first ";", without blanks
// at either end, upper-cased.
std::string normalise_dial_string(std::string const& text);

// One destination of an entry.
class ConnectAddressEntry {
 public:
  ConnectAddressEntry() = default;

  // The text without blanks at either end; the address as given.
  void SetAddress(std::string const& description, zlb::tcpip::FQDNAddress const& destination);
  void SetAddress(ConnectAddressEntry const& other);
  // The same host text and port; the texts are not compared.
  bool IsEquivalentTo(ConnectAddressEntry const& other) const;

  std::string text;
  zlb::tcpip::FQDNAddress address;
};

class PhoneBookEntry {
 public:
  PhoneBookEntry() = default;
  PhoneBookEntry(PhoneBookEntry const& other);
  PhoneBookEntry& operator=(PhoneBookEntry const&) = delete;

  // The description without blanks at either end; the dial string
  // normalised.
  void SetDialString(std::string const& description, std::string const& dial);
  unsigned ConnectAddressSize() const { return static_cast<unsigned>(connect_addresses.size()); }
  // Null out of range.
  ConnectAddressEntry* GetConnectAddress(unsigned n);
  ConnectAddressEntry const* GetConnectAddress(unsigned n) const;
  // The entry owns it from then on.
  void AppendConnectAddress(ConnectAddressEntry* address);
  void DeleteConnectAddress(unsigned n);

  std::string description;
  std::string dial_string;
  // In the order they are tried.
  std::vector<std::unique_ptr<ConnectAddressEntry>> connect_addresses;
};

class phone_book {
 public:
  // An empty book whose records are named after name ("<name>-pb-sz", ...);
  // capacity is the number of entry records made while no count is stored.
  phone_book(zlb::configs::agent& store, char const* name, unsigned capacity);
  virtual ~phone_book();
  phone_book(phone_book const&) = delete;
  phone_book& operator=(phone_book const&) = delete;

  unsigned Size() const { return static_cast<unsigned>(entries_.size()); }
  // Null out of range. No lock.
  PhoneBookEntry* GetEntry(unsigned n);
  PhoneBookEntry const* GetEntry(unsigned n) const;
  // The first entry of that dial string (normalised), or null. The pointer
  // is safe to use only while the caller holds the mutex.
  PhoneBookEntry* GetEntry(char const* dial);
  PhoneBookEntry const* GetEntry(char const* dial) const;
  // Appends; the book owns the entry. Returns its index. No lock.
  unsigned AddEntry(PhoneBookEntry* entry);
  // Deletes entry n and closes the gap; false out of range. No lock.
  bool DeleteEntry(unsigned n);
  void Clear();
  // The entry of that dial string, made when missing, takes the
  // description and the dial string.
  void AppendDialString(std::string const& description, std::string const& dial);
  // The entry of that dial string (made when missing) gets the address, or
  // an equivalent address of it takes the given text and address.
  void AppendAddressToDialString(std::string const& dial, ConnectAddressEntry const& address);

  // The three creation passes of the store, reading and writing the
  // records.
  void CreateBaseConfigElements();
  void CreateDynamicConfigElements();
  void CreateDynamicDynamicConfigElements();
  void ReadConfigurationElements();
  void finalise();

  zlb::os::mutex& get_mutex() const { return mutex_; }
  std::string const& get_name() const { return name_; }
  unsigned get_capacity() const { return capacity_; }

 private:
  std::string key(char const* format, unsigned i = 0, unsigned j = 0) const;
  // The entries the records hold: the stored count, or the capacity while
  // none is stored.
  unsigned stored_count();
  // Removes the records of entry i.
  void remove_entry_records(unsigned i);
  // A record of the book, made when missing and the book's share of the
  // store allows it.
  zlb::configs::element* budgeted_record(std::string const& name);

  mutable zlb::os::mutex mutex_{false};
  std::string name_;
  unsigned capacity_;
  std::vector<std::unique_ptr<PhoneBookEntry>> entries_;
  zlb::configs::agent& store_;
  // Records made by the creation passes.
  unsigned made_ = 0;
};

// A dial string the book can keep: one without ";".
bool ValidateDialNumber(std::string const& dial);

// Writes the book as CSV to the path (a unit path already resolved): the
// header, then per entry a line of its own when it has a description or
// no destination, and one line per destination; text fields quoted with
// their quotes doubled. The book is copied under its mutex and written
// after; the file is readable by its owner only and replaces whatever was
// at the path (a link there is replaced, not followed). False when it could
// not be written.
bool BuildCSVFile(phone_book const& book, std::string const& path);

}  // namespace zlb::serial::modem
