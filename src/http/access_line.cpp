/*
 * Builds one log line in place on the caller's string, formatting its numbers in a stack buffer.
 */
#include "http/access_line.h"

#include <charconv>

#include "log/encoder.h"
#include "log/format.h"

namespace korvu::http {

void AppendAccessLine(std::string& out, int status, std::string_view method, std::string_view target,
                      std::chrono::steady_clock::duration took) {
  out += "[http] ";
  log::AppendTime(out, std::chrono::system_clock::now());
  out += " | ";
  // A 64-bit number needs at most 20 characters, sign included, so to_chars cannot run out of
  // room.
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof(num), status).ptr);
  out += " | ";
  // The cast truncates: 1999 ns is logged as 1us, 999 ns as 0us.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  out.append(num, std::to_chars(num, num + sizeof(num), us).ptr);
  out += "us | ";
  log::AppendClientText(out, method.substr(0, 32));
  out += ' ';
  log::AppendClientText(out, target);
  out += '\n';
}

}  // namespace korvu::http
