#include "management/pull.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "management/account.h"

namespace authsync {
namespace {

// The accounts a list names, by their names with A to Z taken as a to z (as
// events select them): the name as the list first gives it, and every MAC
// listed under it.
struct ListedAccount {
  std::string name;
  std::unordered_set<std::string> macs;
};
using ListedAccounts = std::unordered_map<std::string, ListedAccount>;

ListedAccounts listedAccounts(const json::Value& doc) {
  ListedAccounts accounts;
  doc.get("data").forEach([&](json::Value account) {
    const std::string name = account.get("name").text();
    ListedAccount& listed = accounts[asciiLower(name)];
    if (listed.macs.empty() && listed.name.empty()) listed.name = name;
    account.get("mac").forEach(
        [&](json::Value mac) { listed.macs.insert(mac.text()); });
  });
  return accounts;
}

}  // namespace

std::optional<size_t> pullKickLimit(std::string_view setting, size_t held) {
  if (setting.empty()) return std::max<size_t>(10, held / 10);
  if (setting.size() > 9 ||
      !std::all_of(setting.begin(), setting.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::stoul(std::string(setting)));
}

HttpRequest deviceListRequest(const Config& config) {
  return {.method = "GET",
          .url = config.managementApiBase + "/callback/client",
          .headers = {{"Identifier", config.nas_identifier},
                      {"Access-Key", config.nas_access_key}},
          .body = {},
          .timeout = config.limits.device_list};
}

ListReading readDeviceList(const json::Value& doc) {
  ListReading reading{.code = doc.get("code")};
  doc.get("data").forEach([&](json::Value account) {
    // Counts MAC values, not accounts or distinct MACs: accounts holding m1, [m2, m3] and [m3]
    // give 4, though the registry would keep 3 records.
    account.get("mac").forEach([&](json::Value) { ++reading.devices; });
  });
  return reading;
}

DeviceListPull::DeviceListPull(const Config& config, HttpClient& http,
                               DeviceRegistry& db, const Logger& log,
                               Stats& stats, DeviceKicks* kicks,
                               std::function<void()> accounts_changed)
    : config_(config),
      http_(http),
      db_(db),
      log_(log),
      stats_(stats),
      kicks_(kicks),
      accounts_changed_(std::move(accounts_changed)) {}

struct DeviceListPull::ListAnswer {
  enum class Kind {
    kBadUrl,              // no request could be formed from the address
    kNoAnswer,            // nothing answered, or no whole head
    kCredentialsRefused,  // the identifier or the access key is refused
    kOtherCode,           // another code than 200, or none
    kCutShort,            // code 200, but the list is not whole
    kList,                // a whole list with code 200
  };
  Kind kind;
  // The answer's body, read (from kCredentialsRefused on): a view of
  // `got.response.body`, valid as long as it is.
  json::Value doc{};
};

// What a pull did to the registry.
struct DeviceListPull::Applied {
  // Devices of accounts the list still names, which it no longer gives
  // them, in ascending order of their MACs; to kick unless more than
  // `kick_limit`.
  std::vector<PullKick> dropped;
  size_t kick_limit = 0;
  // The list's devices the registry refused for their expiry.
  std::vector<Device> refused;
};

DeviceListPull::ListAnswer DeviceListPull::classify(const HttpOutcome& got) {
  using Kind = ListAnswer::Kind;
  if (got.error == HttpOutcome::Error::kBadUrl) return {Kind::kBadUrl};
  if (got.error == HttpOutcome::Error::kNoResponse) return {Kind::kNoAnswer};
  const json::Value doc = json::Value::parse(got.response.body);
  switch (doc.get("code").integer()) {
    case kListCodeOk:
      return {doc.complete() ? Kind::kList : Kind::kCutShort, doc};
    case kListCodeRefused:
      return {Kind::kCredentialsRefused, doc};
    default:
      return {Kind::kOtherCode, doc};
  }
}

void DeviceListPull::rememberHeld(std::vector<HeldAccount> held) {
  MutexLock lock(&remembered_mu_);
  remembered_ = std::move(held);
}

Status DeviceListPull::syncNasClients() {
  const GaugeScope in_progress(stats_, Gauge::kPullsInProgress);
  const HttpRequest request = deviceListRequest(config_);
  const HttpOutcome got = http_.send(request);
  const ListAnswer answer = classify(got);
  const StatusOr<bool> to_apply = reportAnswer(request, got, answer);
  if (!to_apply.ok()) return to_apply.status();
  if (!*to_apply) return Status();
  return reportSync(applyList(answer.doc));
}

StatusOr<bool> DeviceListPull::reportAnswer(const HttpRequest& request,
                                            const HttpOutcome& got,
                                            const ListAnswer& answer) {
  using Kind = ListAnswer::Kind;
  const Kind kind = answer.kind;
  if (kind == Kind::kBadUrl) {
    return Status::fatal(1, "[local][500]Init Request Error");
  }
  if (kind == Kind::kNoAnswer) {
    stats_.recordPull(PullOutcome::kKept, got.description);
    log_.logValue("[local][500]Fetch Users Error:", got.description);
    return false;
  }

  const json::Value code = answer.doc.get("code");
  if (kind == Kind::kCredentialsRefused || kind == Kind::kOtherCode) {
    const std::string code_text = code.text();
    stats_.recordPull(
        PullOutcome::kRefused,
        "Get \"" + shownUrl(request.url) + "\": HTTP " +
            std::to_string(got.response.status) + ", code " +
            (code_text.empty() ? std::string("none") : code_text));
  }
  log_.logf("[zelkora][%s]Fetch Users\n", {code.text()});
  switch (kind) {
    case Kind::kCredentialsRefused:
      // What to fix, before the line that ends the process (the frame's).
      log_.logf(
          "[local][422]Credentials Refused: the management service refused "
          "ZLK_NAS_IDENTIFIER=\"%s\" with ZLK_NAS_ACCESS_KEY %s\n",
          {config_.nas_identifier,
           config_.nas_access_key.empty() ? "empty" : "set (not shown)"});
      return Status::fatal(1, "[zelkora][422]Nas Identifier/AccessKey Wrong");
    case Kind::kCutShort: {
      // A list cut short would drop every device after the cut.
      const std::string error = got.response.truncated
                                    ? got.description
                                    : std::string("answer cut short");
      stats_.recordPull(PullOutcome::kKept, error);
      log_.logValue("[local][500]Fetch Users Error:", error);
      return false;
    }
    case Kind::kList:
      return true;
    default:  // another code: the registry is kept
      return false;
  }
}

DeviceListPull::Applied DeviceListPull::applyList(const json::Value& doc) {
  // Worked out before the transaction, which then only looks the MACs up.
  const ListedAccounts accounts =
      kicks_ ? listedAccounts(doc) : ListedAccounts{};
  std::vector<HeldAccount> remembered;
  {
    MutexLock lock(&remembered_mu_);
    remembered.swap(remembered_);
  }
  Applied applied;
  std::vector<PullKick>& dropped = applied.dropped;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    if (kicks_) {
      size_t held = 0;
      const auto look = [&](std::string_view name, std::string_view mac) {
        ++held;
        const auto account = accounts.find(asciiLower(name));
        if (account != accounts.end() &&
            !account->second.macs.contains(std::string(mac))) {
          dropped.push_back({account->second.name, std::string(mac)});
        }
      };
      std::unordered_set<std::string_view> live;
      tx.visitLiveDevicesAfter(std::nullopt,
                               [&](std::string_view key, const Device& device) {
                                 look(device.Name, key);
                                 if (!remembered.empty()) live.insert(key);
                                 return Visit::kContinue;
                               });
      // What the registry held before the start, where it holds nothing
      // newer.
      if (!remembered.empty()) {
        for (const HeldAccount& pair : remembered) {
          if (!live.contains(pair.mac)) look(pair.name, pair.mac);
        }
        std::sort(
            dropped.begin(), dropped.end(),
            [](const PullKick& a, const PullKick& b) { return a.mac < b.mac; });
        dropped.erase(std::unique(dropped.begin(), dropped.end(),
                                  [](const PullKick& a, const PullKick& b) {
                                    return a.mac == b.mac;
                                  }),
                      dropped.end());
      }
      applied.kick_limit = pullKickLimit(config_.pull_kick_limit, held)
                               .value_or(*pullKickLimit("", held));
      // No run logs these in from here on; one in flight ends before its
      // kick.
      if (dropped.size() <= applied.kick_limit) {
        for (const PullKick& kick : dropped) kicks_->hold(kick.name, kick.mac);
      }
    }
    (void)tx.clearDevices();
    doc.get("data").forEach([&](json::Value account) {
      account.get("mac").forEach([&](json::Value mac) {
        Device device = deviceFromAccount(account, mac);
        if (tx.putDevice(device) == RegistryStatus::kBadExpiry) {
          applied.refused.push_back(std::move(device));
        }
      });
    });
    return RegistryStatus::kOk;
  });
  return applied;
}

Status DeviceListPull::reportSync(const Applied& applied) {
  stats_.recordPull(PullOutcome::kSynced);
  for (const Device& device : applied.refused) logBadExpiry(log_, device);
  log_.log("[local][200]Sync Mac To DB");
  // A limit of 0 turns pull kicks off.
  if (!applied.dropped.empty() && applied.kick_limit > 0) {
    if (Status kicked = kickDropped(applied.dropped, applied.kick_limit);
        !kicked.ok()) {
      return kicked;
    }
  }
  // After the kicks: one the router did not carry out is kept in the file.
  if (accounts_changed_) accounts_changed_();
  return Status();
}

Status DeviceListPull::kickDropped(const std::vector<PullKick>& kicks,
                                   size_t limit) {
  if (kicks.size() > limit) {
    stats_.add(Ticker::kPullKicksWithheld);
    log_.logf(
        "[local][500]Pull Kicks Withheld: the device list drops %s devices "
        "of accounts it still names, more than the limit of %s "
        "(AUTHSYNC_PULL_KICK_LIMIT); none was kicked: check the list at the "
        "management service, or kick them with authsync kick\n",
        {std::to_string(kicks.size()), std::to_string(limit)});
    return Status();
  }
  for (const PullKick& kick : kicks) {
    if (Status kicked = kicks_->kick(kick.name, kick.mac, KickCause::kPull);
        !kicked.ok()) {
      return kicked;
    }
  }
  return Status();
}

}  // namespace authsync
