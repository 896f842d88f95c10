/*
 * Builds a registry record from an account's JSON, and logs one whose expiry the registry refused.
 */
#include "management/account.h"

namespace authsync {

Device deviceFromAccount(json::Value account, json::Value mac) {
  // The indexes below follow this order: fields[1] is the password, so moving a key means changing
  // its index too.
  static constexpr std::string_view kKeys[] = {"name", "password",
                                               "expired_at"};
  json::Value fields[3];
  account.getMembers(kKeys, fields);
  return Device{.Auth = false,
                .Online = false,
                .Name = fields[0].text(),
                .IP = {},
                .Mac = mac.text(),
                .Password = fields[1].text(),
                .ExpiredAt = fields[2].text()};
}

void logBadExpiry(const Logger& log, const Device& device) {
  // Writes the MAC and the expiry text as received, leaving the record's password out.
  log.logf("[local][500]Bad Expiry, Mac: %s, ExpiredAt: %s",
           {device.Mac, device.ExpiredAt});
}

}  // namespace authsync
