/*
 * Collects CPU time, start time, memory and descriptor figures for the calling process from
 * /proc/self and a few system calls. Each source is read on its own, so one that cannot be opened
 * or parsed leaves its own figures absent and the others intact.
 */
#include "status/process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace authsync {
namespace {

std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Read to the end, not by size, as files in /proc report a size of zero.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fields of /proc/self/stat from the third (state) on: the second, the
// command name in parentheses, may hold blanks of its own.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  // The last parenthesis, because the name may contain one too: "12 (a) b) S 1" gives the fields
  // "S" and "1".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<uint64_t> number(const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    // stoull() accepts trailing characters, so "12x" is refused here. Empty or too large numbers
    // make it throw.
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<uint64_t> countOpenFds() {
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc/self/fd", error);
  if (error) return std::nullopt;
  uint64_t count = 0;
  for (; entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;  // the descriptor of the walk itself included
}

}  // namespace

ProcessFigures readProcessFigures(Time now) {
  ProcessFigures figures;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);

  if (const auto stat = readWhole("/proc/self/stat"); stat && ticks > 0) {
    // From the state (field 3): utime is field 14, stime 15, starttime 22.
    const std::vector<std::string> fields = statFields(*stat);
    // Field n sits at index n - 3, so start time, field 22, is index 19 and the highest one
    // needed.
    if (fields.size() > 19) {
      const auto utime = number(fields[11]);
      const auto stime = number(fields[12]);
      if (utime && stime) {
        // Both counts are in clock ticks: 250 and 50 at 100 ticks a second make 3 seconds.
        figures.cpu_seconds =
            static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
      }
      timespec since_boot{};
      if (const auto start = number(fields[19]);
          start && clock_gettime(CLOCK_BOOTTIME, &since_boot) == 0) {
        const double up = static_cast<double>(since_boot.tv_sec) +
                          static_cast<double>(since_boot.tv_nsec) / 1e9;
        const double now_seconds =
            std::chrono::duration<double>(now.time_since_epoch()).count();
        const double started =
            static_cast<double>(*start) / static_cast<double>(ticks);
        // To the tick, the start's own resolution.
        const double tick = 1.0 / static_cast<double>(ticks);
        // Now less the uptime is the moment of boot. With now at 1000.004, 500 s up and a start
        // 300 s after boot, the sum is 800.004, which rounds to 800.00 at 100 ticks a second.
        // Rounding absorbs small differences between the readings of the two clocks.
        figures.start_time_seconds =
            std::round((now_seconds - up + started) / tick) * tick;
      }
    }
  }
  if (const auto statm = readWhole("/proc/self/statm"); statm && page > 0) {
    std::istringstream in(*statm);
    uint64_t size = 0;
    uint64_t resident = 0;
    // The first two numbers count pages, not bytes: 250 pages of 4096 bytes are 1024000 bytes.
    if (in >> size >> resident) {
      figures.virtual_bytes = size * static_cast<uint64_t>(page);
      figures.resident_bytes = resident * static_cast<uint64_t>(page);
    }
  }
  figures.open_fds = countOpenFds();
  rlimit limit{};
  // With no limit set the figure stays absent, so that the marker for infinity is not reported as
  // a number.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    figures.max_fds = limit.rlim_cur;
  }
  return figures;
}

}  // namespace authsync
