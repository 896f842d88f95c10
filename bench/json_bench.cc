// Taking "mac" and "ip_addr" of every row of a 100,000-row router listing:
// the service's reader against simdjson's on-demand iteration of the same
// bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "bench/ratio_reporter.h"
#include "common/json_read.h"

namespace authsync {
namespace {

// Feeds one generated listing to two readers and compares their times. The text is built on the
// first call and kept for the life of the process, so its cost falls outside both timed loops.
// Each pass parses the whole text again and adds up the lengths of two fields per row, which makes
// both sides reach every value. The ratio of the two times is printed at the end against a target
// of 2.0.
const std::string& listing() {
  static const std::string* text = [] {
    auto* out = new std::string(
        R"({"Result":30000,"ErrMsg":"","Data":{"total":100000,"data":[)");
    // The longest row comes to fewer than 200 characters, so snprintf cuts none short. Row 70,000
    // is 0x011170, giving the MAC aa:bb:cc:01:11:70 and the address 10.1.17.112.
    char row[256];
    for (int i = 0; i < 100'000; ++i) {
      std::snprintf(
          row, sizeof row,
          R"(%s{"id":%d,"mac":"aa:bb:cc:%02x:%02x:%02x","ip_addr":"10.%d.%d.%d",)"
          R"("username":"u%d","name":"n%d","phone":"","comment":"",)"
          R"("auth_time":"2026-12-15 10:00:00","up":"%d","down":"%d"})",
          i == 0 ? "" : ",", i + 1, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF,
          (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF, i, i, i * 31, i * 17);
      *out += row;
    }
    *out += "]}}";
    return out;
  }();
  return *text;
}

void BM_ReaderListing(benchmark::State& state) {
  const std::string& text = listing();
  for (auto _ : state) {
    size_t total = 0;
    std::string mac_buffer;
    std::string ip_buffer;
    const json::Value doc = json::Value::parse(text);
    static constexpr std::string_view kKeys[] = {"mac", "ip_addr"};
    doc.get("Data.data").forEach([&](json::Value row) {
      json::Value fields[2];
      // The results line up with kKeys: fields[0] is the MAC and fields[1] the address.
      row.getMembers(kKeys, fields);
      total += fields[0].textView(mac_buffer).size() +
               fields[1].textView(ip_buffer).size();
    });
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReaderListing)->Unit(benchmark::kMillisecond);

void BM_FloorSimdjsonOnDemand(benchmark::State& state) {
  // simdjson reads a little past the end of its input and so needs padded memory. The padded copy
  // is made once, before timing starts.
  const simdjson::padded_string padded(listing());
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    size_t total = 0;
    auto doc = parser.iterate(padded);
    for (auto row : doc["Data"]["data"].get_array()) {
      // The fields are read in the order the row holds them, so the on-demand parser only moves
      // forward.
      std::string_view mac = row["mac"].get_string().value();
      std::string_view ip = row["ip_addr"].get_string().value();
      total += mac.size() + ip.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * padded.size()));
}
BENCHMARK(BM_FloorSimdjsonOnDemand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  return authsync::bench::runWithRatios(
      argc, argv, {{"BM_ReaderListing", "BM_FloorSimdjsonOnDemand", 2.0}});
}
