// Made-up devices for the benchmarks and the soak: the i-th device's MAC and
// LAN address, distinct for i below 2^24.
#ifndef AUTHSYNC_BENCH_BENCH_DATA_H_
#define AUTHSYNC_BENCH_BENCH_DATA_H_

#include <cstdio>
#include <string>

namespace authsync::bench {

inline std::string macOf(int i) {
  char mac[32];
  std::snprintf(mac, sizeof mac, "aa:bb:cc:%02x:%02x:%02x", (i >> 16) & 0xFF,
                (i >> 8) & 0xFF, i & 0xFF);
  return mac;
}

inline std::string ipOf(int i) {
  return "10." + std::to_string((i >> 16) & 0xFF) + "." +
         std::to_string((i >> 8) & 0xFF) + "." + std::to_string(i & 0xFF);
}

}  // namespace authsync::bench

#endif  // AUTHSYNC_BENCH_BENCH_DATA_H_
