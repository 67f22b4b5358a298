#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvu::http {

// A listen address taken apart: the host to bind (empty: every interface) and the port.
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal or a host name, without brackets
  uint16_t port = 0;
};

// Reads "host:port", "[IPv6]:port" or ":port"; the port is decimal, 0 to 65535. An empty
// text is every interface on port 80. Nothing is trimmed: blanks, a missing or malformed
// port, an IPv6 literal without brackets or a host with characters no host name has (such
// as "*") throw std::runtime_error whose text names the address and the reason.
ListenAddress ParseListenAddress(std::string_view text);

}  // namespace korvu::http
