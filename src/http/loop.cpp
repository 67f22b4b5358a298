/*
 * Gathers access lines in one string and writes them out together, from a posted Flush or as soon
 * as they exceed kBatchBytes.
 */
#include "http/loop.h"

#include "http/access_line.h"
#include "log/async_writer.h"

namespace korvu::http::internal {

void Loop::Access(int status, std::string_view method, std::string_view target, Clock::duration took) {
  http::AppendAccessLine(access, status, method, target, took);
  if (access.size() > kBatchBytes) return Flush();
  if (!flush_posted) {
    flush_posted = true;
    asio::post(io, [this] { Flush(); });
  }
}

void Loop::Flush() {
  flush_posted = false;
  // A full batch may have gone out before the posted flush ran.
  if (access.empty()) return;
  log::StdoutChannel().Write(access);
  access.clear();
}

}  // namespace korvu::http::internal
