// Netlink messages built byte by byte for the tests: attributes, link and
// address messages, end-of-dump and error messages, and datagrams of them.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

namespace zlb::tcpip::testing {

using bytes = std::vector<unsigned char>;

inline void pad(bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

template <typename T>
void append(bytes& b, const T& value) {
  const std::size_t at = b.size();
  b.resize(at + sizeof value);
  std::memcpy(b.data() + at, &value, sizeof value);
}

// One attribute, padded to 4 bytes.
inline bytes attr(std::uint16_t type, const bytes& payload) {
  bytes b;
  append(b, static_cast<std::uint16_t>(4 + payload.size()));
  append(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  pad(b);
  return b;
}

inline bytes text(const std::string& s, bool terminated = true) {
  bytes b(s.begin(), s.end());
  if (terminated) b.push_back(0);
  return b;
}

inline bytes ipv4(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  bytes b;
  append(b, a);
  return b;
}

// A message: its header (length without the final padding) and body.
inline bytes message(std::uint16_t type, std::uint32_t seq, std::uint32_t pid, const bytes& body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  bytes b;
  append(b, h);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline bytes link_body(int index, std::initializer_list<bytes> attributes, std::uint16_t type = 1,
                       std::uint32_t flags = 0) {
  ifinfomsg info{};
  info.ifi_index = index;
  info.ifi_type = type;
  info.ifi_flags = flags;
  bytes b;
  append(b, info);
  for (const auto& a : attributes) b.insert(b.end(), a.begin(), a.end());
  return b;
}

inline bytes address_body(int index, unsigned char prefix, std::initializer_list<bytes> attributes,
                          unsigned char family = AF_INET) {
  ifaddrmsg ifa{};
  ifa.ifa_family = family;
  ifa.ifa_prefixlen = prefix;
  ifa.ifa_index = static_cast<unsigned>(index);
  bytes b;
  append(b, ifa);
  for (const auto& a : attributes) b.insert(b.end(), a.begin(), a.end());
  return b;
}

inline bytes error_body(std::int32_t code) {
  nlmsgerr e{};
  e.error = code;
  bytes b;
  append(b, e);
  return b;
}

// Messages one after the other, each padded to 4 bytes.
inline bytes datagram(std::initializer_list<bytes> messages) {
  bytes b;
  for (const auto& m : messages) {
    b.insert(b.end(), m.begin(), m.end());
    pad(b);
  }
  return b;
}

// Heap copies, as recieve hands them out; free with container_delete_array.
inline std::list<nlmsghdr*> heap_messages(std::initializer_list<bytes> messages) {
  std::list<nlmsghdr*> out;
  for (const auto& m : messages) {
    auto* copy = new unsigned char[m.size()];
    std::memcpy(copy, m.data(), m.size());
    out.push_back(reinterpret_cast<nlmsghdr*>(copy));
  }
  return out;
}

}  // namespace zlb::tcpip::testing
