// The modem emulator's keys for the serial-port control pages (side
// "serial", page "modem") and the phone-book commands of its network side
// ("net" "modem" "pb" ...). argv[0] is the key; every function answers
// through the request and returns true.
#pragma once

#include "zlb/serial/modem-data.h"
#include "zlb/serial/modem-phone-book.h"
#include "zlb/web/request.h"

namespace zlb::web::serial {

// The export "pb" "upload" writes, a unit path whatever the web root: the
// directory only administrators may fetch from.
inline constexpr char const* PHONE_BOOK_FILE = "/web/configurationfiles/phonebook.txt";
inline constexpr char const* PHONE_BOOK_NAME = "phonebook.txt";

bool modem_emul_serial_get(zlb::web::request& request, int argc, char const** argv,
                           zlb::serial::modem::data& data);
bool modem_emul_serial_set(zlb::web::request& request, int argc, char const** argv,
                           zlb::serial::modem::data& data);

// argv[0] is "pb"; book may be null ("-5"). Each command holds the book's
// mutex from start to end. "upload" writes the file: the caller lets only
// a writer ask for it.
bool phone_book_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::modem::phone_book* book);
bool phone_book_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::modem::phone_book* book);

}  // namespace zlb::web::serial
