#include "status/notify.h"

#include <systemd/sd-daemon.h>

namespace authsync {

SystemdNotifier::SystemdNotifier(EnvLookup env) {
  const char* socket = env("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
}

void SystemdNotifier::ready() const {
  // A manager that does not listen is no reason to stop the service.
  if (enabled_) sd_notify(0, "READY=1");
}

}  // namespace authsync
