// The export's reader: every length is checked against the bytes left, and
// a value reaches a configuration line only when it cannot add a line or a
// word there.
#include "monitor/vpn/astaro-parser.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "monitor/file-writer.h"
#include "monitor/vpn/certificates.h"
#include "monitor/vpn/ssl-vpn-data.h"
#include "platform/root.h"

namespace zt::qnv::Astaro {

namespace {

// Only these 12 of the HEADER_SIZE (16) bytes are compared; the last four are skipped unchecked,
// so the first entry starts at offset 16.
const std::uint8_t HEADER[12] = {0x04, 0x07, 0x04, 0x31, 0x32, 0x33, 0x34, 0x04, 0x04, 0x04, 0x08, 0x03};

// Each type accepted by ValidateVariableValueType needs its own case in ParseEntries. Without one,
// the value's bytes would be taken for the key length that follows it.
enum types : int { TYPE_LSCALAR = 1, TYPE_INTEGER = 6, TYPE_BOOLEAN = 8, TYPE_SCALAR = 10, TYPE_UTF8_SCALAR = 23 };

void say(const char* text) { std::cout << "Astaro Parser: " << text << std::endl; }

// Built byte by byte, so neither the host's byte order nor an unaligned address matters: 01 02 00
// 00 gives 513. The caller first makes sure that four bytes are left.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool has_char(const std::string& s, const char* set) { return s.find_first_of(set, 0, std::strlen(set)) != std::string::npos; }
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// One word of a configuration line: printable, no blank, no quote.
bool word(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

// Narrower than word(): letters, digits, '-' and '_' only, at most 32 of them. The loop takes
// unsigned char because isalnum is undefined for negative values.
bool digest_name(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool port_text(const std::string& s) {
  // The length limit comes before stoul, so the number cannot overflow and throw; 99999 gets as
  // far as the comparison and fails there.
  if (s.empty() || s.size() > 5) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return std::stoul(s) <= 65535;
}

// Null means the key is absent, which callers treat differently from an empty value. The pointer
// is into the map and lasts only as long as that entry.
const std::string* find(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool ValidateVariableValueType(int type) {
  return type == TYPE_LSCALAR || type == TYPE_INTEGER || type == TYPE_BOOLEAN || type == TYPE_SCALAR ||
         type == TYPE_UTF8_SCALAR;
}

// Walks one cursor over entries of the form type byte, value, four-byte key length, key. The bytes
// 0A 03 "udp" 08 00 00 00 "protocol" give protocol = udp. Entries go into out as they are read, so
// after false it may hold those before the fault.
bool ParseEntries(const std::uint8_t* bytes, std::size_t size, std::map<std::string, std::string>& out,
                  const char*& error) {
  if (size < HEADER_SIZE) {
    error = "Unable to read enough header data";
    return false;
  }
  if (std::memcmp(bytes, HEADER, sizeof HEADER) != 0) {
    error = "Unable to validate header data";
    return false;
  }
  // Preset for the bare "return false" exits below, all of them short reads. It stays set on
  // success too, so error means something only after false.
  error = "Unable to parse entry data";
  std::size_t at = HEADER_SIZE;
  // Cannot wrap: at moves only after the bytes it passes have been checked, so it never exceeds
  // size.
  auto left = [&] { return size - at; };
  while (at < size) {
    const int type = bytes[at++];
    // An unknown type has no known length, so the next entry could not be found; the parse has to
    // stop here.
    if (!ValidateVariableValueType(type)) {
      error = "Unknown variable value type";
      return false;
    }
    std::string value;
    switch (type) {
      case TYPE_LSCALAR: {
        if (left() < 4) return false;
        const std::uint32_t n = le32(bytes + at);
        at += 4;
        // The length is compared with the bytes left rather than added to at, so a huge value
        // cannot overflow the sum.
        if (n > left()) return false;
        value.assign(reinterpret_cast<const char*>(bytes + at), n);
        at += n;
        break;
      }
      case TYPE_SCALAR:
      case TYPE_UTF8_SCALAR: {
        if (left() < 1) return false;
        const std::size_t n = bytes[at++];
        if (n > left()) return false;
        value.assign(reinterpret_cast<const char*>(bytes + at), n);
        at += n;
        break;
      }
      case TYPE_BOOLEAN:
        if (left() < 1) return false;
        // Only 0x81 is true; every other byte reads as false and is not a fault.
        value = bytes[at++] == 0x81 ? "true" : "false";
        break;
      case TYPE_INTEGER:
        if (left() < 4) return false;
        // Read as unsigned, so FF FF FF FF becomes "4294967295" and not "-1".
        value = std::to_string(le32(bytes + at));
        at += 4;
        break;
    }
    if (left() < 4) return false;
    const std::uint32_t key_length = le32(bytes + at);
    at += 4;
    if (key_length > left()) return false;
    std::string key(reinterpret_cast<const char*>(bytes + at), key_length);
    at += key_length;
    if (has_nul(key) || has_char(key, "\r\n/")) {
      error = "Unable to validate entry data";
      return false;
    }
    // A repeated key keeps its last value.
    out[key] = std::move(value);
  }
  return true;
}

// Lines come in a fixed order whatever the order in the export; an absent entry leaves its line
// out and unknown keys are ignored. After false, config may hold the lines built so far.
bool BuildConfiguration(const std::map<std::string, std::string>& entries, std::string& config, const char*& error) {
  error = "Unable to validate entry data";
  config.clear();
  struct pem {
    const char* key;
    const char* line;
    const char* file;
  } pems[] = {{"ca_cert", "ca ", CA_OUTPUT}, {"certificate", "cert ", CERT_OUTPUT}, {"key", "key ", KEY_OUTPUT}};
  for (const pem& p : pems)
    if (const std::string* v = find(entries, p.key)) {
      // The PEM text goes into its own file and only the path into this line, so line breaks are
      // allowed here and just a NUL is refused.
      if (has_nul(*v)) return false;
      config += std::string(p.line) + p.file + "\n";
    }
  if (const std::string* v = find(entries, "protocol")) {
    if (*v != "udp" && *v != "tcp") return false;
    config += "proto " + *v + "\n";
  }
  // The port counts only with an address: "vpn.example" and "443" give "remote vpn.example 443",
  // while a port alone adds nothing and is not checked.
  if (const std::string* host = find(entries, "server_address")) {
    if (!word(*host)) return false;
    config += "remote " + *host;
    if (const std::string* port = find(entries, "server_port")) {
      if (!port_text(*port)) return false;
      config += " " + *port;
    }
    config += "\n";
  }
  if (const std::string* v = find(entries, "encryption_algorithm")) {
    if (!word(*v)) return false;
    config += "cipher " + *v + "\n";
  }
  if (const std::string* v = find(entries, "authentication_algorithm")) {
    if (!digest_name(*v)) return false;
    config += "auth " + *v + "\n";
  }
  if (const std::string* v = find(entries, "compression"))
    if (*v == "true") config += "comp-lzo\n";
  const std::string* user = find(entries, "username");
  const std::string* password = find(entries, "password");
  // Both are needed for the line. It names only the credentials file, which ParseConfigFile writes
  // under the same condition.
  if (user != nullptr && password != nullptr) {
    if (!vpn::text_safe(*user) || !vpn::text_safe(*password)) return false;
    config += std::string("auth-user-pass ") + AUTH_OUTPUT + "\n";
  }
  return true;
}

bool ParseConfigFile(std::string const& path) {
  FILE* f = std::fopen(zt::platform::unit_path(path).c_str(), "rb");
  if (f == nullptr) {
    say("Failed to open file");
    return false;
  }
  // Closes the file on each early exit. The strerror text is built before the call, so fclose
  // cannot change the errno it reports.
  auto done = [&](const char* message) {
    if (message != nullptr) say(message);
    std::fclose(f);
    return false;
  };
  if (std::fseek(f, 0, SEEK_END) != 0) return done((std::string("File size seek failed: ") + std::strerror(errno)).c_str());
  const long size = std::ftell(f);
  if (size < 0) return done((std::string("File size seek failed: ") + std::strerror(errno)).c_str());
  if (std::fseek(f, 0, SEEK_SET) != 0) return done((std::string("File Start seek failed: ") + std::strerror(errno)).c_str());
  // Checked after the negative case, which the cast would turn into a huge number, and before the
  // buffer is allocated.
  if (static_cast<unsigned long>(size) > MAX_FILE_SIZE) return done("Unable to allocate enough memory");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // For a file under 16 bytes the buffer is smaller than the header, so the read is limited to the
  // buffer.
  std::size_t got = std::fread(bytes.data(), 1, bytes.size() < HEADER_SIZE ? bytes.size() : HEADER_SIZE, f);
  if (got < HEADER_SIZE) return done("Unable to read enough header data");
  if (std::memcmp(bytes.data(), HEADER, sizeof HEADER) != 0) return done("Unable to validate header data");
  const std::size_t rest = bytes.size() - HEADER_SIZE;
  const std::size_t more = std::fread(bytes.data() + HEADER_SIZE, 1, rest, f);
  // A short read is only reported. ParseEntries then gets the bytes that did arrive and fails if
  // they end inside an entry.
  if (more < rest) say("Unable to read enough data");
  std::fclose(f);

  std::map<std::string, std::string> entries;
  const char* error = nullptr;
  if (!ParseEntries(bytes.data(), HEADER_SIZE + more, entries, error)) {
    say(error);
    return false;
  }
  std::string config;
  if (!BuildConfiguration(entries, config, error)) {
    say(error);
    return false;
  }

  // Nothing is written before every value has been checked.
  struct pem {
    const char* key;
    const char* file;
    const char* open_error;
    const char* write_error;
  } pems[] = {{"ca_cert", CA_OUTPUT, "Failed to open new CA Cert", "Failed CA Cert Write"},
              {"certificate", CERT_OUTPUT, "Failed to open new Public Cert", "Failed Public Cert Write"},
              {"key", KEY_OUTPUT, "Failed to open new Private Key", "Failed Private Key Write"}};
  // The configuration is emptied first and filled last, so a failure in between does not leave an
  // earlier export's lines beside new PEM files.
  if (!write_private_file(CONFIG_OUTPUT, "")) {
    say("Failed to open configuration output file");
    return false;
  }
  for (const pem& p : pems) {
    const std::string* v = find(entries, p.key);
    if (v == nullptr) continue;
    if (!write_private_file(p.file, *v)) {
      // Tell an open failure from a short write by whether the file is there.
      struct stat st {};
      say(::stat(zt::platform::unit_path(p.file).c_str(), &st) == 0 ? p.write_error : p.open_error);
      return false;
    }
  }
  const std::string* user = find(entries, "username");
  const std::string* password = find(entries, "password");
  // The user name is the first line and the password the second, so a line break in either would
  // shift them; BuildConfiguration has already passed both through text_safe.
  if (user != nullptr && password != nullptr && !write_private_file(AUTH_OUTPUT, *user + "\n" + *password + "\n")) {
    say("Failed to open configuration output file");
    return false;
  }
  if (!write_private_file(CONFIG_OUTPUT, config)) {
    say("Failed to open configuration output file");
    return false;
  }
  return true;
}

bool MoveAstaroCertificates() {
  const std::string staging = Certificates::Manager::CERTIFICATE_TEMP_PATH;
  const struct {
    const char* from;
    const char* name;
  } moves[] = {{CERT_OUTPUT, Certificates::Manager::PUBLIC_CERT_NAME},
               {KEY_OUTPUT, Certificates::Manager::PRIVATE_KEY_NAME},
               {CA_OUTPUT, Certificates::Manager::CA_CERT_NAME}};
  // One call serves all three moves, as they share the staging directory. Names are appended with
  // no slash added, and rename needs source and target on one file system.
  zt::platform::make_parent_dirs(staging + moves[0].name);
  // A rename is what the move does, with no shell between.
  for (const auto& m : moves)
    std::rename(zt::platform::unit_path(m.from).c_str(), zt::platform::unit_path(staging + m.name).c_str());
  return true;
}

}  // namespace zt::qnv::Astaro
