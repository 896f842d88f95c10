// The registry at 100,000 records against a plain hash map, and its memory
// per record.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_data.h"
#include "bench/ratio_reporter.h"
#include "registry/registry.h"

namespace authsync {
namespace {

using bench::macOf;

// Times single registry transactions on one shared, filled registry and sets them against a find,
// copy and overwrite in an unordered_map. The registry and its list of MACs are built on first use
// and stay for the whole process, so changes made by one benchmark are seen by the next. The
// memory benchmark builds a registry of its own, because it needs the heap's size before and after
// filling.
constexpr int kRecords = 100'000;

// Two neighbouring records share a name (0 and 1 are both user0), giving 50,000 names, while each
// MAC is distinct.
Device deviceOf(int i) {
  return Device{.Name = "user" + std::to_string(i / 2),
                .Mac = macOf(i),
                .Password = "secret" + std::to_string(i),
                .ExpiredAt = "2099-12-31 23:59:59"};
}

struct Fixture {
  Fixture() : db(clock, {.start_sweeper = false}) {
    createServiceIndexes(db);
    for (int i = 0; i < kRecords; ++i) {
      (void)db.updateRegistry(
          [&](RegistryTx& tx) { return tx.putDevice(deviceOf(i)); });
    }
    // The keys are formatted in advance, so the timed loops only pick one.
    for (int i = 0; i < kRecords; ++i) macs.push_back(macOf(i));
  }
  RealClock clock;
  DeviceRegistry db;
  std::vector<std::string> macs;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_RegistryPut(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<Device> devices;
  // The largest index is 1023 * 97 = 99,231, so the 1,024 devices are distinct and all have the
  // MAC of a record already stored.
  for (int i = 0; i < 1024; ++i) devices.push_back(deviceOf(i * 97 % kRecords));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index only because the vector's size, 1,024, is a power of two.
    const Device& d = devices[i++ & 1023];
    (void)f.db.updateRegistry([&](RegistryTx& tx) { return tx.putDevice(d); });
  }
}
BENCHMARK(BM_RegistryPut);

void BM_RegistryGet(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so the steps go through every record once before
    // repeating, in scattered order: 0, 7919, 15838 and so on.
    const std::string& mac = f.macs[(i++ * 7919) % kRecords];
    (void)f.db.updateRegistry([&](RegistryTx& tx) {
      benchmark::DoNotOptimize(tx.getDevice(mac));
      return RegistryStatus::kOk;
    });
  }
}
BENCHMARK(BM_RegistryGet);

void BM_RegistryGetChangePut(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& mac = f.macs[(i++ * 7919) % kRecords];
    (void)f.db.updateRegistry([&](RegistryTx& tx) {
      // Dereferenced unchecked below: every MAC in the list was put by the fixture, and no
      // benchmark here removes a record.
      std::optional<Device> d = tx.getDevice(mac);
      d->Online = !d->Online;
      d->IP = "10.0.3.7";
      return tx.putDevice(*d);
    });
  }
}
BENCHMARK(BM_RegistryGetChangePut);

void BM_RegistryVisitByName(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    // The stored names begin with lower-case "user", so this lookup depends on names being matched
    // without regard to case. Each name belongs to two records.
    const std::string name =
        "USER" + std::to_string((i++ * 7919) % (kRecords / 2));
    (void)f.db.updateRegistry([&](RegistryTx& tx) {
      tx.visitDevicesByName(name, [](std::string_view key, const Device&) {
        benchmark::DoNotOptimize(key);
        return Visit::kContinue;
      });
      return RegistryStatus::kOk;
    });
  }
}
BENCHMARK(BM_RegistryVisitByName);

// The floor: find a record in a hash map and overwrite it.
void BM_FloorHashMapFindOverwrite(benchmark::State& state) {
  struct Plain {
    bool auth = false, online = false;
    std::string name, ip, mac, password, expired_at;
  };
  std::unordered_map<std::string, Plain> map;
  for (int i = 0; i < kRecords; ++i) {
    const Device d = deviceOf(i);
    map[d.Mac] =
        Plain{false, false, d.Name, d.IP, d.Mac, d.Password, d.ExpiredAt};
  }
  // Used for its MACs alone, so the floor looks up the same keys in the same order.
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& mac = f.macs[(i++ * 7919) % kRecords];
    auto it = map.find(mac);
    // Copies the record out and moves it back, as a get followed by a put does, instead of
    // changing it in place.
    Plain copy = it->second;
    copy.online = !copy.online;
    copy.ip = "10.0.3.7";
    it->second = std::move(copy);
  }
}
BENCHMARK(BM_FloorHashMapFindOverwrite);

// Heap bytes per record of a registry of 100,000, orderings included.
void BM_RegistryMemoryPerRecord(benchmark::State& state) {
  for (auto _ : state) {
    RealClock clock;
    const size_t before = mallinfo2().uordblks;
    // Allocated on the heap so that the registry object itself is counted too.
    auto db = std::make_unique<DeviceRegistry>(
        clock, DeviceRegistry::Options{.start_sweeper = false});
    createServiceIndexes(*db);
    for (int i = 0; i < kRecords; ++i) {
      (void)db->updateRegistry(
          [&](RegistryTx& tx) { return tx.putDevice(deviceOf(i)); });
    }
    // Read while the registry is still alive. A growth of 51,200,000 bytes would be 512 per
    // record.
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_record"] =
        static_cast<double>(after - before) / kRecords;
    // Shown beside the figure for comparison; nothing here enforces it.
    state.counters["target"] = 512;
  }
}
BENCHMARK(BM_RegistryMemoryPerRecord)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  // A target of 0 prints the ratio with no verdict, so only the get-change-put is judged, at no
  // more than 3 times the floor.
  return authsync::bench::runWithRatios(
      argc, argv,
      {{"BM_RegistryGetChangePut", "BM_FloorHashMapFindOverwrite", 3.0},
       {"BM_RegistryGet", "BM_FloorHashMapFindOverwrite", 0},
       {"BM_RegistryPut", "BM_FloorHashMapFindOverwrite", 0},
       {"BM_RegistryVisitByName", "BM_FloorHashMapFindOverwrite", 0}});
}
