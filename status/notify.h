// The systemd notify protocol: tells the service manager that start-up has
// finished. Only when the manager asked for it (NOTIFY_SOCKET set); without
// it nothing is opened and nothing is sent.
#ifndef AUTHSYNC_STATUS_NOTIFY_H_
#define AUTHSYNC_STATUS_NOTIFY_H_

#include "common/config.h"

namespace authsync {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET through `env`.
  explicit SystemdNotifier(EnvLookup env);

  bool enabled() const { return enabled_; }
  // READY=1: the first pull has ended, the schedules run, the broker is
  // connected and the subscription made.
  void ready() const;

 private:
  bool enabled_;
};

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_NOTIFY_H_
