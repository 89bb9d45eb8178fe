// The modem emulator's profile keys and the phone-book commands: entries by
// index, their connect addresses, and the book exported as CSV.
#include "zlb/web/serial/modem-keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/root.h"
#include "zlb/os/mutex.h"
#include "zlb/web/arguments.h"
#include "zlb/web/serial/net-keys.h"

namespace zlb::web::serial {

namespace {

using zt::qnv::web::check_argc_min;
namespace zm = zlb::serial::modem;

// Answers are numbers sent as text. Under "pb", -10 means there is no entry at that index, while
// the plain keys of the network side use the same -10 for an unknown key.
constexpr char const* UNKNOWN_EMULATOR_KEY = "-100";
constexpr char const* NO_BOOK = "-5";
constexpr char const* UNKNOWN_COMMAND = "-6";
constexpr char const* NO_ENTRY = "-10";
constexpr char const* NO_ADDRESS = "-11";
// The same -1 in two types, for the set_result overloads that take a number or a text. It covers
// refused values, a full book and, written out in phone_book_get, a failed export.
constexpr int REFUSED_NUMBER = -1;
constexpr char const* REFUSED_VALUE = "-1";

using zt::qnv::web::is;
using zt::qnv::web::number;

// "-1" (all ones, as the pages send it) names every item, or a new one.
bool all_items(unsigned long n) { return n == ULONG_MAX || n == UINT_MAX; }
// An index as the book counts, past every item when it does not fit.
unsigned index_of(unsigned long n) { return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n); }

// Returns a pointer into the record, so getter and setter share one table of names. Null means an
// unknown name; "init-string" is text and is handled by the callers before or beside this lookup.
int* profile_field(zm::data& d, char const* key) {
  if (is(key, "rings")) return &d.r;
  if (is(key, "carrier-mode")) return &d.c;
  if (is(key, "carrier-val")) return &d.v;
  if (is(key, "dtr")) return &d.d;
  return nullptr;
}

// Writes the export afresh; false when it could not be made.
bool write_export(zm::phone_book const& book) {
  const std::string path = zt::platform::unit_path(PHONE_BOOK_FILE);
  if (!zt::platform::make_parent_dirs(PHONE_BOOK_FILE)) return false;
  ::unlink(path.c_str());
  // The result of unlink is ignored, since on a first export there is nothing to remove. Because
  // the old file goes first, a failed build does not leave the previous export looking like a new
  // one.
  if (!zm::BuildCSVFile(book, path)) return false;
  // Readable by the web server, writable by nobody else; a link put there
  // since is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The mode is set through the descriptor, so it lands on the file just opened whatever happens
  // to the name, and the umask has no say in it. The result is kept because the descriptor must be
  // closed either way.
  const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) == 0;
  ::close(fd);
  return ok;
}

// Expects the words pb, entry, connect, address, field, with "size" possible in place of the
// address. The caller holds the book's mutex, which keeps the entry and the address found here in
// place until the answer is set.
void connect_get(zlb::web::request& r, int argc, char const** argv, zm::PhoneBookEntry& e) {
  if (!check_argc_min(r, argc, argv, "phone_book_get", 4)) return;
  if (is(argv[3], "size")) {
    r.set_result(e.ConnectAddressSize());
    return;
  }
  if (!check_argc_min(r, argc, argv, "phone_book_get", 5)) return;
  zm::ConnectAddressEntry* a = e.GetConnectAddress(index_of(number(argv[3])));
  if (a == nullptr) {
    r.set_result(-11);
    return;
  }
  char const* what = argv[4];
  // Stored text is answered with true, which escapes it for the page; the fixed codes pass false.
  if (is(what, "fqdn")) r.set_result(a->address.host, true);
  else if (is(what, "port")) r.set_result(static_cast<unsigned>(a->address.port));
  else if (is(what, "description")) r.set_result(a->text, true);
  else r.set_result(UNKNOWN_COMMAND, false);
}

// Runs under the mutex taken by phone_book_set. The entry is looked up early but may be null, and
// each branch that needs it checks for that itself.
void connect_set(zlb::web::request& r, int argc, char const** argv, zm::phone_book& book, unsigned long n) {
  if (!check_argc_min(r, argc, argv, "phone_book_set", 5)) return;
  const unsigned long k = number(argv[3]);
  char const* what = argv[4];
  zm::PhoneBookEntry* e = book.GetEntry(index_of(n));
  if (is(what, "delete")) {
    // An address of -1 deletes the whole entry, not merely all its addresses, and e is not used
    // after that.
    if (all_items(k)) {
      book.DeleteEntry(index_of(n));
    } else {
      if (e == nullptr) {
        r.set_result(NO_ENTRY, false);
        return;
      }
      e->DeleteConnectAddress(index_of(k));
    }
    r.set_result("0", false);
    return;
  }
  if (!is(what, "configure")) {
    r.set_result(UNKNOWN_COMMAND, false);
    return;
  }
  // The eight words are pb, entry, connect, address, configure, then the text, the host and the
  // port.
  if (!check_argc_min(r, argc, argv, "phone_book_set", 8)) return;
  if (e == nullptr) {
    r.set_result(NO_ENTRY, false);
    return;
  }
  // After these two checks a null pointer can only mean that a new address was asked for; an index
  // with no address behind it has been answered -11.
  zm::ConnectAddressEntry* a = all_items(k) ? nullptr : e->GetConnectAddress(index_of(k));
  if (!all_items(k) && a == nullptr) {
    r.set_result(NO_ADDRESS, false);
    return;
  }
  // The book is exported as CSV and dialled from: no line breaks or other
  // control characters, no port that does not fit.
  unsigned short port = 0;
  if (!host_text_allowed(argv[5]) || !host_text_allowed(argv[6]) || !parse_port_number(argv[7], port)) {
    r.set_result(REFUSED_NUMBER);
    return;
  }
  // Created only after all the words have passed, so a refusal never leaves a blank address in the
  // entry. It is filled after being appended, through the same pointer and still under the mutex.
  if (a == nullptr) {
    a = new zm::ConnectAddressEntry;
    e->AppendConnectAddress(a);
  }
  a->SetAddress(argv[5], zlb::tcpip::FQDNAddress(argv[6], port));
  r.set_result("0", false);
}

}  // namespace

bool modem_emul_serial_get(zlb::web::request& r, int argc, char const** argv, zm::data& d) {
  if (!check_argc_min(r, argc, argv, "modem_emul_serial_get", 1)) return true;
  if (is(argv[0], "init-string")) {
    r.set_result(d.initial_string, true);
    return true;
  }
  int* field = profile_field(d, argv[0]);
  if (field == nullptr) r.set_result(UNKNOWN_EMULATOR_KEY, false);
  else r.set_result(*field);
  return true;
}

bool modem_emul_serial_set(zlb::web::request& r, int argc, char const** argv, zm::data& d) {
  if (!check_argc_min(r, argc, argv, "modem_emul_serial_set", 1)) return true;
  const bool init = is(argv[0], "init-string");
  // The key is settled before the words are counted: an unknown key answers -100 even when its
  // value is missing too.
  int* field = init ? nullptr : profile_field(d, argv[0]);
  if (!init && field == nullptr) {
    r.set_result(UNKNOWN_EMULATOR_KEY, false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "modem_emul_serial_set", 2)) return true;
  // number_in_range stores an accepted value through its last argument, which is why the
  // assignment below leaves this field out.
  if (field == &d.r && !zt::qnv::web::number_in_range(argv[1], zm::RINGS.min, zm::RINGS.max, *field)) {
    r.set_result(REFUSED_VALUE, false);
    return true;
  }
  if (init) d.initial_string = argv[1];
  else if (field != &d.r) *field = static_cast<int>(number(argv[1]));
  r.set_result("0", false);
  return true;
}

bool phone_book_get(zlb::web::request& r, int argc, char const** argv, zm::phone_book* book) {
  // Has to come before the guard, because the mutex belongs to the book.
  if (book == nullptr) {
    r.set_result(NO_BOOK, false);
    return true;
  }
  zlb::os::mutex_guard g(book->get_mutex());
  if (!check_argc_min(r, argc, argv, "phone_book_get", 2)) return true;
  // "size" and "upload" stand where an entry's index would, so they are tested before the word is
  // read as a number.
  if (is(argv[1], "size")) {
    r.set_result(book->Size());
    return true;
  }
  if (is(argv[1], "upload")) {
    r.set_result(write_export(*book) ? PHONE_BOOK_NAME : "-1", false);
    return true;
  }
  zm::PhoneBookEntry* e = book->GetEntry(index_of(number(argv[1])));
  if (e == nullptr) {
    r.set_result(NO_ENTRY, false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "phone_book_get", 3)) return true;
  char const* what = argv[2];
  if (is(what, "description")) r.set_result(e->description, true);
  else if (is(what, "dial-string")) r.set_result(e->dial_string, true);
  else if (is(what, "connect")) connect_get(r, argc, argv, *e);
  else r.set_result(UNKNOWN_COMMAND, false);
  return true;
}

bool phone_book_set(zlb::web::request& r, int argc, char const** argv, zm::phone_book* book) {
  if (book == nullptr) {
    r.set_result(NO_BOOK, false);
    return true;
  }
  zlb::os::mutex_guard g(book->get_mutex());
  if (!check_argc_min(r, argc, argv, "phone_book_set", 3)) return true;
  const unsigned long n = number(argv[1]);
  char const* what = argv[2];
  if (is(what, "delete")) {
    // Deleting answers 0 whether or not there was an entry at that index.
    if (all_items(n)) book->Clear();
    else book->DeleteEntry(index_of(n));
    r.set_result(0);
  } else if (is(what, "configure")) {
    if (!check_argc_min(r, argc, argv, "phone_book_set", 5)) return true;
    char const* description = argv[3];
    char const* dial = argv[4];
    if (!zm::ValidateDialNumber(dial) || !host_text_allowed(description) || !host_text_allowed(dial)) {
      r.set_result(REFUSED_NUMBER);
      return true;
    }
    // An index without an entry also creates one: in a book of 3, configuring index 9 adds an
    // entry and answers the index it really got.
    zm::PhoneBookEntry* e = all_items(n) ? nullptr : book->GetEntry(index_of(n));
    unsigned index = all_items(n) ? 0 : index_of(n);
    if (e == nullptr) {
      // Every port dials from this one book: it holds no more than it was
      // made for.
      if (book->Size() >= book->get_capacity()) {
        // Reached for new entries alone, so a full book can still have its existing entries
        // changed.
        r.set_result(REFUSED_NUMBER);
        return true;
      }
      e = new zm::PhoneBookEntry;
      index = book->AddEntry(e);
    }
    e->SetDialString(description, dial);
    r.set_result(index);
  } else if (is(what, "connect")) {
    connect_set(r, argc, argv, *book, n);
  } else {
    r.set_result(UNKNOWN_COMMAND, false);
  }
  return true;
}

}  // namespace zlb::web::serial
