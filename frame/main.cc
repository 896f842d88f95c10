// authsync: keeps the captive-portal authorizations of one router in step
// with the device list of the management service.
#include <unistd.h>

#include "common/clock.h"
#include "common/log.h"
#include "registry/registry.h"

int main() {
  authsync::RealClock clock;
  authsync::Logger log(clock, authsync::hostTimeZone());
  authsync::DeviceRegistry db(clock);
  for (const char* field : {"Mac", "Auth", "Online", "Name"}) {
    db.createIndex(field, "*", field);
  }
  for (;;) pause();
}
