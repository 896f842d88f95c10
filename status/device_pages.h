// The registry's devices for the status endpoint, a page at a time: every
// live device as one JSON array, and the lookup of a MAC written another
// way. Each page is one short registry transaction that looks at a bounded
// number of records, so neither the registry's holds nor the memory of an
// answer grow with the number of devices.
//
// Thread safety: a DevicePages belongs to one answer, read on one thread at
// a time; the registry and the stats are shared as their own classes allow.
//
//   DevicePages pages(db, stats, {.online = true});
//   while (auto page = pages.next()) {
//     if (page->empty()) break;  // the array has ended
//     send(*page);
//   }
#ifndef AUTHSYNC_STATUS_DEVICE_PAGES_H_
#define AUTHSYNC_STATUS_DEVICE_PAGES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/stats.h"
#include "registry/registry.h"

namespace authsync {

// Which devices a listing keeps; an unset member keeps every device.
struct DeviceFilter {
  std::optional<bool> online{};
  std::optional<bool> auth{};
  // The account, with the letters A to Z taken as a to z, as the registry
  // compares names.
  std::optional<std::string> name{};

  bool keeps(const Device& device) const;
};

class DevicePages {
 public:
  // `db` and `stats` must outlive the pages.
  DevicePages(DeviceRegistry& db, const Stats& stats, DeviceFilter filter);

  // The next part of the JSON array of the devices the filter keeps, in
  // ascending key order, each as the device answer has it: "[" and the
  // first page, then ",", more objects, and "]" at the end. Empty once the
  // array has ended; nothing when the registry stayed held past the device
  // answer's wait.
  std::optional<std::string> next();

 private:
  DeviceRegistry& db_;
  const Stats& stats_;
  const DeviceFilter filter_;
  std::optional<std::string> after_;  // the last key looked at
  bool began_ = false;
  bool first_ = true;    // no object written yet
  bool ended_ = false;   // every record looked at
  bool closed_ = false;  // "]" written
};

// The keys of the live devices whose MAC equals `mac` once letter case and
// the separators ':', '-' and '.' are set aside, looked for a page at a
// time; nothing when the registry stayed held past the device answer's
// wait.
std::optional<std::vector<std::string>> looseMatches(DeviceRegistry& db,
                                                     std::string_view mac);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_DEVICE_PAGES_H_
