// Random transactions on the registry, each checked against a plain ordered
// map: every record, the four orderings, the visits by name, the lookups and
// the expiry sweep. A transaction mixes puts (new records, flags only, other
// texts under the same or another name, refused expiries), the flags of all
// records at once, deletes, clears, lookups, visits with refused changes
// inside them and clock steps, and ends in success or in an error that must
// undo all of it.
//
// Each seed gives the same run. REGISTRY_MODEL_SEED runs one other seed,
// REGISTRY_MODEL_TRANSACTIONS sets the transactions per seed.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "registry/expiry.h"
#include "registry/registry.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using std::chrono::floor;
using std::chrono::seconds;

// 2026-12-15 10:00:00.400 in Shanghai.
const Time kStart =
    Time(date::sys_days(date::year(2026) / 12 / 15)) + 2h + 400ms;

// Few keys and texts, so that transactions keep meeting the same records.
// The keys with an invalid byte differ from each other and from the valid
// text that both read back as.
const std::vector<std::string> kKeys = {
    "a", "A", "b", "c:d", "", "aa\xff", "aa\xfe", "aa\xef\xbf\xbd"};
const std::vector<std::string> kNames = {"x", "X", "xy", "y", "", "x\xff"};
const std::vector<std::string> kIps = {"", "10.0.0.1"};
const std::vector<std::string> kPasswords = {"p", "q\xfe"};
const std::vector<std::string> kIndexes = {"Mac", "Auth", "Online", "Name"};

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// One record as a line, so that a failure shows what differs.
std::string show(std::string_view key, const Device& d) {
  return "[" + escaped(key) + "]" + (d.Auth ? " auth" : "") +
         (d.Online ? " online" : "") + " Name=" + escaped(d.Name) +
         " IP=" + escaped(d.IP) + " Mac=" + escaped(d.Mac) +
         " Password=" + escaped(d.Password) + " ExpiredAt=" + d.ExpiredAt;
}

using Lines = std::vector<std::string>;

// What the registry should hold: each record as it reads back, by key in
// byte order, with its expiry instant.
struct Entry {
  Device device;
  Time expiry;
};
using Model = std::map<std::string, Entry>;

class ModelRun {
 public:
  explicit ModelRun(uint64_t seed)
      : rng_(seed),
        clock_(kStart),
        db_(clock_, {.start_sweeper = false}),
        zone_(date::locate_zone("Asia/Shanghai")) {
    createServiceIndexes(db_);
  }

  // Runs one random transaction and checks the registry against the model,
  // before and after a sweep.
  void step() {
    ops_.clear();
    Model changed = model_;
    const RegistryStatus end = chance(50) ? RegistryStatus::kOk : anyError();
    ops_.push_back(end == RegistryStatus::kOk ? "ends in success"
                                              : "ends in an error");
    const RegistryStatus status = db_.updateRegistry([&](RegistryTx& tx) {
      const size_t count = 1 + pick(8);
      for (size_t i = 0; i < count; ++i) operate(tx, changed);
      return end;
    });
    EXPECT_EQ(status, end);
    if (end == RegistryStatus::kOk) model_ = std::move(changed);
    checkAll("after the transaction");

    if (chance(50)) {
      const auto by = clockStep(2500);
      clock_.advance(by);
      ops_.push_back("clock +" + std::to_string(by.count()) + "ms, sweep");
      db_.TEST_sweep();
      std::erase_if(model_, [&](const auto& kv) {
        return kv.second.expiry < clock_.now();
      });
      checkAll("after the sweep");
    }
  }

  // The steps of the last transaction, for a failure message.
  std::string trace() const {
    std::string out;
    for (const auto& op : ops_) out += "  " + op + "\n";
    return out;
  }

 private:
  size_t pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  bool chance(size_t percent) { return pick(100) < percent; }
  const std::string& any(const std::vector<std::string>& v) {
    return v[pick(v.size())];
  }
  RegistryStatus anyError() {
    static constexpr RegistryStatus kErrors[] = {
        RegistryStatus::kNotFound, RegistryStatus::kVisitInProgress,
        RegistryStatus::kBadExpiry};
    return kErrors[pick(std::size(kErrors))];
  }

  // A step of the clock below `limit_ms`, often a whole number of seconds,
  // which lands on the expiry instants of records put a step ago.
  std::chrono::milliseconds clockStep(size_t limit_ms) {
    if (chance(30)) return std::chrono::seconds(pick(limit_ms / 1000 + 1));
    return std::chrono::milliseconds(pick(limit_ms));
  }

  // A key of the model most of the time, any key of the pool else.
  std::string anyKey(const Model& m) {
    if (m.empty() || chance(30)) return any(kKeys);
    return std::next(m.begin(), static_cast<long>(pick(m.size())))->first;
  }

  // An ExpiredAt a few seconds around now, an hour ago, far ahead, or one
  // that the registry refuses.
  std::string expiredAt() {
    static constexpr int kOffsets[] = {-3600, -1, 0, 1, 2, 3, 5, 30};
    switch (pick(10)) {
      case 0:
        return "";
      case 1:
        return "2026-02-30 00:00:00";
      case 2:
        return "9999-12-31 23:59:59";
      default: {
        const auto at = floor<seconds>(clock_.now()) +
                        seconds(kOffsets[pick(std::size(kOffsets))]);
        return date::format("%F %T", zone_->to_local(at));
      }
    }
  }

  // A device to put: a record of the model as read back (its Mac set to the
  // key again) with its flags, its other texts, its expiry or its name
  // changed, or one made afresh.
  Device anyDevice(const Model& m) {
    Device d;
    if (!m.empty() && chance(60)) {
      const auto& [key, entry] =
          *std::next(m.begin(), static_cast<long>(pick(m.size())));
      d = entry.device;
      d.Mac = key;
      switch (pick(4)) {
        case 0:
          break;  // the flags alone
        case 1:
          d.IP = any(kIps);
          d.Password = any(kPasswords);
          break;
        case 2:
          d.ExpiredAt = expiredAt();
          break;
        default:
          d.Name = any(kNames);
          break;
      }
    } else {
      d = Device{.Name = any(kNames),
                 .IP = any(kIps),
                 .Mac = any(kKeys),
                 .Password = any(kPasswords),
                 .ExpiredAt = expiredAt()};
    }
    d.Auth = chance(50);
    d.Online = chance(50);
    return d;
  }

  // The put on the model: refused for an ExpiredAt that does not parse;
  // else the record under the Mac's bytes, its texts read back valid UTF-8.
  RegistryStatus put(Model& m, const Device& d) {
    const auto expired_at = parseExpiredAt(d.ExpiredAt, zone_);
    if (!expired_at) return RegistryStatus::kBadExpiry;
    Device stored = d;
    for (std::string* text : {&stored.Name, &stored.IP, &stored.Mac,
                              &stored.Password, &stored.ExpiredAt}) {
      *text = utf8::sanitize(*text);
    }
    m[d.Mac] = {stored, expiryInstant(clock_.now(), *expired_at)};
    return RegistryStatus::kOk;
  }

  void operate(RegistryTx& tx, Model& m) {
    const Time now = clock_.now();
    switch (pick(13)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const Device d = anyDevice(m);
        ops_.push_back("put " + show(d.Mac, d));
        const RegistryStatus want = put(m, d);
        EXPECT_EQ(tx.putDevice(d), want) << trace();
        break;
      }
      case 4:
      case 5: {
        const std::string key = anyKey(m);
        ops_.push_back("delete [" + escaped(key) + "]");
        RegistryStatus want = RegistryStatus::kNotFound;
        if (const auto it = m.find(key); it != m.end()) {
          if (now <= it->second.expiry) want = RegistryStatus::kOk;
          m.erase(it);
        }
        EXPECT_EQ(tx.deleteDevice(key), want) << trace();
        break;
      }
      case 6:
        if (chance(40)) {
          ops_.push_back("clear");
          m.clear();
          EXPECT_EQ(tx.clearDevices(), RegistryStatus::kOk) << trace();
          break;
        }
        [[fallthrough]];
      case 7: {
        const std::string key = anyKey(m);
        ops_.push_back("get [" + escaped(key) + "]");
        const auto it = m.find(key);
        const bool live = it != m.end() && now <= it->second.expiry;
        const std::optional<Device> got = tx.getDevice(key);
        EXPECT_EQ(got.has_value(), live) << trace();
        if (got && live) {
          EXPECT_EQ(show(key, *got), show(key, it->second.device)) << trace();
        }
        break;
      }
      case 8:
      case 9:
      case 10:
        visit(tx, m);
        break;
      case 11: {
        const bool auth = chance(50);
        const bool online = chance(50);
        ops_.push_back(std::string("set all flags") + (auth ? " auth" : "") +
                       (online ? " online" : ""));
        for (auto& [key, entry] : m) {
          entry.device.Auth = auth;
          entry.device.Online = online;
          entry.expiry = expiryInstant(
              now, *parseExpiredAt(entry.device.ExpiredAt, zone_));
        }
        EXPECT_EQ(tx.setAllFlags(auth, online), RegistryStatus::kOk) << trace();
        break;
      }
      default: {
        const auto by = clockStep(1500);
        ops_.push_back("clock +" + std::to_string(by.count()) + "ms");
        clock_.advance(by);
        break;
      }
    }
  }

  // One visit of a random kind that may stop early, with a change tried in
  // the middle of it (refused, nothing changes).
  void visit(RegistryTx& tx, const Model& m) {
    const size_t kind = pick(3);
    const std::string name = any(kNames);
    const std::string index = any(kIndexes);
    Lines want = kind == 0   ? all(m)
                 : kind == 1 ? byName(m, name)
                             : ordered(m, index);
    const size_t stop_after =
        !want.empty() && chance(30) ? 1 + pick(want.size()) : want.size() + 1;
    const size_t change_at = pick(want.size() + 1);
    const size_t change = pick(4);
    const Device d = anyDevice(m);
    const std::string key = anyKey(m);
    ops_.push_back("visit " +
                   (kind == 0   ? std::string("all")
                    : kind == 1 ? "by name " + escaped(name)
                                : "index " + index) +
                   (stop_after <= want.size()
                        ? ", stops after " + std::to_string(stop_after)
                        : std::string()));
    Lines got;
    auto visitor = [&](std::string_view k, const Device& device) {
      if (got.size() == change_at) {
        const RegistryStatus refused = change == 0   ? tx.putDevice(d)
                                       : change == 1 ? tx.deleteDevice(key)
                                       : change == 2
                                           ? tx.clearDevices()
                                           : tx.setAllFlags(true, true);
        EXPECT_EQ(refused, RegistryStatus::kVisitInProgress) << trace();
      }
      got.push_back(show(k, device));
      return got.size() == stop_after ? Visit::kStop : Visit::kContinue;
    };
    if (kind == 0) {
      tx.visitDevices(visitor);
    } else if (kind == 1) {
      tx.visitDevicesByName(name, visitor);
    } else {
      tx.visitIndex(index, visitor);
    }
    want.resize(std::min(want.size(), stop_after));
    EXPECT_EQ(got, want) << trace();
  }

  // What a visit of everything meets, in key order.
  static Lines all(const Model& m) {
    Lines out;
    for (const auto& [key, entry] : m) out.push_back(show(key, entry.device));
    return out;
  }

  // What a visit by `name` meets: the Names equal with A to Z folded, in
  // key order.
  static Lines byName(const Model& m, std::string_view name) {
    Lines out;
    for (const auto& [key, entry] : m) {
      if (folded(entry.device.Name) == folded(name)) {
        out.push_back(show(key, entry.device));
      }
    }
    return out;
  }

  // The order of an index: by the member's value (false before true; texts
  // byte by byte with A to Z folded, a prefix first), equal values by key.
  static Lines ordered(const Model& m, const std::string& index) {
    std::vector<std::pair<std::string, const Device*>> rows;
    for (const auto& [key, entry] : m) rows.emplace_back(key, &entry.device);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) {
                       const Device& x = *a.second;
                       const Device& y = *b.second;
                       if (index == "Auth") return x.Auth < y.Auth;
                       if (index == "Online") return x.Online < y.Online;
                       if (index == "Mac") return folded(x.Mac) < folded(y.Mac);
                       return folded(x.Name) < folded(y.Name);
                     });
    Lines out;
    for (const auto& [key, device] : rows) out.push_back(show(key, *device));
    return out;
  }

  // Reads everything in one transaction of its own and compares.
  void checkAll(const char* when) {
    SCOPED_TRACE(when);
    const Time now = clock_.now();
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      // The first difference is enough: the others follow from it.
      auto differs = [&](auto visit, const Lines& want, std::string what) {
        Lines got;
        visit([&](std::string_view key, const Device& device) {
          got.push_back(show(key, device));
          return Visit::kContinue;
        });
        EXPECT_EQ(got, want) << what << "\n" << trace();
        return got != want;
      };
      if (differs([&](auto v) { tx.visitDevices(v); }, all(model_), "all")) {
        return RegistryStatus::kOk;
      }
      for (const auto& index : kIndexes) {
        if (differs([&](auto v) { tx.visitIndex(index, v); },
                    ordered(model_, index), "index " + index)) {
          return RegistryStatus::kOk;
        }
      }
      for (const auto& name : kNames) {
        if (differs([&](auto v) { tx.visitDevicesByName(name, v); },
                    byName(model_, name), "by name " + escaped(name))) {
          return RegistryStatus::kOk;
        }
      }
      for (const auto& key : kKeys) {
        const auto it = model_.find(key);
        const bool live = it != model_.end() && now <= it->second.expiry;
        EXPECT_EQ(tx.getDevice(key).has_value(), live)
            << "get " << escaped(key) << "\n"
            << trace();
      }
      return RegistryStatus::kOk;
    });
  }

  std::mt19937_64 rng_;
  ManualClock clock_;
  DeviceRegistry db_;
  const date::time_zone* const zone_;
  Model model_;
  Lines ops_;  // the steps of the running transaction
};

TEST(RegistryModel, RandomTransactionsAgreeWithAPlainMap) {
  uint64_t first_seed = 1;
  uint64_t seeds = 8;
  int transactions = 400;
  if (const char* seed = std::getenv("REGISTRY_MODEL_SEED")) {
    first_seed = std::strtoull(seed, nullptr, 10);
    seeds = 1;
  }
  if (const char* count = std::getenv("REGISTRY_MODEL_TRANSACTIONS")) {
    transactions = std::atoi(count);
  }
  for (uint64_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    // Printed ahead, since a sanitizer ends the run without the trace.
    std::printf("registry model: seed %llu\n",
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (rerun with REGISTRY_MODEL_SEED=" + std::to_string(seed) +
                 ")");
    ModelRun run(seed);
    for (int i = 0; i < transactions; ++i) {
      SCOPED_TRACE("transaction " + std::to_string(i));
      run.step();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace authsync
