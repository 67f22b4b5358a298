#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvu::http {

// Appends "[http] <time> | <status> | <latency>us | <method> <target>\n". The method and
// the target are the client's: escaped and cut as every client value in the log is, so a
// line stays one line and short whatever the request.
void AppendAccessLine(std::string& out, int status, std::string_view method, std::string_view target,
                      std::chrono::steady_clock::duration took);

}  // namespace korvu::http
