/*
 * Splits a listen address into host and port and throws at the first part that does not fit. Only
 * the form of a host name is checked; nothing is resolved here.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace korvu::http {
namespace {

[[noreturn]] void Refuse(std::string_view text, const char* why) {
  throw std::runtime_error("listen tcp " + std::string(text) + ": " + why);
}

// Letters, digits, dots and hyphens: an IPv4 literal or a host name to resolve.
bool HostNameLike(std::string_view host) {
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  // An empty host gets here too, as in ":8080", and is accepted.
  return true;
}

}  // namespace

ListenAddress ParseListenAddress(std::string_view text) {
  ListenAddress a;
  if (text.empty()) {
    a.port = 80;
    return a;
  }
  // The last colon, since an IPv6 host has its own: "[::1]:80" gives "[::1]" and "80". A bare
  // "::1" gives ":" and "1", and is refused below for the colon in its host.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) Refuse(text, "missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);

  // At most five digits keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) Refuse(text, "the port must be a decimal number from 0 to 65535");
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') Refuse(text, "the port must be a decimal number from 0 to 65535");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) Refuse(text, "the port must be a decimal number from 0 to 65535");
  a.port = static_cast<uint16_t>(value);

  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') Refuse(text, "unclosed bracket around the host");
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    // Refuses "[]" as well, so empty brackets never pass for the empty host.
    if (!::inet_pton(AF_INET6, std::string(host).c_str(), &v6)) {
      Refuse(text, "the host in brackets is not an IPv6 address");
    }
  } else if (host.find(':') != std::string_view::npos) {
    Refuse(text, "an IPv6 host must be written in brackets");
  } else if (!HostNameLike(host)) {
    Refuse(text, "the host is neither an IP address nor a host name");
  }
  a.host = std::string(host);
  return a;
}

}  // namespace korvu::http
