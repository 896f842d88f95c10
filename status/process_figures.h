// The standard process figures of a Prometheus exporter, read from
// /proc/self. Free functions with no shared state; safe to call from any
// thread.
#ifndef AUTHSYNC_STATUS_PROCESS_FIGURES_H_
#define AUTHSYNC_STATUS_PROCESS_FIGURES_H_

#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace authsync {

// A figure is absent when it could not be read.
struct ProcessFigures {
  std::optional<double> cpu_seconds;         // user and system time
  std::optional<double> start_time_seconds;  // since the epoch
  std::optional<uint64_t> resident_bytes;    // resident memory
  std::optional<uint64_t> virtual_bytes;     // virtual memory
  std::optional<uint64_t> open_fds;          // open file descriptors
  std::optional<uint64_t> max_fds;           // their limit (soft)
};

// Reads the figures of the calling process: CPU time and start from
// /proc/self/stat, memory from /proc/self/statm, descriptors from
// /proc/self/fd. `now` is the current time, from which the start is
// reckoned (the start is kept as time since boot).
ProcessFigures readProcessFigures(Time now);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_PROCESS_FIGURES_H_
