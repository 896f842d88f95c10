/*
 * Walks the live devices in short registry transactions, each resuming after the last key the one
 * before it looked at. A walk goes on for as long as its visitor had to stop at a limit, and ends
 * when a visit runs out of records. DevicePages spreads the walk over calls to next() and keeps
 * its position between them, while looseMatches() does it in one call. As each step is a
 * transaction of its own, the result is no snapshot: a device added behind the position is missed.
 */
#include "status/device_pages.h"

#include <utility>

#include "common/text.h"
#include "common/tunables.h"
#include "status/answers.h"

namespace authsync {
namespace {

bool isSeparator(char c) { return c == ':' || c == '-' || c == '.'; }

// A MAC with letter case and the separators set aside.
std::string looseForm(std::string_view mac) {
  std::string out;
  out.reserve(mac.size());
  for (const char c : mac) {
    if (!isSeparator(c)) out += asciiLower(c);
  }
  return out;
}

// Whether looseForm(mac) == loose, without building it: it is asked of
// every record, with the registry held.
bool looselyEquals(std::string_view mac, std::string_view loose) {
  // `loose` must already be in looseForm(). The first `at` characters of it have matched so far:
  // "AA-bb" against "aabb" skips the dash and ends with `at` at 4.
  size_t at = 0;
  for (const char c : mac) {
    if (isSeparator(c)) continue;
    if (at == loose.size() || asciiLower(c) != loose[at]) return false;
    ++at;
  }
  return at == loose.size();
}

}  // namespace

// Members that are set must all agree. One set to false is not the same as one unset: `online`
// holding false keeps just the devices that are offline.
bool DeviceFilter::keeps(const Device& device) const {
  if (online && device.Online != *online) return false;
  if (auth && device.Auth != *auth) return false;
  return !name || equalsIgnoringAsciiCase(device.Name, *name);
}

DevicePages::DevicePages(DeviceRegistry& db, const Stats& stats,
                         DeviceFilter filter)
    : db_(db), stats_(stats), filter_(std::move(filter)) {}

std::optional<std::string> DevicePages::next() {
  if (closed_) return std::string();
  std::vector<std::pair<std::string, Device>> kept;
  if (!ended_) {
    std::optional<std::string> last;
    bool stopped = false;
    const RegistryStatus status = db_.tryUpdateRegistry(
        tunables::kDeviceAnswerLockWait, [&](RegistryTx& tx) {
          size_t looked = 0;
          tx.visitLiveDevicesAfter(
              after_, [&](std::string_view key, const Device& device) {
                if (filter_.keeps(device)) kept.emplace_back(key, device);
                if (++looked == tunables::kStatusRecordsPerPage ||
                    kept.size() == tunables::kStatusDevicesPerPage) {
                  // Noted even when the filter dropped this device, so that the next page starts
                  // beyond it.
                  last = std::string(key);
                  stopped = true;
                  return Visit::kStop;
                }
                return Visit::kContinue;
              });
          return RegistryStatus::kOk;
        });
    // Nothing has been changed yet at this point, so a later call tries the same page again.
    if (status == RegistryStatus::kBusy) return std::nullopt;
    // Stopping on the very last record leaves this false. The next call then finds no records and
    // writes the closing bracket alone.
    ended_ = !stopped;
    if (stopped) after_ = std::move(last);
  }
  // Written after the registry is let go: the stats' lock is a leaf.
  std::string out;
  if (!began_) {
    out += '[';
    began_ = true;
  }
  for (const auto& [key, device] : kept) {
    // The comma depends on a member, not on the loop, because the previous object may belong to an
    // earlier page.
    if (!first_) out += ',';
    first_ = false;
    out += deviceJson(device, stats_.lastLogin(key));
  }
  if (ended_) {
    out += ']';
    closed_ = true;
  }
  return out;
}

std::optional<std::vector<std::string>> looseMatches(DeviceRegistry& db,
                                                     std::string_view mac) {
  const std::string wanted = looseForm(mac);
  std::vector<std::string> keys;
  std::optional<std::string> after;
  for (bool more = true; more;) {
    more = false;
    const RegistryStatus status = db.tryUpdateRegistry(
        tunables::kDeviceAnswerLockWait, [&](RegistryTx& tx) {
          size_t looked = 0;
          std::optional<std::string> last;
          tx.visitLiveDevicesAfter(
              after, [&](std::string_view key, const Device&) {
                // Once the list is full, further matches are passed over, so a full list may not
                // hold them all.
                if (looselyEquals(key, wanted) &&
                    keys.size() < tunables::kStatusLooseMatches) {
                  keys.emplace_back(key);
                }
                if (++looked == tunables::kStatusRecordsPerPage) {
                  last = std::string(key);
                  more = true;
                  return Visit::kStop;
                }
                return Visit::kContinue;
              });
          after = std::move(last);
          return RegistryStatus::kOk;
        });
    // Keys found so far are dropped: a partial list holding one key could pass for a single match.
    if (status == RegistryStatus::kBusy) return std::nullopt;
  }
  return keys;
}

}  // namespace authsync
