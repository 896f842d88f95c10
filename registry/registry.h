// The in-memory device registry: one record per MAC key, each expiring with
// its account, changed only inside exclusive write transactions.
//
// Thread safety: every use goes through updateRegistry(), which runs one
// transaction at a time under the registry's lock. A RegistryTx is valid only
// inside the function it is handed to. Lock order: the registry lock is taken
// before nothing but leaf locks (the ledger of logins in flight, the kicks
// outstanding, the stats' figures); nothing run inside a transaction may call
// updateRegistry() or make a network request.
//
//   DeviceRegistry db(clock);
//   RegistryStatus s = db.updateRegistry([&](RegistryTx& tx) {
//     return tx.putDevice(device);
//   });
//
// A record is live while the clock is not later than its expiry instant (see
// expiry.h); getDevice() skips expired records, visits still meet them until
// the sweeper, which runs once a second, removes them.
#ifndef AUTHSYNC_REGISTRY_REGISTRY_H_
#define AUTHSYNC_REGISTRY_REGISTRY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/function_ref.h"
#include "common/mutex.h"
#include "common/progress.h"
#include "common/stats.h"
#include "registry/device.h"

namespace date {
class time_zone;
}

namespace authsync {
// The registry's insides, in registry/internal/registry_impl.h.
namespace registry_internal {
class Slot;
struct Store;
struct Undo;
struct Index;
}  // namespace registry_internal

enum class [[nodiscard]] RegistryStatus{
    kOk,
    kNotFound,         // no live record under the key
    kVisitInProgress,  // a change asked for while a visit runs
    kBadExpiry,        // ExpiredAt does not parse, or its zone is missing
    kBusy,             // the lock was not had in time (tryUpdateRegistry)
};

// Returned by a visitor: go on with the next record, or end the visit.
enum class Visit { kContinue, kStop };
// Called with a record's key, the Mac's bytes as they were put, and the
// record as it reads back, whose Mac differs from the key when those bytes
// are not valid UTF-8.
using Visitor = FunctionRef<Visit(std::string_view key, const Device& device)>;

class DeviceRegistry;

// The operations of one write transaction.
class RegistryTx {
 public:
  RegistryTx(const RegistryTx&) = delete;
  RegistryTx& operator=(const RegistryTx&) = delete;

  // Removes every record.
  RegistryStatus clearDevices();
  // Stores `device` under its Mac's bytes as given, replacing any record
  // there, with the expiry its ExpiredAt gives. Refused with kBadExpiry,
  // nothing changed, when ExpiredAt does not parse. Texts are stored as
  // valid UTF-8: an invalid byte reads back as U+FFFD, in the Mac text too,
  // while the key keeps the byte. A caller putting back a record it read
  // sets its Mac to the key again.
  RegistryStatus putDevice(const Device& device);
  // Sets Auth and Online of every record, expired ones not yet swept
  // included, as putting each back with those flags would: texts stay, the
  // expiry is worked out again from ExpiredAt.
  RegistryStatus setAllFlags(bool auth, bool online);
  // Returns the live record under exactly `mac`, if any.
  std::optional<Device> getDevice(std::string_view mac);
  // Calls `visitor` for each record, expired ones not yet swept included, in
  // ascending byte order of key, until it answers kStop.
  void visitDevices(Visitor visitor);
  // As visitDevices(), for the records whose Name equals `name` with the
  // letters A to Z taken as a to z, in ascending key order.
  void visitDevicesByName(std::string_view name, Visitor visitor);
  // Calls `visitor` for each live record whose key comes after `key` in
  // ascending byte order (every one when there is no key), in that order,
  // until it answers kStop: a reader walks the registry a page per
  // transaction, each from the last key the one before met.
  void visitLiveDevicesAfter(std::optional<std::string_view> key,
                             Visitor visitor);
  // Removes the record under `mac`. kNotFound when there was none, and also
  // when it had expired (it is removed all the same).
  RegistryStatus deleteDevice(std::string_view mac);
  // Calls `visitor` for each record in the order of the index `index` (see
  // createIndex()). Does nothing for an index never created.
  void visitIndex(std::string_view index, Visitor visitor);

 private:
  friend class DeviceRegistry;
  explicit RegistryTx(DeviceRegistry& registry) : registry_(registry) {}

  DeviceRegistry& registry_;
  int visits_ = 0;  // visits in progress
};

// Figures of the lock for benchmarks and soak runs.
struct LockStats {
  std::chrono::nanoseconds longest_hold{0};
  uint64_t transactions = 0;
};

class DeviceRegistry {
 public:
  struct Options {
    bool start_sweeper = true;
    // When set (it must outlive the registry): the record count after each
    // transaction, and the lock's waits and holds, go here.
    Stats* stats = nullptr;
    // When set (it must outlive the registry): each transaction, the
    // sweep's too, is a step on it with the limit
    // tunables::kRegistryTransactionLimit.
    ProgressBoard* progress = nullptr;
  };

  // Opens an empty registry and starts its sweeper, which wakes on a fixed
  // one-second tick counted from now. `clock` must outlive the registry.
  explicit DeviceRegistry(const Clock& clock) : DeviceRegistry(clock, {}) {}
  DeviceRegistry(const Clock& clock, Options options);
  ~DeviceRegistry();

  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Adds the ordering `name` over the keys matching `pattern` ("*": all) by
  // the record member `field` ("Mac", "Auth", "Online" or "Name"). Values are
  // ordered false before true and texts byte by byte with A to Z taken as a
  // to z, a prefix first; records with equal values follow in key order.
  // Returns false for another pattern or field, or a name already used.
  bool createIndex(std::string_view name, std::string_view pattern,
                   std::string_view field);

  // Runs `fn` as one exclusive write transaction. When `fn` returns anything
  // but kOk, every change it made is undone and its status handed back.
  RegistryStatus updateRegistry(FunctionRef<RegistryStatus(RegistryTx&)> fn)
      EXCLUDES(mu_);
  // As updateRegistry(), but gives up with kBusy, running nothing, when the
  // lock is not had within `timeout`. For readers that must not wait on a
  // long transaction.
  RegistryStatus tryUpdateRegistry(std::chrono::nanoseconds timeout,
                                   FunctionRef<RegistryStatus(RegistryTx&)> fn)
      EXCLUDES(mu_);

  // Runs one expiry sweep now.
  void TEST_sweep() EXCLUDES(mu_) { sweep(); }
  // Stops the sweeper; the service never does.
  void TEST_stopSweeper();

  LockStats lockStats() const EXCLUDES(mu_);
  // Starts the figures afresh (benchmarks and soak runs measure a phase).
  void resetLockStats() EXCLUDES(mu_);

 private:
  friend class RegistryTx;

  using Slot = registry_internal::Slot;
  using SlotPtr = std::unique_ptr<Slot>;
  using Store = registry_internal::Store;
  using Undo = registry_internal::Undo;
  using Index = registry_internal::Index;

  // Removes the record under `key`; returns it, or null when there was none.
  SlotPtr removeLocked(std::string_view key) REQUIRES(mu_);
  void insertLocked(SlotPtr slot) REQUIRES(mu_);
  // Exchanges the contents of the stored record `stored` with those of
  // `other`, keeping `stored` where it stands in every ordering.
  // REQUIRES: both have the same key and the same Name.
  void exchangeLocked(Slot& stored, Slot& other) REQUIRES(mu_);
  // Puts `slot` back with the flags `auth` and `online` at `now`, as a put
  // of its own texts does.
  void setFlagsLocked(Slot& slot, Time now, bool auth, bool online)
      REQUIRES(mu_);
  // Gives `slot` a new expiry, keeping the expiry ordering.
  void setExpiryLocked(Slot& slot, Time expiry) REQUIRES(mu_);
  void rollbackLocked(std::vector<Undo>& undo) REQUIRES(mu_);
  // Runs `fn` as the transaction; `asked` is when the lock was asked for.
  RegistryStatus transactLocked(FunctionRef<RegistryStatus(RegistryTx&)> fn,
                                std::vector<Undo>& undo,
                                std::chrono::steady_clock::time_point asked)
      REQUIRES(mu_);
  void sweep() EXCLUDES(mu_);
  void sweepLocked(Time now) REQUIRES(mu_);
  // Notes one transaction: asked for the lock at `asked`, got it at `since`.
  void recordHold(std::chrono::steady_clock::time_point asked,
                  std::chrono::steady_clock::time_point since) REQUIRES(mu_);
  void sweepLoop(std::stop_token stop, SteadyTime opened);

  const Clock& clock_;
  const date::time_zone* const expiry_zone_;  // null when not on the host
  Stats* const service_stats_;                // null: none kept
  ProgressBoard* const progress_;             // null: none kept

  mutable TimedMutex mu_;
  // Never null; a clear moves it into the undo log and starts a new one.
  std::unique_ptr<Store> store_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_);
  std::vector<Index> indexes_ GUARDED_BY(mu_);
  // The undo log of the running transaction; null once it has cleared.
  std::vector<Undo>* undo_ GUARDED_BY(mu_) = nullptr;
  LockStats stats_ GUARDED_BY(mu_);

  std::jthread sweeper_;  // last: stopped and joined first
};

// Creates the orderings the service keeps: "Mac", "Auth", "Online" and
// "Name", each over every key by the member of the same name.
void createServiceIndexes(DeviceRegistry& db);

}  // namespace authsync

#endif  // AUTHSYNC_REGISTRY_REGISTRY_H_
