#include "registry/registry.h"

#include <date/tz.h>

#include <algorithm>
#include <cstring>

#include "common/tunables.h"
#include "common/utf8.h"
#include "registry/expiry.h"
#include "registry/internal/registry_impl.h"

namespace authsync {
namespace {

// The key, Name, IP, Password, ExpiredAt and the Mac text when it differs.
constexpr int kTextFields = 6;

// Folds ASCII only, by adding 32 (A, 65, becomes a, 97), so the bytes of multi-byte UTF-8
// characters pass unchanged and no locale has a say.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Byte order with A to Z taken as a to z; a prefix comes first.
int compareFolded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(fold(a[i]));
    const auto y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Without zone data the registry still opens, but parseExpiredAt then returns nothing, so
// putDevice stores no new record and answers kBadExpiry.
const date::time_zone* locateExpiryZone() {
  try {
    return date::locate_zone("Asia/Shanghai");
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// ---- Slot ----

namespace registry_internal {

Slot::Slot(const Device& device, std::chrono::sys_seconds expired_at_value,
           Time expiry_at)
    : expired_at(expired_at_value),
      expiry(expiry_at),
      auth(device.Auth),
      online(device.Online) {
  const std::string_view raw[kTextFields - 1] = {
      device.Name, device.IP, device.Password, device.ExpiredAt, device.Mac};
  std::string sanitized[kTextFields - 1];
  std::string_view texts[kTextFields] = {device.Mac};
  for (int i = 0; i < kTextFields - 1; ++i) {
    texts[i + 1] = raw[i];
    if (!isAscii(raw[i])) {
      sanitized[i] = utf8::sanitize(raw[i]);
      texts[i + 1] = sanitized[i];
    }
  }
  // The Mac text is kept apart only when the key is not valid UTF-8.
  if (texts[kTextFields - 1] == device.Mac) texts[kTextFields - 1] = {};
  size_t total = 0;
  for (const auto text : texts) total += text.size();
  texts_ = std::make_unique_for_overwrite<char[]>(
      kTextFields * sizeof(uint32_t) + total);
  char* p = texts_.get();
  for (const auto text : texts) {
    const auto length = static_cast<uint32_t>(text.size());
    std::memcpy(p, &length, sizeof length);
    p += sizeof length;
  }
  for (const auto text : texts) p = std::copy(text.begin(), text.end(), p);
}

std::string_view Slot::field(int index) const {
  const char* p = texts_.get();
  size_t offset = kTextFields * sizeof(uint32_t);
  uint32_t length = 0;
  for (int i = 0; i <= index; ++i) {
    if (i > 0) offset += length;
    std::memcpy(&length, p + i * sizeof(uint32_t), sizeof length);
  }
  return std::string_view(p + offset, length);
}

std::string_view Slot::mac() const {
  // A valid key is its own Mac text; the text of a key that is not valid is
  // never empty, since the empty key is valid.
  const std::string_view text = field(5);
  return text.empty() ? key() : text;
}

bool Slot::sameTexts(const Device& device) const {
  return field(1) == device.Name && field(2) == device.IP &&
         field(3) == device.Password && field(4) == device.ExpiredAt;
}

void Slot::swapContents(Slot& other) {
  std::swap(expired_at, other.expired_at);
  std::swap(expiry, other.expiry);
  std::swap(auth, other.auth);
  std::swap(online, other.online);
  std::swap(texts_, other.texts_);
}

size_t MacHash::operator()(std::string_view mac) const {
  return std::hash<std::string_view>()(mac);
}

void Slot::decodeInto(Device& device) const {
  // One walk over the lengths for all six texts.
  const char* p = texts_.get();
  const char* text = p + kTextFields * sizeof(uint32_t);
  std::string_view texts[kTextFields];
  for (auto& t : texts) {
    uint32_t length = 0;
    std::memcpy(&length, p, sizeof length);
    p += sizeof length;
    t = std::string_view(text, length);
    text += length;
  }
  device.Auth = auth;
  device.Online = online;
  device.Name = texts[1];
  device.IP = texts[2];
  device.Mac = texts[5].empty() ? texts[0] : texts[5];
  device.Password = texts[3];
  device.ExpiredAt = texts[4];
}

bool NameOrder::operator()(const Slot* a, const Slot* b) const {
  const int c = compareFolded(a->name(), b->name());
  return c != 0 ? c < 0 : a->key() < b->key();
}
bool NameOrder::operator()(const Slot* a, std::string_view name) const {
  return compareFolded(a->name(), name) < 0;
}
bool NameOrder::operator()(std::string_view name, const Slot* b) const {
  return compareFolded(name, b->name()) < 0;
}

}  // namespace registry_internal

// ---- RegistryTx ----

namespace {

// Counts a visit in progress for the life of the scope.
class VisitScope {
 public:
  // A count and not a flag, because visits can nest: the end of an inner one must not let changes
  // through while an outer walk still holds an iterator that they could invalidate.
  explicit VisitScope(int& visits) : visits_(visits) { ++visits_; }
  ~VisitScope() { --visits_; }
  VisitScope(const VisitScope&) = delete;
  VisitScope& operator=(const VisitScope&) = delete;

 private:
  int& visits_;
};

}  // namespace

RegistryStatus RegistryTx::clearDevices() {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  if (visits_ > 0) return RegistryStatus::kVisitInProgress;
  auto old = std::move(r.store_);
  r.store_ = std::make_unique<DeviceRegistry::Store>();
  if (r.undo_ != nullptr) {
    r.undo_->push_back({.cleared = std::move(old), .key = {}, .previous = {}});
    r.undo_ = nullptr;
  }
  // Without an undo log the old records are freed here. Under the lock, but
  // only a transaction that has already cleared runs without a log.
  return RegistryStatus::kOk;
}

RegistryStatus RegistryTx::putDevice(const Device& device) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  if (visits_ > 0) return RegistryStatus::kVisitInProgress;
  const Time now = r.clock_.now();

  // The usual put of a run changes only the flags: the texts, and so the
  // read expiry, stay as they are.
  if (const auto it = r.store_->records.find(device.Mac);
      it != r.store_->records.end() && (*it)->sameTexts(device)) {
    r.setFlagsLocked(**it, now, device.Auth, device.Online);
    return RegistryStatus::kOk;
  }

  const auto expired_at = parseExpiredAt(device.ExpiredAt, r.expiry_zone_);
  if (!expired_at) return RegistryStatus::kBadExpiry;
  auto slot = std::make_unique<DeviceRegistry::Slot>(
      device, *expired_at, expiryInstant(now, *expired_at));
  DeviceRegistry::Undo undo;
  if (const auto it = r.store_->records.find(device.Mac);
      it == r.store_->records.end()) {
    undo.key = device.Mac;
    r.insertLocked(std::move(slot));
  } else if ((*it)->name() == slot->name()) {
    // The record keeps its place in the key and name orderings; `slot`
    // takes what it held.
    undo.changed = it->get();
    r.exchangeLocked(*undo.changed, *slot);
    undo.previous = std::move(slot);
  } else {
    undo.previous = r.removeLocked(device.Mac);
    r.insertLocked(std::move(slot));
  }
  if (r.undo_ != nullptr) r.undo_->push_back(std::move(undo));
  return RegistryStatus::kOk;
}

RegistryStatus RegistryTx::setAllFlags(bool auth, bool online) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  if (visits_ > 0) return RegistryStatus::kVisitInProgress;
  const Time now = r.clock_.now();
  if (r.undo_ != nullptr) {
    r.undo_->reserve(r.undo_->size() + r.store_->records.size());
  }
  for (const DeviceRegistry::SlotPtr& slot : r.store_->records) {
    r.setFlagsLocked(*slot, now, auth, online);
  }
  return RegistryStatus::kOk;
}

std::optional<Device> RegistryTx::getDevice(std::string_view mac) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  const auto it = r.store_->records.find(mac);
  if (it == r.store_->records.end() || r.clock_.now() > (*it)->expiry) {
    return std::nullopt;
  }
  Device device;
  (*it)->decodeInto(device);
  return device;
}

void RegistryTx::visitDevices(Visitor visitor) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  VisitScope scope(visits_);
  Device device;
  for (const DeviceRegistry::Slot* slot : r.store_->by_key) {
    slot->decodeInto(device);
    if (visitor(slot->key(), device) == Visit::kStop) break;
  }
}

void RegistryTx::visitLiveDevicesAfter(std::optional<std::string_view> key,
                                       Visitor visitor) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  VisitScope scope(visits_);
  const Time now = r.clock_.now();
  Device device;
  const auto& by_key = r.store_->by_key;
  for (auto it = key ? by_key.upper_bound(*key) : by_key.begin();
       it != by_key.end(); ++it) {
    if (now > (*it)->expiry) continue;
    (*it)->decodeInto(device);
    if (visitor((*it)->key(), device) == Visit::kStop) break;
  }
}

void RegistryTx::visitDevicesByName(std::string_view name, Visitor visitor) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  VisitScope scope(visits_);
  Device device;
  const auto& by_name = r.store_->by_name;
  for (auto it = by_name.lower_bound(name);
       it != by_name.end() && !registry_internal::NameOrder()(name, *it);
       ++it) {
    (*it)->decodeInto(device);
    if (visitor((*it)->key(), device) == Visit::kStop) break;
  }
}

RegistryStatus RegistryTx::deleteDevice(std::string_view mac) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  if (visits_ > 0) return RegistryStatus::kVisitInProgress;
  auto previous = r.removeLocked(mac);
  if (!previous) return RegistryStatus::kNotFound;
  // An expired record is taken out but reported as not found. If the callback returns that status,
  // the rollback puts the record back and a sweep removes it later.
  const bool expired = r.clock_.now() > previous->expiry;
  if (r.undo_ != nullptr) {
    r.undo_->push_back(
        {.cleared = nullptr, .key = {}, .previous = std::move(previous)});
  }
  return expired ? RegistryStatus::kNotFound : RegistryStatus::kOk;
}

void RegistryTx::visitIndex(std::string_view index, Visitor visitor) {
  DeviceRegistry& r = registry_;
  r.mu_.assertHeld();
  const auto found = std::find_if(
      r.indexes_.begin(), r.indexes_.end(),
      [&](const DeviceRegistry::Index& i) { return i.name == index; });
  if (found == r.indexes_.end()) return;
  // Only the Name ordering is kept in a tree; the others are put together
  // when walked.
  std::vector<const DeviceRegistry::Slot*> order;
  if (found->field == registry_internal::Field::kName) {
    order.assign(r.store_->by_name.begin(), r.store_->by_name.end());
  } else {
    order.assign(r.store_->by_key.begin(), r.store_->by_key.end());
    const auto field = found->field;
    std::stable_sort(
        order.begin(), order.end(),
        [field](const DeviceRegistry::Slot* a, const DeviceRegistry::Slot* b) {
          switch (field) {
            case registry_internal::Field::kAuth:
              return a->auth < b->auth;
            case registry_internal::Field::kOnline:
              return a->online < b->online;
            default:
              return compareFolded(a->mac(), b->mac()) < 0;
          }
        });
  }
  VisitScope scope(visits_);
  Device device;
  for (const auto* slot : order) {
    slot->decodeInto(device);
    if (visitor(slot->key(), device) == Visit::kStop) break;
  }
}

// ---- DeviceRegistry ----

DeviceRegistry::DeviceRegistry(const Clock& clock, Options options)
    : clock_(clock),
      expiry_zone_(locateExpiryZone()),
      service_stats_(options.stats),
      progress_(options.progress),
      store_(std::make_unique<Store>()) {
  if (options.start_sweeper) {
    sweeper_ =
        std::jthread([this, opened = clock_.steadyNow()](std::stop_token stop) {
          sweepLoop(stop, opened);
        });
  }
}

// The sweeper uses the other members, so it is joined before any of them is destroyed.
DeviceRegistry::~DeviceRegistry() { TEST_stopSweeper(); }

bool DeviceRegistry::createIndex(std::string_view name,
                                 std::string_view pattern,
                                 std::string_view field) {
  using registry_internal::Field;
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Mac", Field::kMac},
      {"Auth", Field::kAuth},
      {"Online", Field::kOnline},
      {"Name", Field::kName}};
  if (pattern != "*") return false;
  const auto known =
      std::find_if(std::begin(kFields), std::end(kFields),
                   [&](const auto& f) { return f.first == field; });
  if (known == std::end(kFields)) return false;
  MutexLock lock(&mu_);
  for (const Index& index : indexes_) {
    if (index.name == name) return false;
  }
  indexes_.push_back({std::string(name), known->second});
  return true;
}

RegistryStatus DeviceRegistry::updateRegistry(
    FunctionRef<RegistryStatus(RegistryTx&)> fn) {
  const auto asked = std::chrono::steady_clock::now();
  // Replaced and undone records are freed after the lock is released.
  std::vector<Undo> undo;
  MutexLock lock(&mu_);
  return transactLocked(fn, undo, asked);
}

RegistryStatus DeviceRegistry::tryUpdateRegistry(
    std::chrono::nanoseconds timeout,
    FunctionRef<RegistryStatus(RegistryTx&)> fn) {
  const auto asked = std::chrono::steady_clock::now();
  std::vector<Undo> undo;  // freed after the lock is released
  // On a timeout the callback is not run and no statistics are recorded.
  if (!mu_.tryLockFor(timeout)) return RegistryStatus::kBusy;
  const RegistryStatus status = transactLocked(fn, undo, asked);
  mu_.unlock();
  return status;
}

RegistryStatus DeviceRegistry::transactLocked(
    FunctionRef<RegistryStatus(RegistryTx&)> fn, std::vector<Undo>& undo,
    std::chrono::steady_clock::time_point asked) {
  const auto since = std::chrono::steady_clock::now();
  const ProgressStep step(progress_, "registry transaction",
                          tunables::kRegistryTransactionLimit);
  undo_ = &undo;
  RegistryTx tx(*this);
  const RegistryStatus status = fn(tx);
  // The callback's own status decides: a failed put whose status it drops does not undo the rest.
  // The rollback is given undo and not undo_, which clearDevices may have set to null.
  if (status != RegistryStatus::kOk) rollbackLocked(undo);
  undo_ = nullptr;
  recordHold(asked, since);
  return status;
}

DeviceRegistry::SlotPtr DeviceRegistry::removeLocked(std::string_view key) {
  const auto it = store_->records.find(key);
  if (it == store_->records.end()) return nullptr;
  const Slot* slot = it->get();
  store_->by_key.erase(slot);
  store_->by_name.erase(slot);
  store_->by_expiry.erase(
      {std::chrono::floor<std::chrono::seconds>(slot->expiry), slot});
  return std::move(store_->records.extract(it).value());
}

void DeviceRegistry::insertLocked(SlotPtr slot) {
  const Slot* stored = slot.get();
  store_->records.insert(std::move(slot));
  store_->by_key.insert(stored);
  store_->by_name.insert(stored);
  store_->by_expiry.insert(
      {std::chrono::floor<std::chrono::seconds>(stored->expiry), stored});
}

void DeviceRegistry::exchangeLocked(Slot& stored, Slot& other) {
  const Time expiry = other.expiry;
  // The swap brings the new expiry in without telling by_expiry, so the old one is put back first
  // and setExpiryLocked makes the move.
  stored.swapContents(other);
  stored.expiry = other.expiry;  // where the expiry ordering files it
  setExpiryLocked(stored, expiry);
}

void DeviceRegistry::setFlagsLocked(Slot& slot, Time now, bool auth,
                                    bool online) {
  if (undo_ != nullptr) {
    undo_->push_back({.cleared = nullptr,
                      .key = {},
                      .previous = nullptr,
                      .changed = &slot,
                      .expiry = slot.expiry,
                      .auth = slot.auth,
                      .online = slot.online});
  }
  // The result carries the sub-second part of now. With expired_at 12:00:00, a change at
  // 10:05:07.9 gives 12:00:00.9, while a change at 12:00:03.2 gives 12:00:03.2 itself.
  setExpiryLocked(slot, expiryInstant(now, slot.expired_at));
  slot.auth = auth;
  slot.online = online;
}

void DeviceRegistry::setExpiryLocked(Slot& slot, Time expiry) {
  const auto before = std::chrono::floor<std::chrono::seconds>(slot.expiry);
  const auto after = std::chrono::floor<std::chrono::seconds>(expiry);
  slot.expiry = expiry;
  if (before == after) return;
  store_->by_expiry.erase({before, &slot});
  store_->by_expiry.insert({after, &slot});
}

void DeviceRegistry::rollbackLocked(std::vector<Undo>& undo) {
  for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
    if (entry->cleared) {
      // Every later change is part of the store being discarded; it is kept
      // in the entry to be freed once the lock is released.
      std::swap(store_, entry->cleared);
      continue;
    }
    if (entry->changed != nullptr) {
      if (entry->previous) {
        // `previous` takes the undone contents, to be freed with the entry.
        exchangeLocked(*entry->changed, *entry->previous);
      } else {
        setExpiryLocked(*entry->changed, entry->expiry);
        entry->changed->auth = entry->auth;
        entry->changed->online = entry->online;
      }
      continue;
    }
    const std::string_view key =
        entry->previous ? entry->previous->key() : std::string_view(entry->key);
    SlotPtr current = removeLocked(key);
    if (entry->previous) insertLocked(std::move(entry->previous));
    entry->previous = std::move(current);
  }
}

void DeviceRegistry::sweepLocked(Time now) {
  // Records filed under an earlier second have expired; those filed under
  // the current one are looked at one by one.
  const auto now_second = std::chrono::floor<std::chrono::seconds>(now);
  auto& by_expiry = store_->by_expiry;
  for (auto it = by_expiry.begin();
       it != by_expiry.end() && it->first <= now_second;) {
    const Slot* slot = it->second;
    ++it;
    if (slot->expiry < now) removeLocked(slot->key());
  }
}

void DeviceRegistry::recordHold(std::chrono::steady_clock::time_point asked,
                                std::chrono::steady_clock::time_point since) {
  const auto held = std::chrono::steady_clock::now() - since;
  stats_.longest_hold =
      std::max<std::chrono::nanoseconds>(stats_.longest_hold, held);
  ++stats_.transactions;
  if (service_stats_ != nullptr) {
    service_stats_->add(Ticker::kRegistryTransactions);
    service_stats_->add(Ticker::kRegistryLockWaitNanos,
                        static_cast<uint64_t>((since - asked).count()));
    service_stats_->add(Ticker::kRegistryLockHoldNanos,
                        static_cast<uint64_t>(held.count()));
    // Under the lock, so that the gauge follows the transactions' order.
    service_stats_->set(Gauge::kDevices,
                        static_cast<int64_t>(store_->records.size()));
  }
}

void DeviceRegistry::sweepLoop(std::stop_token stop, SteadyTime opened) {
  // On the steady clock: setting the wall clock never stalls the sweep.
  constexpr auto kTick = std::chrono::seconds(1);
  SteadyTime next = opened + kTick;
  while (clock_.sleepFor(next - clock_.steadyNow(), stop)) {
    sweep();
    // A fixed tick: ticks missed while a long transaction held the lock are
    // not made up.
    const auto elapsed = clock_.steadyNow() - opened;
    // The integer division drops the fraction: with 3.4 s elapsed, the next tick is 4 s after
    // opening.
    next = opened + (elapsed / kTick + 1) * kTick;
  }
}

void DeviceRegistry::sweep() {
  const auto asked = std::chrono::steady_clock::now();
  MutexLock lock(&mu_);
  const auto since = std::chrono::steady_clock::now();
  const ProgressStep step(progress_, "registry sweep",
                          tunables::kRegistryTransactionLimit);
  // The time is read with the lock held, so a long wait for it does not leave the sweep with a
  // stale one.
  sweepLocked(clock_.now());
  recordHold(asked, since);
}

void DeviceRegistry::TEST_stopSweeper() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

void DeviceRegistry::resetLockStats() {
  MutexLock lock(&mu_);
  stats_ = LockStats();
}

LockStats DeviceRegistry::lockStats() const {
  MutexLock lock(&mu_);
  return stats_;
}

void createServiceIndexes(DeviceRegistry& db) {
  // Each index is named after its field. A second call changes nothing, since createIndex refuses
  // a name already taken.
  for (const char* field : {"Mac", "Auth", "Online", "Name"}) {
    db.createIndex(field, "*", field);
  }
}

}  // namespace authsync
