#pragma once

#include <string>

namespace korvu::app {

// Tells a service manager how start-up and a stop go (systemd's Type=notify), through
// sd_notify on the datagram socket that $NOTIFY_SOCKET names. Without that variable (a
// server started by hand or by a test that does not listen) both do nothing.

// "READY=1" and a status line: sent once the game port listens, the web root is served, the
// audit journal's destinations are open and the admin listener (if any) answers, so that a
// supervisor never sends traffic to a half-started server.
void NotifyReady(const std::string& status);

// "STOPPING=1": sent when a graceful stop (a drain) begins.
void NotifyStopping();

}  // namespace korvu::app
