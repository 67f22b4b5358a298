#include "http/loop.h"

#include <limits.h>

#include <charconv>

#include "log/async_writer.h"
#include "log/encoder.h"

namespace korvu::http::internal {
namespace {

constexpr size_t kAccessLineBytes = PIPE_BUF;
constexpr std::string_view kCutMarker = "...[cut]";

}  // namespace

void AppendAccessLine(std::string& out, int status, std::string_view method, std::string_view target,
                      Clock::duration took) {
  const size_t start = out.size();
  out += "[http] ";
  log::AppendTime(out, std::chrono::system_clock::now());
  out += " | ";
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof(num), status).ptr);
  out += " | ";
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  out.append(num, std::to_chars(num, num + sizeof(num), us).ptr);
  out += "us | ";
  out.append(method.substr(0, 32));
  out += ' ';
  const size_t room = kAccessLineBytes - 1 - (out.size() - start);
  if (target.size() > room) {
    out.append(target.substr(0, room - kCutMarker.size()));
    out += kCutMarker;
  } else {
    out.append(target);
  }
  out += '\n';
}

void Loop::Access(int status, std::string_view method, std::string_view target, Clock::duration took) {
  AppendAccessLine(access, status, method, target, took);
  if (access.size() > kBatchBytes) return Flush();
  if (!flush_posted) {
    flush_posted = true;
    asio::post(io, [this] { Flush(); });
  }
}

void Loop::Flush() {
  flush_posted = false;
  if (access.empty()) return;
  log::StdoutChannel().Write(access);
  access.clear();
}

}  // namespace korvu::http::internal
