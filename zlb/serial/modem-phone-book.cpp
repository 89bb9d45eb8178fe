// The phone book: entries, their records and the CSV export.
#include "zlb/serial/modem-phone-book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "zlb/configs/config-vector.h"
#include "zlb/configs/field-table.h"
#include "zlb/configs/lookup.h"
#include "zlb/os/write-all.h"

namespace zlb::serial::modem {

namespace {

// Record names are formatted into buffers of this size.
constexpr std::size_t RECORD_NAME_SIZE = 50;
constexpr int MAX_PORT = 65535;
// However broken its counts, the book's records take no more than this
// much of the store (a fifth of the daemon's), so that other settings keep
// their room; and a count of entries beyond what any book holds (the pages
// allow 15) leaves the addresses of the real ones their share.
constexpr unsigned RECORD_BUDGET = 1000;
// With a capacity of 15, a broken count then makes at most 1 + 2 * 100 records before the
// addresses, about a fifth of the budget.
constexpr unsigned MAX_ENTRIES = 100;

std::string trimmed(std::string const& text) { return zlb::tcpip::trim_blanks(text); }

// An empty text counts as blank too; stored_count() takes such a count for one not stored yet.
bool blank_text(char const* text) {
  for (; *text; ++text)
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

// A record of the store, made when missing; null when the store has no
// room for it.
zlb::configs::element* make_record(zlb::configs::agent& store, std::string const& key) {
  zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, key, "");
  // An element without an owner did not get into the store, so it has to be freed here.
  if (e->owner() != nullptr) return e;
  zlb::configs::delete_element(e);
  return nullptr;
}

void remove_record(zlb::configs::agent& store, std::string const& key) {
  zlb::configs::delete_element(store.get(key));
}

// A port of the book's records: one past 65535 is none.
zlb::configs::field port_row(char letter, unsigned short& member) {
  // The range is checked on the int, before the cast: 70000 cast directly would become port 4464.
  // Both lambdas hold a reference to the member, so a table must not outlive the record it was
  // made from.
  return zlb::configs::other(
      letter,
      [&member](char const* v) {
        int p = zlb::configs::read_count(v);
        member = static_cast<unsigned short>(p > MAX_PORT ? 0 : p);
      },
      [&member] { return std::to_string(member); });
}

// An entry's record "<name>-pb-<i>": the dial string, the first
// destination (the only one of the older form) and the description; only
// entries marked valid are read.
struct entry_record {
  // finalise() fills these by position. Three strings in a row mean that a changed order still
  // compiles but puts values under the wrong letters.
  std::string dial, host, description;
  unsigned short port = 0;
  // Stays false when the record has no v, so an empty record made ahead of time is not taken for
  // an entry.
  bool valid = false;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    return {text('d', dial), text('c', host), port_row('p', port), count_flag('v', valid), text('e', description)};
  }
};

// A destination's record "<name>-pb-<i>-a-<j>".
struct address_record {
  std::string host, text;
  unsigned short port = 0;

  zlb::configs::field_table fields() {
    // Here "d" is the destination's text, not a dial string. The member text hides the function of
    // that name, hence the full qualification.
    return {zlb::configs::text('c', host), port_row('p', port), zlb::configs::text('d', text)};
  }
};

// Doubles quotes inside the text, as CSV readers expect: say "hi" becomes "say ""hi""".
std::string quoted(std::string const& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Stored dial strings and looked-up ones both pass through here, so a plain comparison finds them:
// " ab1 ;x" becomes "AB1". A text without ";" is taken whole; one that starts with it becomes
// empty.
std::string normalise_dial_string(std::string const& text) {
  // Cut first, so that blanks before the ";" go too.
  std::string out = trimmed(text.substr(0, text.find(';')));
  // The inner cast keeps a negative char from reaching toupper, where it would be undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Normalising would cut "01;23" to "01", a different number, so a ";" is refused.
bool ValidateDialNumber(std::string const& dial) { return dial.find(';') == std::string::npos; }

// ---- destinations and entries ----

void ConnectAddressEntry::SetAddress(std::string const& description, zlb::tcpip::FQDNAddress const& destination) {
  text = trimmed(description);
  address = destination;
}

void ConnectAddressEntry::SetAddress(ConnectAddressEntry const& other) {
  text = other.text;
  address = other.address;
}

// The text is left out, so that appending a known host and port under another text renames the
// destination instead of adding a second one.
bool ConnectAddressEntry::IsEquivalentTo(ConnectAddressEntry const& other) const {
  return address.host == other.address.host && address.port == other.address.port;
}

PhoneBookEntry::PhoneBookEntry(PhoneBookEntry const& other)
    : description(other.description), dial_string(other.dial_string) {
  // The copy gets destinations of its own and stays usable after the original is deleted;
  // BuildCSVFile() depends on that.
  for (auto const& a : other.connect_addresses) connect_addresses.push_back(std::make_unique<ConnectAddressEntry>(*a));
}

void PhoneBookEntry::SetDialString(std::string const& desc, std::string const& dial) {
  description = trimmed(desc);
  dial_string = normalise_dial_string(dial);
}

ConnectAddressEntry* PhoneBookEntry::GetConnectAddress(unsigned n) {
  return n < connect_addresses.size() ? connect_addresses[n].get() : nullptr;
}

ConnectAddressEntry const* PhoneBookEntry::GetConnectAddress(unsigned n) const {
  return n < connect_addresses.size() ? connect_addresses[n].get() : nullptr;
}

// Takes ownership of the destination; null is ignored.
void PhoneBookEntry::AppendConnectAddress(ConnectAddressEntry* a) {
  if (a) connect_addresses.emplace_back(a);
}

void PhoneBookEntry::DeleteConnectAddress(unsigned n) {
  if (n < connect_addresses.size()) connect_addresses.erase(connect_addresses.begin() + n);
}

// ---- the book ----

phone_book::phone_book(zlb::configs::agent& store, char const* name, unsigned capacity)
    : name_(name), capacity_(capacity), store_(store) {}

// Nothing is saved here: changes made since the last finalise() are lost.
phone_book::~phone_book() = default;

// Takes no lock, unlike the lookup by dial string. The entry stays the book's and the pointer
// dangles once it is deleted, cleared or read again, so threads sharing a book hold get_mutex()
// while they use it.
PhoneBookEntry* phone_book::GetEntry(unsigned n) { return n < entries_.size() ? entries_[n].get() : nullptr; }

PhoneBookEntry const* phone_book::GetEntry(unsigned n) const {
  return n < entries_.size() ? entries_[n].get() : nullptr;
}

// The lock covers the search, not the use of the result. The append operations call this with the
// mutex already held, so it must allow a second lock by the same thread. Of equal dial strings the
// first entry is found.
PhoneBookEntry* phone_book::GetEntry(char const* dial) {
  std::string wanted = normalise_dial_string(dial ? dial : "");
  zlb::os::mutex_guard g(mutex_);
  for (auto& e : entries_)
    if (e->dial_string == wanted) return e.get();
  return nullptr;
}

PhoneBookEntry const* phone_book::GetEntry(char const* dial) const {
  return const_cast<phone_book*>(this)->GetEntry(dial);
}

// Takes ownership and does not look for duplicates; the append operations search before they call
// it.
unsigned phone_book::AddEntry(PhoneBookEntry* entry) {
  entries_.emplace_back(entry);
  return static_cast<unsigned>(entries_.size() - 1);
}

// Later entries move down by one, so indexes kept from before no longer fit.
bool phone_book::DeleteEntry(unsigned n) {
  if (n >= entries_.size()) return false;
  entries_.erase(entries_.begin() + n);
  return true;
}

void phone_book::Clear() {
  zlb::os::mutex_guard g(mutex_);
  entries_.clear();
}

void phone_book::AppendDialString(std::string const& description, std::string const& dial) {
  zlb::os::mutex_guard g(mutex_);
  PhoneBookEntry* e = GetEntry(dial.c_str());
  if (!e) e = GetEntry(AddEntry(new PhoneBookEntry));
  // An entry found keeps its destinations; only its description changes.
  e->SetDialString(description, dial);
}

void phone_book::AppendAddressToDialString(std::string const& dial, ConnectAddressEntry const& address) {
  zlb::os::mutex_guard g(mutex_);
  PhoneBookEntry* e = GetEntry(dial.c_str());
  if (!e) {
    e = GetEntry(AddEntry(new PhoneBookEntry));
    e->SetDialString("", dial);
  }
  for (auto& a : e->connect_addresses)
    if (a->IsEquivalentTo(address)) {
      a->SetAddress(address);
      return;
    }
  e->AppendConnectAddress(new ConnectAddressEntry(address));
}

// ---- records ----

std::string phone_book::key(char const* format, unsigned i, unsigned j) const {
  char text[RECORD_NAME_SIZE];
  // Arguments the format does not use are ignored, so "%s-pb-sz" needs neither i nor j.
  std::snprintf(text, sizeof text, format, name_.c_str(), i, j);
  return text;
}

// A missing or blank count stands for the full capacity, so a book not saved yet gets empty
// records to be filled by the store's next read. finalise() sees the same number as its old count:
// with capacity 15 and 3 entries it removes records 3 to 14.
unsigned phone_book::stored_count() {
  zlb::configs::element* count = store_.get(key("%s-pb-sz"));
  if (!count || blank_text(count->peek())) return capacity_;
  return std::min(zlb::configs::config_vector_count(store_, *count), std::max(MAX_ENTRIES, capacity_));
}

// Records already in the store are returned without being counted; the budget limits the new ones.
// Null means that the budget or the store is used up.
zlb::configs::element* phone_book::budgeted_record(std::string const& name) {
  if (zlb::configs::element* e = store_.get(name)) return e;
  if (made_ >= RECORD_BUDGET) return nullptr;
  zlb::configs::element* e = make_record(store_, name);
  if (e) ++made_;
  return e;
}

// First of three passes with a store read after each: the count must be read before the entries'
// records can be made, and the address counts before the address records.
void phone_book::CreateBaseConfigElements() {
  made_ = 0;
  budgeted_record(key("%s-pb-sz"));
}

void phone_book::CreateDynamicConfigElements() {
  unsigned n = stored_count();
  for (unsigned i = 0; i < n; ++i)
    if (!budgeted_record(key("%s-pb-%u-a-sz", i)) || !budgeted_record(key("%s-pb-%u", i))) break;
}

void phone_book::CreateDynamicDynamicConfigElements() {
  unsigned n = stored_count();
  for (unsigned i = 0; i < n; ++i) {
    zlb::configs::element* sizes = store_.get(key("%s-pb-%u-a-sz", i));
    if (!sizes) break;
    // The entry's address vector ("<prefix>-<j>").
    unsigned addresses = zlb::configs::config_vector_count(store_, *sizes);
    // A failure leaves both loops, as later entries could get no new records either.
    for (unsigned j = 0; j < addresses; ++j)
      if (!budgeted_record(key("%s-pb-%u-a-%u", i, j))) return;
  }
}

void phone_book::ReadConfigurationElements() {
  zlb::os::mutex_guard g(mutex_);
  // The records are the whole book: what it held before goes (a page's
  // changes put back read the book again).
  entries_.clear();
  unsigned n = stored_count();
  for (unsigned i = 0; i < n; ++i) {
    zlb::configs::element* record = store_.get(key("%s-pb-%u", i));
    // A missing record ends the book, while one not marked valid is just skipped. Entries after a
    // skipped one therefore get a lower index than their record, and the next finalise() closes
    // the gap.
    if (!record) break;
    entry_record r;
    zlb::configs::read_fields(*record, r.fields());
    if (!r.valid) continue;
    auto entry = std::make_unique<PhoneBookEntry>();
    entry->SetDialString(r.description, r.dial);
    zlb::configs::element* sizes = store_.get(key("%s-pb-%u-a-sz", i));
    unsigned addresses = sizes ? zlb::configs::config_vector_count(store_, *sizes) : 0;
    // A count above 0 makes the address records decide; the destination in the entry's own record
    // is then ignored, as it repeats the first of them.
    if (addresses == 0) {
      // The older form: one destination in the entry's own record.
      if (!r.host.empty() && r.port != 0) {
        auto a = std::make_unique<ConnectAddressEntry>();
        a->SetAddress("", zlb::tcpip::FQDNAddress(r.host, r.port));
        entry->AppendConnectAddress(a.release());
      }
    }
    for (unsigned j = 0; j < addresses; ++j) {
      zlb::configs::element* a_record = store_.get(key("%s-pb-%u-a-%u", i, j));
      if (!a_record) break;
      address_record ar;
      zlb::configs::read_fields(*a_record, ar.fields());
      auto a = std::make_unique<ConnectAddressEntry>();
      // A destination with an unusable port is kept with port 0, not dropped.
      a->SetAddress(ar.text, zlb::tcpip::FQDNAddress(ar.host, ar.port));
      entry->AppendConnectAddress(a.release());
    }
    AddEntry(entry.release());
  }
}

void phone_book::remove_entry_records(unsigned i) {
  // The address records go while their size record still exists, since without it this step is
  // skipped.
  if (store_.get(key("%s-pb-%u-a-sz", i)))
    zlb::configs::ResizeConfigVector(store_, key("%s-pb-%u-a-sz", i), key("%s-pb-%u-a", i), 0);
  remove_record(store_, key("%s-pb-%u-a-sz", i));
  remove_record(store_, key("%s-pb-%u", i));
}

void phone_book::finalise() {
  zlb::os::mutex_guard g(mutex_);
  // Read before the new count is set below, or the surplus records could no longer be found.
  unsigned old = stored_count();
  auto n = static_cast<unsigned>(entries_.size());
  for (unsigned i = n; i < old; ++i) remove_entry_records(i);
  // Entries whose records the store cannot take are not written.
  unsigned written = 0;
  // Stops at the first failure, so the entries written are an unbroken run from 0. If entry 4 gets
  // its size record but not its own, written stays 4 and the next loop removes that half.
  for (; written < n; ++written)
    if (!make_record(store_, key("%s-pb-%u-a-sz", written)) || !make_record(store_, key("%s-pb-%u", written))) break;
  for (unsigned i = written; i < n; ++i) remove_entry_records(i);
  if (zlb::configs::element* count = make_record(store_, key("%s-pb-sz"))) count->formatted_set("%u", written);
  for (unsigned i = 0; i < written; ++i) {
    PhoneBookEntry const& e = *entries_[i];
    zlb::configs::ResizeConfigVector(store_, key("%s-pb-%u-a-sz", i), key("%s-pb-%u-a", i), e.ConnectAddressSize());
    for (unsigned j = 0; j < e.ConnectAddressSize(); ++j) {
      zlb::configs::element* a = store_.get(key("%s-pb-%u-a-%u", i, j));
      if (!a) break;
      ConnectAddressEntry const& c = *e.connect_addresses[j];
      address_record ar{c.address.host, c.text, c.address.port};
      zlb::configs::write_fields(*a, ar.fields());
    }
    // The first destination is repeated in the entry's own record, the older form. Without one,
    // "c=;p=0" is written, which reads back as no destination.
    ConnectAddressEntry const* first = e.GetConnectAddress(0);
    entry_record r{e.dial_string, first ? first->address.host : "", e.description,
                   static_cast<unsigned short>(first ? first->address.port : 0), true};
    // The record exists: the loop that counted written made it.
    zlb::configs::write_fields(*store_.get(key("%s-pb-%u", i)), r.fields());
  }
}

// ---- the export ----

bool BuildCSVFile(phone_book const& book, std::string const& path) {
  // Copies taken under the mutex let the formatting and the file writing run without holding up
  // other threads.
  std::vector<PhoneBookEntry> entries;
  {
    zlb::os::mutex_guard g(book.get_mutex());
    for (unsigned i = 0; PhoneBookEntry const* e = book.GetEntry(i); ++i) entries.push_back(*e);
  }
  std::string text = "\"Dial String\",\"Connect Address\",\"Connect Port\",\"Description\"\n";
  for (auto const& e : entries) {
    // This row carries the entry's description, as the rows below show the destinations' texts in
    // that column. An entry with neither description nor destinations still gets it and so is not
    // lost.
    if (e.connect_addresses.empty() || !e.description.empty())
      text += quoted(e.dial_string) + ",\"\",," + quoted(e.description) + "\n";
    for (auto const& a : e.connect_addresses)
      text += quoted(e.dial_string) + "," + quoted(a->address.host) + "," + std::to_string(a->address.port) + "," +
              quoted(a->text) + "\n";
  }
  // A file of our own beside the path, renamed over it: whatever was at the
  // path, a link included, is replaced and never written through.
  std::string temporary = path + ".XXXXXX";
  // mkstemp puts the chosen name into the string itself. The file lies in the same directory
  // because rename does not work across file systems.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && zlb::os::write_all(fd, text);
  // close stands first so that it runs even after a failure; its own error counts, as a write can
  // fail that late.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  // On failure the temporary file goes and whatever was at the path stays as it was.
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace zlb::serial::modem
