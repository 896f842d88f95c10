// For tests: everything a registry holds, read in one transaction.
#ifndef AUTHSYNC_REGISTRY_REGISTRY_CONTENTS_H_
#define AUTHSYNC_REGISTRY_REGISTRY_CONTENTS_H_

#include <map>
#include <string>

#include "registry/registry.h"

namespace authsync {

// Each record by its key, expired ones not yet swept included.
inline std::map<std::string, Device> registryContents(DeviceRegistry& db) {
  std::map<std::string, Device> out;
  (void)db.updateRegistry([&](RegistryTx& tx) {
    tx.visitDevices([&](std::string_view key, const Device& device) {
      out[std::string(key)] = device;
      return Visit::kContinue;
    });
    return RegistryStatus::kOk;
  });
  return out;
}

}  // namespace authsync

#endif  // AUTHSYNC_REGISTRY_REGISTRY_CONTENTS_H_
