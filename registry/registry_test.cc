/*
 * Checks the device registry through its transactions on a clock the tests move by hand, so each
 * expiry can be hit to the nanosecond. The fixture's helpers each run one transaction of their
 * own: one puts, one looks up a live record, two list the keys that a visit meets. Lookups hide an
 * expired record while plain visits still meet it, and many tests use that difference to tell
 * "expired" from "removed". The fixture's registry runs no sweeper, so its expired records stay
 * until a test sweeps or deletes them; the tests of the sweeper and of the stats build a registry
 * of their own.
 */
#include "registry/registry.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 10:00:00.400 in Shanghai.
const Time kStart =
    Time(date::sys_days(date::year(2026) / 12 / 15)) + 2h + 400ms;

// The clock is declared before the registry because the registry is constructed from it, and
// members are destroyed in the reverse order. Without a sweeper thread nothing else waits on the
// clock, so a test that starts its own sweeper can count on exactly one sleeper.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : clock_(kStart), db_(clock_, {.start_sweeper = false}) {
    createServiceIndexes(db_);
  }

  // Static, so that transaction lambdas that capture nothing can call it. The default expiry is
  // over two weeks past the start, which keeps a record live in tests that are not about expiry.
  static Device device(std::string mac, std::string name = "alice",
                       std::string expired_at = "2027-01-01 00:00:00") {
    return Device{.Name = std::move(name),
                  .Mac = std::move(mac),
                  .Password = "pw",
                  .ExpiredAt = std::move(expired_at)};
  }

  RegistryStatus put(const Device& d) {
    return db_.updateRegistry([&](RegistryTx& tx) { return tx.putDevice(d); });
  }

  // The device is carried out through a captured variable, since a transaction itself yields only
  // a status. Empty both for an unknown key and for a record that has expired but is not yet
  // swept.
  std::optional<Device> get(std::string_view mac) {
    std::optional<Device> found;
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      found = tx.getDevice(mac);
      return RegistryStatus::kOk;
    });
    return found;
  }

  // Keys met by a visit, in visiting order.
  std::vector<std::string> keys(std::string_view index = "") {
    std::vector<std::string> out;
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      auto collect = [&](std::string_view key, const Device&) {
        out.emplace_back(key);
        return Visit::kContinue;
      };
      // No index name means the plain visit, in byte order of the keys; a name picks that
      // ordering, and an unknown one meets nothing. Expired records not yet swept are listed
      // either way.
      if (index.empty()) {
        tx.visitDevices(collect);
      } else {
        tx.visitIndex(index, collect);
      }
      return RegistryStatus::kOk;
    });
    return out;
  }

  std::vector<std::string> byName(std::string_view name) {
    std::vector<std::string> out;
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      tx.visitDevicesByName(name, [&](std::string_view key, const Device& d) {
        // The visitor gets the key with its original bytes, while the Mac in the device reads back
        // as valid UTF-8, so the two compare equal only after the key is sanitized.
        EXPECT_EQ(utf8::sanitize(key), d.Mac);
        out.emplace_back(key);
        return Visit::kContinue;
      });
      return RegistryStatus::kOk;
    });
    return out;
  }

  using Keys = std::vector<std::string>;

  ManualClock clock_;
  DeviceRegistry db_;
};

TEST_F(RegistryTest, PutGetAndExactKeys) {
  ASSERT_EQ(put(device("aa:bb")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("AA:BB", "bob")), RegistryStatus::kOk);
  EXPECT_EQ(get("aa:bb"), device("aa:bb"));
  EXPECT_EQ(get("AA:BB")->Name, "bob");
  EXPECT_FALSE(get("aa-bb"));
  // Keys are ordered by byte, so 'A' (0x41) comes before 'a' (0x61), and a difference in case
  // makes a separate record.
  EXPECT_EQ(keys(), (Keys{"AA:BB", "aa:bb"}));
}

TEST_F(RegistryTest, KeyKeepsTheMacsBytesWhileTextsReadBackValid) {
  // Two MACs that differ in an invalid byte, and the valid text that both
  // read back as: three records.
  const std::string ff = "aa\xff", fe = "aa\xfe", replaced = "aa\xEF\xBF\xBD";
  // The explicit length keeps the NUL inside the name: three bytes go in, and five come back once
  // the lone 0xC3 has become the three-byte replacement character.
  Device d = device(ff, std::string("n\0\xC3", 3));
  d.Password = "\xE2\x82";
  ASSERT_EQ(put(d), RegistryStatus::kOk);
  ASSERT_EQ(put(device(fe)), RegistryStatus::kOk);
  ASSERT_EQ(put(device(replaced)), RegistryStatus::kOk);
  // Bytes compare as unsigned: 0xEF, then 0xFE, then 0xFF. The lookup by name then leaves out the
  // 0xFF key, whose record has another name.
  EXPECT_EQ(keys(), (Keys{replaced, fe, ff}));
  EXPECT_EQ(byName("alice"), (Keys{replaced, fe}));
  auto found = get(ff);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Mac, replaced);
  EXPECT_EQ(found->Name, std::string("n\0\xEF\xBF\xBD", 5));
  // The cut-off sequence reads back as two replacement characters, one for each of its bytes.
  EXPECT_EQ(found->Password, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(get(replaced)->Name, "alice");

  // What was read goes back under the key.
  found->Mac = ff;
  // Had the Mac not been set back to the original bytes, this put would land on the record stored
  // under the replacement text. The two lookups that follow tell the cases apart.
  found->Online = true;
  ASSERT_EQ(put(*found), RegistryStatus::kOk);
  EXPECT_TRUE(get(ff)->Online);
  EXPECT_FALSE(get(replaced)->Online);
  EXPECT_EQ(
      db_.updateRegistry([&](RegistryTx& tx) { return tx.deleteDevice(fe); }),
      RegistryStatus::kOk);
  EXPECT_EQ(keys(), (Keys{replaced, ff}));
}

TEST_F(RegistryTest, FutureExpiryKeepsTheRecordUntilThen) {
  // The put at 10:00:00.400 names a time 3600 whole seconds after the current second, and those
  // seconds are added to the instant of the put. That gives 11:00:00.400, not 11:00:00, and a
  // record is still live at that very instant.
  ASSERT_EQ(put(device("m", "a", "2026-12-15 11:00:00")), RegistryStatus::kOk);
  clock_.advance(1h);  // 11:00:00.400, the expiry instant itself
  EXPECT_TRUE(get("m"));
  clock_.advance(1ns);
  EXPECT_FALSE(get("m"));
  EXPECT_EQ(keys(), Keys{"m"});  // visits meet it until the sweep
  db_.TEST_sweep();
  EXPECT_EQ(keys(), Keys{});
}

TEST_F(RegistryTest, PastOrCurrentExpiryExpiresAtOnce) {
  for (const char* expired_at :
       {"2026-12-15 10:00:00", "2026-12-15 08:00:00", "2020-01-01 00:00:00"}) {
    SCOPED_TRACE(expired_at);
    ASSERT_EQ(put(device("m", "a", expired_at)), RegistryStatus::kOk);
    // A time in the current second or before it gives the instant of the put as the expiry. The
    // record is live at that instant, so the clock has to move on before the lookup can fail. The
    // rounds add up to only 3 ms, so the first entry is still the current second when it is used.
    clock_.advance(1ms);
    EXPECT_FALSE(get("m"));
    EXPECT_EQ(byName("a"), Keys{"m"});
    db_.TEST_sweep();
    EXPECT_EQ(keys(), Keys{});
  }
}

TEST_F(RegistryTest, EveryPutRecomputesTheExpiry) {
  // Put at 10:00:00.400: live until 10:00:10.400.
  ASSERT_EQ(put(device("m", "a", "2026-12-15 10:00:10")), RegistryStatus::kOk);
  clock_.advance(500ms);
  Device d = *get("m");
  d.Online = true;
  // Put again at 10:00:00.900: live until 10:00:10.900.
  ASSERT_EQ(put(d), RegistryStatus::kOk);
  // This is past 10:00:10.400, where the first put would have ended the record, so a live record
  // here shows that the second put counted its ten seconds anew. The next step lands on
  // 10:00:10.900 exactly.
  clock_.advance(9s + 600ms);  // 10:00:10.500
  EXPECT_TRUE(get("m"));
  clock_.advance(400ms);
  EXPECT_TRUE(get("m"));
  clock_.advance(1ns);
  EXPECT_FALSE(get("m"));
}

TEST_F(RegistryTest, BadExpiryIsRefusedAndKeepsTheOldRecord) {
  ASSERT_EQ(put(device("m", "old")), RegistryStatus::kOk);
  for (const char* expired_at : {"", "tomorrow", "2026-02-30 00:00:00"}) {
    // Tried both over an existing record and under a new key: a refusal must neither replace the
    // old one nor leave an empty one behind. The last of the three texts has the right form but
    // names a day that does not exist.
    EXPECT_EQ(put(device("m", "new", expired_at)), RegistryStatus::kBadExpiry);
    EXPECT_EQ(put(device("other", "new", expired_at)),
              RegistryStatus::kBadExpiry);
  }
  EXPECT_EQ(get("m")->Name, "old");
  EXPECT_EQ(keys(), Keys{"m"});
}

TEST_F(RegistryTest, FarExpiryIsClamped) {
  ASSERT_EQ(put(device("m", "a", "9999-12-31 23:59:59")), RegistryStatus::kOk);
  // 200 years of 365 days lead to the year 2226. An expiry that had wrapped around instead of
  // being clamped would lie in the past, and the lookup would find nothing.
  clock_.advance(24h * 365 * 200);
  EXPECT_TRUE(get("m"));
}

TEST_F(RegistryTest, SweeperTicksOnceASecond) {
  // Default options start the sweeper, which sleeps on the shared manual clock.
  DeviceRegistry db(clock_);
  ASSERT_EQ(db.updateRegistry([](RegistryTx& tx) {
    return tx.putDevice(device("m", "a", "2026-12-15 10:00:01"));
  }),
            RegistryStatus::kOk);
  auto count = [&] {
    int n = 0;
    (void)db.updateRegistry([&](RegistryTx& tx) {
      tx.visitDevices([&](std::string_view, const Device&) {
        ++n;
        return Visit::kContinue;
      });
      return RegistryStatus::kOk;
    });
    return n;
  };
  // The clock may move only once the sweeper is asleep on it, or the step could pass before the
  // sleep begins. Waiting again after each step lets the sweep finish before the records are
  // counted.
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  clock_.advance(1s);  // first tick; the record lives until 10:00:01.400
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  EXPECT_EQ(count(), 1);
  clock_.advance(1s);  // second tick removes it
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  EXPECT_EQ(count(), 0);
}

// The sweep ticks on the steady clock: a wall clock set back an hour stalls
// it for no tick. It goes on removing what has expired by the wall clock.
TEST_F(RegistryTest, SweeperGoesOnWhenTheClockIsSetBack) {
  // Declared before the registry, which is handed its address, so that it outlives the registry
  // and its sweeper.
  Stats stats(clock_);
  DeviceRegistry db(clock_, {.start_sweeper = true, .stats = &stats});
  const auto transactions = [&] {
    return stats.snapshot().ticker(Ticker::kRegistryTransactions);
  };
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  clock_.set(clock_.now() - 1h);
  // Expires two seconds from the new reading.
  ASSERT_EQ(db.updateRegistry([](RegistryTx& tx) {
    return tx.putDevice(device("m", "a", "2026-12-15 09:00:01"));
  }),
            RegistryStatus::kOk);
  // Read after the put, so the put does not count. Each tick adds one transaction, even when it
  // finds nothing to remove: the record lives until 09:00:01.400, so the first tick leaves it and
  // the second removes it.
  const uint64_t before = transactions();
  for (int tick = 0; tick < 3; ++tick) {
    clock_.advance(1s);
    ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  }
  EXPECT_EQ(transactions(), before + 3);
  EXPECT_EQ(stats.snapshot().gauge(Gauge::kDevices), 0);
}

// A reader walks the live records a page at a time, each page from the key
// the one before ended at; an expired record not yet swept is passed over.
TEST_F(RegistryTest, LiveRecordsPageByPage) {
  for (const char* mac : {"", "a", "b", "c", "d"}) {
    ASSERT_EQ(put(device(mac, "n", "2099-01-01 00:00:00")),
              RegistryStatus::kOk);
  }
  ASSERT_EQ(put(device("bb", "n", "2026-12-15 10:00:00")), RegistryStatus::kOk);
  clock_.advance(1ms);  // "bb" has expired
  std::vector<std::string> seen;
  // An empty optional means "from the start". An empty string could not stand for that, because ""
  // is itself the key of a record here.
  std::optional<std::string> after;
  for (int page = 0; page < 10; ++page) {
    size_t taken = 0;
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      tx.visitLiveDevicesAfter(after, [&](std::string_view key, const Device&) {
        seen.emplace_back(key);
        after = std::string(key);
        return ++taken == 2 ? Visit::kStop : Visit::kContinue;
      });
      return RegistryStatus::kOk;
    });
    // A short page is the last one. The pages are "" and "a", then "b" and "c" with "bb" passed
    // over, then "d" alone, which ends the loop. The limit of ten pages only keeps a reader that
    // makes no progress from looping for ever.
    if (taken < 2) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "c", "d"}));
}

TEST_F(RegistryTest, ErrorRollsBackEveryChange) {
  ASSERT_EQ(put(device("a", "x", "2026-12-15 11:00:00")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("b", "x")), RegistryStatus::kOk);
  // Deletes, a replacing put, a new put, then a failure.
  EXPECT_EQ(db_.updateRegistry([](RegistryTx& tx) {
    // EXPECT rather than ASSERT inside a transaction: a failed ASSERT returns without a value,
    // which a lambda that must return a status cannot do.
    EXPECT_EQ(tx.deleteDevice("a"), RegistryStatus::kOk);
    EXPECT_EQ(tx.deleteDevice("b"), RegistryStatus::kOk);
    EXPECT_EQ(tx.putDevice(device("a", "y", "2030-01-01 00:00:00")),
              RegistryStatus::kOk);
    EXPECT_EQ(tx.putDevice(device("c", "y")), RegistryStatus::kOk);
    // The status of this failed delete becomes the result of the transaction, and that is what
    // undoes the four changes before it.
    return tx.deleteDevice("nothing");
  }),
            RegistryStatus::kNotFound);
  EXPECT_EQ(keys(), (Keys{"a", "b"}));
  EXPECT_EQ(byName("x"), (Keys{"a", "b"}));
  EXPECT_EQ(byName("y"), Keys{});
  // The old expiry came back with the old record.
  clock_.advance(1h + 1ms);
  // At 11:00:00.401 the restored record has expired. Had the expiry of the undone put stayed
  // behind, "a" would live on until 2030.
  EXPECT_FALSE(get("a"));
}

TEST_F(RegistryTest, ErrorAfterAClearRestoresEverything) {
  ASSERT_EQ(put(device("a")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("b")), RegistryStatus::kOk);
  EXPECT_EQ(db_.updateRegistry([](RegistryTx& tx) {
    // Changes before, by and after the clear must all be undone, so "a" has to come back with its
    // name from before the transaction, not the one it had when the clear met it.
    EXPECT_EQ(tx.putDevice(device("a", "changed")), RegistryStatus::kOk);
    EXPECT_EQ(tx.clearDevices(), RegistryStatus::kOk);
    EXPECT_FALSE(tx.getDevice("b"));
    EXPECT_EQ(tx.putDevice(device("z")), RegistryStatus::kOk);
    EXPECT_EQ(tx.deleteDevice("z"), RegistryStatus::kOk);
    EXPECT_EQ(tx.putDevice(device("y")), RegistryStatus::kOk);
    return RegistryStatus::kVisitInProgress;  // any error
  }),
            RegistryStatus::kVisitInProgress);
  EXPECT_EQ(keys(), (Keys{"a", "b"}));
  EXPECT_EQ(get("a")->Name, "alice");
  EXPECT_EQ(byName("alice"), (Keys{"a", "b"}));
}

TEST_F(RegistryTest, ChangesAreRefusedDuringAVisit) {
  ASSERT_EQ(put(device("a", "x", "2026-12-15 11:00:00")), RegistryStatus::kOk);
  ASSERT_EQ(db_.updateRegistry([](RegistryTx& tx) {
    tx.visitDevices([&](std::string_view, const Device&) {
      // The refused put carries another name and a far later expiry, so the checks at the end
      // would show it if either had got through. A refusal does not fail the transaction, which
      // still commits the put of "b".
      EXPECT_EQ(tx.putDevice(device("a", "y", "2030-01-01 00:00:00")),
                RegistryStatus::kVisitInProgress);
      EXPECT_EQ(tx.deleteDevice("a"), RegistryStatus::kVisitInProgress);
      EXPECT_EQ(tx.clearDevices(), RegistryStatus::kVisitInProgress);
      EXPECT_TRUE(tx.getDevice("a"));  // reading is allowed
      return Visit::kContinue;
    });
    tx.visitDevicesByName("x", [&](std::string_view, const Device&) {
      EXPECT_EQ(tx.deleteDevice("a"), RegistryStatus::kVisitInProgress);
      return Visit::kContinue;
    });
    // After the visit, changes go through again.
    EXPECT_EQ(tx.putDevice(device("b", "x")), RegistryStatus::kOk);
    return RegistryStatus::kOk;
  }),
            RegistryStatus::kOk);
  EXPECT_EQ(get("a")->Name, "x");
  clock_.advance(1h + 1ms);  // the old expiry stands
  EXPECT_FALSE(get("a"));
}

TEST_F(RegistryTest, DeleteOfAnExpiredRecordRemovesItAndSaysNotFound) {
  ASSERT_EQ(put(device("a", "x", "2026-12-15 10:00:00")), RegistryStatus::kOk);
  clock_.advance(1ms);
  EXPECT_EQ(db_.updateRegistry([](RegistryTx& tx) {
    EXPECT_EQ(tx.deleteDevice("a"), RegistryStatus::kNotFound);
    EXPECT_EQ(tx.deleteDevice("a"), RegistryStatus::kNotFound);
    // Success is returned although both deletes said not found: an error would undo the removal
    // and bring the expired record back. The keys are then read by a visit, which would still meet
    // it if it were merely expired.
    return RegistryStatus::kOk;
  }),
            RegistryStatus::kOk);
  EXPECT_EQ(keys(), Keys{});
}

TEST_F(RegistryTest, VisitByNameIgnoresAsciiCaseOnly) {
  ASSERT_EQ(put(device("k3", "alice")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("k1", "Alice")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("k2", "alicex")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("k0", "alic")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("k4", "\xC3\x89lise")), RegistryStatus::kOk);
  ASSERT_EQ(put(device("k5", "\xC3\xA9lise")), RegistryStatus::kOk);
  // Equal names come in key order, not in the order of the puts. "alic" and "alicex" show that the
  // whole name must match, not a prefix.
  EXPECT_EQ(byName("ALICE"), (Keys{"k1", "k3"}));
  EXPECT_EQ(byName("alic"), Keys{"k0"});
  // Only the ASCII letters fold: LISE matches lise, but the two-byte accented letters differ in
  // their second byte (0xA9 and 0x89), so "k4" is not met.
  EXPECT_EQ(byName("\xC3\xA9LISE"), Keys{"k5"});
  EXPECT_EQ(byName("bob"), Keys{});
  EXPECT_EQ(byName(""), Keys{});
}

TEST_F(RegistryTest, VisitorCanStop) {
  for (const char* mac : {"a", "b", "c"}) {
    ASSERT_EQ(put(device(mac)), RegistryStatus::kOk);
  }
  int seen = 0;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    tx.visitDevices([&](std::string_view, const Device&) {
      return ++seen == 2 ? Visit::kStop : Visit::kContinue;
    });
    return RegistryStatus::kOk;
  });
  EXPECT_EQ(seen, 2);
}

TEST_F(RegistryTest, ClearKeepsTheOrderings) {
  ASSERT_EQ(put(device("a", "x")), RegistryStatus::kOk);
  ASSERT_EQ(
      db_.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); }),
      RegistryStatus::kOk);
  EXPECT_EQ(keys(), Keys{});
  ASSERT_EQ(put(device("b", "x")), RegistryStatus::kOk);
  // The indexes were created once, in the fixture's constructor. Finding the new record by name
  // and through the index shows that the clear emptied them without dropping them.
  EXPECT_EQ(byName("X"), Keys{"b"});
  EXPECT_EQ(keys("Name"), Keys{"b"});
}

TEST_F(RegistryTest, OrderingsOfTheFourIndexes) {
  auto put_flags = [&](std::string mac, std::string name, bool auth,
                       bool online) {
    Device d = device(std::move(mac), std::move(name));
    d.Auth = auth;
    d.Online = online;
    ASSERT_EQ(put(d), RegistryStatus::kOk);
  };
  // The names and keys are chosen to tie once folded: "Bob" and "bob", "A" and "a", "C" and "c".
  // The puts are not in key order, so a tie left in order of arrival would show, as with "b" put
  // before "A".
  put_flags("b", "Bob", true, false);
  put_flags("A", "bob", false, true);
  put_flags("a", "al", true, true);
  put_flags("C", "", false, false);
  put_flags("c", "alice", false, false);
  EXPECT_EQ(keys(), (Keys{"A", "C", "a", "b", "c"}));
  // Texts with A-Z folded, a prefix first, equal values by key.
  EXPECT_EQ(keys("Name"), (Keys{"C", "a", "c", "A", "b"}));
  EXPECT_EQ(keys("Mac"), (Keys{"A", "a", "b", "C", "c"}));
  // False comes before true, and each half is in key order: "A", "C", "c" without the flag, then
  // "a", "b" with it.
  EXPECT_EQ(keys("Auth"), (Keys{"A", "C", "c", "a", "b"}));
  EXPECT_EQ(keys("Online"), (Keys{"C", "b", "c", "A", "a"}));
  EXPECT_EQ(keys("Nope"), Keys{});
}

TEST_F(RegistryTest, CreateIndexChecksItsArguments) {
  // A fresh registry, since the fixture's already has an index called "Name". The three refusals
  // are, in turn, for a name already taken, a pattern other than "*", and a member that cannot be
  // indexed.
  DeviceRegistry db(clock_, {.start_sweeper = false});
  EXPECT_TRUE(db.createIndex("Name", "*", "Name"));
  EXPECT_FALSE(db.createIndex("Name", "*", "Mac"));
  EXPECT_FALSE(db.createIndex("x", "aa:*", "Mac"));
  EXPECT_FALSE(db.createIndex("y", "*", "Password"));
}

}  // namespace
}  // namespace authsync

namespace authsync {
namespace {

// The record count reaches the stats after every transaction that commits,
// stays when one is undone, and follows the sweep: readers of the count
// never take the registry lock.
TEST(RegistryStats, DeviceCountFollowsEveryTransaction) {
  ManualClock clock(kStart);
  Stats stats(clock);
  DeviceRegistry db(clock, {.start_sweeper = false, .stats = &stats});
  // Reads the gauge from the stats without a transaction, so the checks here do not add to the
  // transaction count at the end.
  const auto devices = [&] { return stats.snapshot().gauge(Gauge::kDevices); };
  const auto put = [&](const char* mac, const char* expired_at) {
    return db.updateRegistry([&](RegistryTx& tx) {
      return tx.putDevice(
          {.Name = "x", .Mac = mac, .Password = "pw", .ExpiredAt = expired_at});
    });
  };
  ASSERT_EQ(put("aa:01", "2027-01-01 00:00:00"), RegistryStatus::kOk);
  ASSERT_EQ(put("aa:02", "2027-01-01 00:00:00"), RegistryStatus::kOk);
  // Ten seconds from the start, Shanghai time.
  ASSERT_EQ(put("aa:03", "2026-12-15 10:00:10"), RegistryStatus::kOk);
  EXPECT_EQ(devices(), 3);

  EXPECT_EQ(db.updateRegistry([](RegistryTx& tx) {
    (void)tx.deleteDevice("aa:01");
    (void)tx.clearDevices();
    return RegistryStatus::kNotFound;  // undone
  }),
            RegistryStatus::kNotFound);
  EXPECT_EQ(devices(), 3);

  ASSERT_EQ(db.updateRegistry(
                [](RegistryTx& tx) { return tx.deleteDevice("aa:01"); }),
            RegistryStatus::kOk);
  EXPECT_EQ(devices(), 2);
  // 10:00:20.400 is past the end of "aa:03" at 10:00:10.400, so the sweep leaves only "aa:02".
  clock.advance(20s);
  db.TEST_sweep();
  EXPECT_EQ(devices(), 1);
  (void)db.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); });
  EXPECT_EQ(devices(), 0);

  const StatsSnapshot got = stats.snapshot();
  // Three puts, the undone transaction, the delete, the sweep and the clear make seven: a
  // transaction counts even when it is rolled back, and so does a sweep.
  EXPECT_EQ(got.ticker(Ticker::kRegistryTransactions), 7u);
  EXPECT_GT(got.ticker(Ticker::kRegistryLockHoldNanos), 0u);
}

}  // namespace
}  // namespace authsync
