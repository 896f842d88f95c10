// Several threads working one registry at once, with the sweeper running on
// the real clock. Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"

namespace authsync {
namespace {

// Maps `i` onto 7 names and 64 keys. The two counts share no factor, so one key meets several
// names: 1 gives mac1 with user1, 65 gives mac1 with user2. A put can therefore replace a record
// under another Name, which has to move it in the name ordering.
Device device(int i, const char* expired_at) {
  return Device{.Name = "user" + std::to_string(i % 7),
                .Mac = "mac" + std::to_string(i % 64),
                .Password = "pw",
                .ExpiredAt = expired_at};
}

TEST(RegistryConcurrency, ThreadsHammeringOneRegistry) {
  RealClock clock;
  DeviceRegistry db(clock);
  db.createIndex("Name", "*", "Name");
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 3000; ++i) {
        // Modulo 7 this is always `t`, so device(n) in thread `t` carries the name user<t>, while
        // its key runs over all 64 and collides with the other threads' keys.
        const int n = i * 7 + t;
        // Past expiries make records the sweeper removes while others work.
        const char* expired_at =
            n % 3 == 0 ? "2000-01-01 00:00:00" : "2099-01-01 00:00:00";
        switch (n % 5) {
          case 0:
          case 1:
            (void)db.updateRegistry([&](RegistryTx& tx) {
              return tx.putDevice(device(n, expired_at));
            });
            break;
          case 2:
            (void)db.updateRegistry([&](RegistryTx& tx) {
              // Keys are copied out and deleted after the visit, since a change asked for while a
              // visit runs is refused with kVisitInProgress.
              std::vector<std::string> seen;
              // Upper case on purpose: the stored names start with "user", so a match depends on
              // letter case being folded.
              tx.visitDevicesByName("USER" + std::to_string(n % 7),
                                    [&](std::string_view key, const Device&) {
                                      seen.emplace_back(key);
                                      return Visit::kContinue;
                                    });
              for (const auto& key : seen) (void)tx.deleteDevice(key);
              return RegistryStatus::kOk;
            });
            break;
          case 3:
            // A failing transaction: its changes must all be undone.
            (void)db.updateRegistry([&](RegistryTx& tx) {
              (void)tx.putDevice(device(n + 1, expired_at));
              (void)tx.deleteDevice(device(n + 2, expired_at).Mac);
              // Any status but kOk rolls the transaction back, here undoing a put and a delete
              // under two neighbouring keys.
              return RegistryStatus::kNotFound;
            });
            break;
          default:
            (void)db.updateRegistry([&](RegistryTx& tx) {
              // Reading, flipping and putting back in one transaction keeps other threads from
              // changing the record in between. An expired record reads as absent and is left
              // alone.
              if (auto d = tx.getDevice(device(n, expired_at).Mac)) {
                d->Online = !d->Online;
                (void)tx.putDevice(*d);
              }
              return RegistryStatus::kOk;
            });
            break;
        }
      }
    });
  }
  go = true;
  // Destroying the jthreads joins them, so the checks below run after the last worker transaction.
  // `go` must be set first, or the join would wait on spinning threads forever.
  threads.clear();
  // Every record is reachable through the Name ordering and back.
  ASSERT_EQ(db.updateRegistry([](RegistryTx& tx) {
    size_t by_key = 0;
    size_t by_name = 0;
    tx.visitDevices([&](std::string_view key, const Device& d) {
      EXPECT_EQ(key, d.Mac);
      ++by_key;
      tx.visitDevicesByName(d.Name, [&](std::string_view other, const Device&) {
        // Counts a record only when the visit by its own name meets its own key. With mac1 and
        // mac8 both named user1, each outer step meets both but adds one, so the totals agree when
        // no record is missing from the name ordering.
        by_name += other == key;
        return Visit::kContinue;
      });
      return Visit::kContinue;
    });
    EXPECT_EQ(by_key, by_name);
    return RegistryStatus::kOk;
  }),
            RegistryStatus::kOk);
  // 6 threads times 3000 rounds is 18000, and the checking transaction above makes the count
  // exceed it even if no sweep ran.
  EXPECT_GT(db.lockStats().transactions, 18000u);
}

// A reader that must not wait on a long transaction gives up after its time
// limit, running nothing, and gets in once the transaction has ended.
TEST(RegistryConcurrency, TimedTransactionGivesUpWhileTheLockIsHeld) {
  RealClock clock;
  DeviceRegistry db(clock, {.start_sweeper = false});
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    (void)db.updateRegistry([&](RegistryTx& tx) {
      (void)tx.putDevice(device(1, "2099-01-01 00:00:00"));
      holding.set_value();
      // Blocks inside the transaction, so the registry lock stays held until the main thread sets
      // `release`.
      release.get_future().wait();
      return RegistryStatus::kOk;
    });
  });
  // Without this wait the timed call could get the lock before the holder does.
  holding.get_future().wait();

  bool ran = false;
  EXPECT_EQ(db.tryUpdateRegistry(std::chrono::milliseconds(50),
                                 [&](RegistryTx&) {
                                   ran = true;
                                   // Would hand back kOk if run, so kBusy can only come from the
                                   // timeout.
                                   return RegistryStatus::kOk;
                                 }),
            RegistryStatus::kBusy);
  EXPECT_FALSE(ran);

  release.set_value();
  std::optional<Device> found;
  EXPECT_EQ(db.tryUpdateRegistry(std::chrono::seconds(30),
                                 [&](RegistryTx& tx) {
                                   found = tx.getDevice("mac1");
                                   return RegistryStatus::kOk;
                                 }),
            RegistryStatus::kOk);
  EXPECT_TRUE(found);
  holder.join();
  // Its status is the function's, and a failing one is undone as ever.
  EXPECT_EQ(db.tryUpdateRegistry(std::chrono::seconds(30),
                                 [](RegistryTx& tx) {
                                   (void)tx.deleteDevice("mac1");
                                   return RegistryStatus::kNotFound;
                                 }),
            RegistryStatus::kNotFound);
  EXPECT_EQ(db.tryUpdateRegistry(std::chrono::seconds(30),
                                 [](RegistryTx& tx) {
                                   // The record is still found only if the delete above was
                                   // undone.
                                   return tx.getDevice("mac1")
                                              ? RegistryStatus::kOk
                                              : RegistryStatus::kNotFound;
                                 }),
            RegistryStatus::kOk);
}

}  // namespace
}  // namespace authsync
