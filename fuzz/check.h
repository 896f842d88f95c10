// The check the fuzz targets use for their invariants: a broken one prints
// what failed and where, then traps, so that libFuzzer reports it as a crash
// and keeps the input.
#ifndef AUTHSYNC_FUZZ_CHECK_H_
#define AUTHSYNC_FUZZ_CHECK_H_

#include <cstdio>

#define FUZZ_CHECK(condition)                                         \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, \
                   __LINE__, #condition);                             \
      __builtin_trap();                                               \
    }                                                                 \
  } while (false)

#endif  // AUTHSYNC_FUZZ_CHECK_H_
