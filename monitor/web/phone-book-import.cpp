// The phone book's upload: a comma-separated file of dial strings, connect
// addresses, ports and descriptions, appended to port 0's book or taking its
// place. The file is read whole into a list of accepted lines first; the
// book changes only once that list holds at least one, so a file that is
// empty or refused line by line never costs the operator the book.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/cellular/csv-parser.h"
#include "monitor/service.h"
#include "monitor/web/web-service.h"
#include "monitor/web/web-uploads.h"
#include "zlb/command/console.h"
#include "zlb/configs/tokenise.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-net-pipe.h"

namespace zt::qnv::web {

namespace {

constexpr char const* PHONE_BOOK_PAGE = "/config/serial-server-pb.asp";
// The network handler of the modem emulator on port 0.
constexpr int BOOK_PORT = 0;
constexpr int MODEM_HANDLER = 2;
// The file is read in pieces of this size.
constexpr std::size_t READ_PIECE = 100;
// Refused lines logged one by one before the loader falls silent.
constexpr unsigned LOGGED_FAILURES = 10;
constexpr unsigned MAX_PORT = 65535;
// The formatted redirect is at most this long.
constexpr std::size_t REDIRECT_MAX = 199;

// One accepted line, as it will change the book.
struct book_line {
  std::string dial;
  std::string description;
  // Empty host and port 0: the entry's own description.
  std::string host;
  unsigned port = 0;
};

bool has_control(std::string const& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool has_letter(std::string const& text) {
  for (unsigned char c : text)
    if (std::isalpha(c)) return true;
  return false;
}

// The decimal number the field begins with; 0 when it holds none. Values
// beyond any port stay beyond it.
unsigned long port_value(std::string const& text) {
  unsigned long v = 0;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) break;
    v = v * 10 + (c - '0');
    if (v > 10 * MAX_PORT) break;
  }
  return v;
}

enum class parsed { refused, comment, accepted };

parsed parse_line(bool messages, bool first_line, std::string const& line, book_line& out) {
  std::string text = line;
  // The field parser drops an empty last field: "555,host,23," has four.
  const auto last = text.find_last_not_of(" \t");
  if (last != std::string::npos && text[last] == ',') text += "\"\"";
  zt::utils::csvParser::Parser p(text, 0, false, ',');
  std::string fields[4];
  for (auto& f : fields) {
    if (!zt::utils::csvParser::GetNext(p, f)) {
      if (messages) std::cout << "Phone Book: Problem parsing line .. " << line << std::endl;
      return parsed::refused;
    }
  }
  std::string const& dial = fields[0];
  std::string const& host = fields[1];
  std::string const& port_text = fields[2];
  std::string const& description = fields[3];
  if (first_line && has_letter(port_text)) {
    if (messages) std::cout << "Phone Book: Interpreting the first line as a comment" << std::endl;
    return parsed::comment;
  }
  if (!zlb::serial::modem::ValidateDialNumber(dial)) {
    if (messages) std::cout << "Phone Book: Unable to validate the dial number .. " << line << std::endl;
    return parsed::refused;
  }
  // Texts the emulator and the pages show and store: no control characters.
  if (has_control(host) || has_control(description)) {
    if (messages) std::cout << "Phone Book: Control characters in the line .. " << line << std::endl;
    return parsed::refused;
  }
  // Each text is one item of the book's records: a ';' or '=' would add
  // items of the file's own (another dial string, another port).
  if (!zlb::configs::is_field_text(dial) || !zlb::configs::is_field_text(host) ||
      !zlb::configs::is_field_text(description)) {
    if (messages) std::cout << "Phone Book: A ';' or '=' in the line .. " << line << std::endl;
    return parsed::refused;
  }
  const unsigned long port = port_value(port_text);
  out = book_line{dial, description, "", 0};
  if (host.empty() && port == 0) return parsed::accepted;
  if (port > MAX_PORT) {
    if (messages) std::cout << "Phone Book: Invalid connect port specified parsing line .. " << line << std::endl;
    return parsed::refused;
  }
  out.host = host;
  out.port = static_cast<unsigned>(port);
  return parsed::accepted;
}

}  // namespace

namespace uploads {

bool load_phone_book(std::string const& path, bool replace, zlb::serial::modem::phone_book& book, bool& error,
                     std::string& message, unsigned& accepted_lines) {
  accepted_lines = 0;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    error = true;
    return false;
  }
  std::vector<book_line> accepted;
  unsigned failures = 0;
  unsigned lines = 0;
  auto take = [&](std::string const& line) {
    book_line parsed_line;
    const parsed result = parse_line(failures < LOGGED_FAILURES, lines == 0, line, parsed_line);
    ++lines;
    if (result == parsed::accepted) accepted.push_back(parsed_line);
    if (result != parsed::refused) return;
    error = true;
    if (++failures == LOGGED_FAILURES + 1)
      std::cout << "Phone Book: More than " << LOGGED_FAILURES << " parsing errors, "
                << "silently dropping further errors" << std::endl;
  };
  std::string buffer;
  char piece[READ_PIECE];
  for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) {
    buffer.append(piece, n);
    // A line end as the last byte may be the first half of CR LF.
    for (std::string line; buffer.find_first_of("\r\n") + 1 < buffer.size() &&
                           zlb::command::read_line(buffer, line);)
      take(line);
  }
  std::fclose(f);
  for (std::string line; zlb::command::read_line(buffer, line);) take(line);
  if (!buffer.empty()) take(buffer);
  if (lines == 0) {
    std::cout << "Phone Book: Uploaded file is empty" << std::endl;
    error = true;
    message = "Uploaded+file+is+empty";
  }
  accepted_lines = static_cast<unsigned>(accepted.size());
  if (accepted.empty()) return true;
  zlb::os::mutex_guard g(book.get_mutex());
  if (replace) book.Clear();
  for (auto const& l : accepted) {
    if (l.host.empty() && l.port == 0) {
      book.AppendDialString(l.description, l.dial);
      continue;
    }
    zlb::serial::modem::ConnectAddressEntry address;
    address.SetAddress(l.description, zlb::tcpip::FQDNAddress(l.host, static_cast<unsigned short>(l.port)));
    book.AppendAddressToDialString(l.dial, address);
  }
  return true;
}

}  // namespace uploads

bool service::PhoneBookFileHandler(zlb::web::request& r, char const* path, int, char const**, int envc,
                                   char const** envp) {
  if (!uploads::writer_allowed(r, "phone book upload")) return true;
  bool error = false;
  std::string message;
  uploads::upload u;
  if (zlb::web::uploader* up = zlb::web::get_uploader(r); up != nullptr && !up->is_valid()) {
    std::cout << "Phone Book File: " << up->error << std::endl;
    u.files = up->files;
    error = true;
  } else {
    try {
      uploads::take(r, path, envc, envp, u);
    } catch (zlb::web::error const& e) {
      std::cout << "Phone Book File: " << e.what() << std::endl;
      error = true;
    }
  }
  zlb::serial::modem::phone_book* book = nullptr;
  auto* handler = arena_.serial.get_controller().get_network_handler(BOOK_PORT, MODEM_HANDLER);
  if (auto* pipe = dynamic_cast<zlb::serial::modem::net_pipe*>(handler)) book = pipe->get_phone_book();
  if (book == nullptr) error = true;
  if (!error) {
    std::string action;
    zlb::web::GetField(u.fields, "upload", action);
    if (u.files.empty()) {
      std::cout << "Phone Book File: No file was located. Select before uploading" << std::endl;
      error = true;
      message = "No+file+selected";
    } else if (u.files.size() != 1) {
      std::cout << "Phone Book File: Not just one file" << std::endl;
      error = true;
      message = "Select+only+one+file";
    } else if (action != "Replace" && action != "Append") {
      std::cout << "Phone Book File: No action specified" << std::endl;
      error = true;
      message = "No+action+specified";
    } else {
      unsigned accepted = 0;
      if (!uploads::load_phone_book(u.files.front().path, action == "Replace", *book, error, message, accepted)) {
        std::cout << "Phone Book File: Unable to open file" << std::endl;
        message = "Unable+to+open+file";
      }
      // An unchanged book is not saved.
      if (accepted > 0) arena_.owner.write_config();
    }
  }
  uploads::delete_files(u);
  if (!error) {
    r.redirect(PHONE_BOOK_PAGE);
  } else if (!message.empty()) {
    char url[REDIRECT_MAX + 1];
    std::snprintf(url, sizeof url, "%s?errMsg=%s", PHONE_BOOK_PAGE, message.c_str());
    r.redirect(url);
  } else {
    r.redirect((std::string(PHONE_BOOK_PAGE) + "?error=1").c_str());
  }
  return true;
}

}  // namespace zt::qnv::web
