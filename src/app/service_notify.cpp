#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include "log/logger.h"

namespace korvu::app {
namespace {

// A manager that asked for notices and cannot be told is worth a line in the log: it will
// time the start-up out or miss the stop. Without $NOTIFY_SOCKET sd_notify returns 0.
void Send(const char* what, const std::string& state) {
  const int r = sd_notify(0, state.c_str());
  if (r < 0) log::Log().Warnf("could not tell the service manager %s: error %d", what, static_cast<int64_t>(-r));
}

}  // namespace

void NotifyReady(const std::string& status) { Send("READY", "READY=1\nSTATUS=" + status); }

void NotifyStopping() { Send("STOPPING", "STOPPING=1\nSTATUS=draining"); }

}  // namespace korvu::app
