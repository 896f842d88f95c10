// The account element of the management service: one account with its user
// name, password, expiry and MAC addresses, as the device list and every
// device event carry it.
#ifndef AUTHSYNC_MANAGEMENT_ACCOUNT_H_
#define AUTHSYNC_MANAGEMENT_ACCOUNT_H_

#include <string_view>

#include "common/json_read.h"
#include "common/log.h"
#include "registry/device.h"

namespace authsync {

// The record for MAC value `mac` of `account`: not authenticated, offline,
// no address; name, password and expiry taken from the account by their
// text forms, the MAC by its text form as it is.
Device deviceFromAccount(json::Value account, json::Value mac);

// Logs that the registry refused `device` for an expiry it cannot read.
void logBadExpiry(const Logger& log, const Device& device);

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_ACCOUNT_H_
