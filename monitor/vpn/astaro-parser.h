// The SSL-VPN client export of Astaro security gateways: one frozen Perl
// Storable hash of scalars, turned into an OpenVPN client configuration, a
// credentials file and three PEM files in /tmp, whose certificates then go
// to the certificate staging directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zt::qnv::Astaro {

inline constexpr const char* CONFIG_OUTPUT = "/tmp/openVPN.config.astaro";
inline constexpr const char* AUTH_OUTPUT = "/tmp/openVPN.auth.astaro";
inline constexpr const char* CA_OUTPUT = "/tmp/ca.crt.astaro";
inline constexpr const char* CERT_OUTPUT = "/tmp/client.crt.astaro";
inline constexpr const char* KEY_OUTPUT = "/tmp/client.key.astaro";
// No export comes near this; a larger file is refused before it is read.
inline constexpr std::size_t MAX_FILE_SIZE = 1 << 20;
inline constexpr std::size_t HEADER_SIZE = 16;

bool ParseConfigFile(std::string const& path);
bool MoveAstaroCertificates();
bool ValidateVariableValueType(int type);

// The entries of an export's bytes (the whole file, header included) into
// key and value texts; false, with the message of the fault, for a file
// that is short, of another format, holds another type or runs past its end.
bool ParseEntries(const std::uint8_t* bytes, std::size_t size, std::map<std::string, std::string>& out,
                  const char*& error);
// The configuration's text of the entries, or false with the message of a
// value that could not be put into it safely.
bool BuildConfiguration(const std::map<std::string, std::string>& entries, std::string& config, const char*& error);

}  // namespace zt::qnv::Astaro
