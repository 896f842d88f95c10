/*
 * Checks the logger's exact output, its escaping, its priorities and its behaviour under threads.
 * The fixture's logger writes to an in-memory file under a fixed clock and an eight-hour zone, so
 * that whole lines can be compared as text. The concurrency test sends lines through a pipe
 * instead and sorts them by thread afterwards.
 */
#include "common/log.h"

#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace authsync {
namespace {

using namespace std::chrono_literals;

// A logger writing into an in-memory file.
class LogTest : public ::testing::Test {
 protected:
  // The clock stands at 01:02:03.5 UTC; eight hours ahead that is 09:02:03, the half second being
  // dropped.
  LogTest()
      : fd_(memfd_create("log", 0)),
        clock_(Time(date::sys_days(date::year(2026) / 12 / 15)) + 1h + 2min +
               3s + 500ms),
        log_(clock_, &zone_, fd_) {}
  ~LogTest() override { close(fd_); }

  std::string written() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      // pread takes its own offset, so reading does not move the file position at which the logger
      // writes.
      const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }

  // Members are initialised in this order, so log_ comes last: it copies fd_ and refers to the
  // clock and the zone, and it is destroyed before them.
  int fd_;
  ManualClock clock_;
  const FixedZone zone_{8h};
  Logger log_;
};

TEST_F(LogTest, LineForm) {
  log_.log("[local][200]Sync Mac To DB");
  log_.log("[zelkora][200]Fetch Users\n");
  log_.logf("[zelkora][%s]Fetch Users\n", {"42207"});
  // The text ends in a space and logValue adds its own, hence the two before EOF in the expected
  // line.
  log_.logValue("[mqtt][500]Connect lost: ", "EOF");
  log_.raw("Post \"http://r/Action/call\": refused");
  EXPECT_EQ(written(),
            "2026/12/15 09:02:03 [local][200]Sync Mac To DB\n"
            "2026/12/15 09:02:03 [zelkora][200]Fetch Users\n"
            "2026/12/15 09:02:03 [zelkora][42207]Fetch Users\n"
            "2026/12/15 09:02:03 [mqtt][500]Connect lost:  EOF\n"
            "Post \"http://r/Action/call\": refused\n");
}

TEST_F(LogTest, ValuesFromOutsideStayOnOneLine) {
  // The first value holds a line feed and an imitation of a complete log line; escaped, it stays
  // inside the line that carries it.
  log_.logf(
      "[local][200]Kick User: %s, Mac: %s\n",
      {"eve\n2026/12/15 09:02:03 [local][200]forged", "a\rb\x1b[31m\x7f"});
  // The length is given because the value holds a zero byte, which would end a C string early.
  log_.logValue("[mqtt][200]received msg: ", std::string("{\"a\":\0}", 7));
  log_.raw("multi\nline");
  EXPECT_EQ(written(),
            "2026/12/15 09:02:03 [local][200]Kick User: "
            "eve\\n2026/12/15 09:02:03 [local][200]forged, "
            "Mac: a\\x0db\\x1b[31m\\x7f\n"
            "2026/12/15 09:02:03 [mqtt][200]received msg:  {\"a\":\\x00}\n"
            "multi\\nline\n");
}

TEST_F(LogTest, FormatWithFewerValuesKeepsTheRest) {
  log_.logf("[local][200]Auth User: %s, Mac: %s", {"u"});
  EXPECT_EQ(written(),
            "2026/12/15 09:02:03 [local][200]Auth User: u, Mac: %s\n");
}

TEST(LogTimestamp, UtcWithoutZoneAndDateRollover) {
  const Time t =
      Time(date::sys_days(date::year(2026) / 12 / 31)) + 23h + 59min + 59s;
  EXPECT_EQ(logTimestamp(t, nullptr), "2026/12/31 23:59:59 ");
  const FixedZone shanghai(8h);
  // 23:59:59 plus eight hours passes midnight, which moves day, month and year at once.
  EXPECT_EQ(logTimestamp(t, &shanghai), "2027/01/01 07:59:59 ");
}

// Lines of several threads through a pipe that is read in small pieces:
// short lines, and lines far longer than the pipe holds, which a single
// write(2) cannot pass in one piece.
TEST(LogConcurrency, LinesOfThreadsNeverMix) {
  struct Case {
    const char* name;
    int threads;
    int lines;
    size_t payload;
  };
  const Case cases[] = {
      {"short lines", 8, 500, 200},
      {"lines longer than the pipe", 4, 25, 200 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    RealClock clock;
    Logger log(clock, nullptr, fds[1]);
    std::string collected;
    // Reads while the writers run: a full pipe blocks write(2), so without a reader the long lines
    // would never finish.
    std::thread reader([&] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) return;
        collected.append(buffer, static_cast<size_t>(n));
      }
    });
    {
      // A jthread joins on destruction, so at the end of this block the writers are done.
      std::vector<std::jthread> writers;
      for (int t = 0; t < c.threads; ++t) {
        writers.emplace_back([&log, &c, t] {
          const std::string payload(c.payload, static_cast<char>('a' + t));
          for (int i = 0; i < c.lines; ++i)
            log.logValue("[local][200]line", payload);
        });
      }
    }
    // With the write end closed, read returns 0 once the pipe is empty and the reader ends; it is
    // joined before collected is used here.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    constexpr std::string_view kText = "[local][200]line ";
    std::vector<int> per_thread(static_cast<size_t>(c.threads));
    int mixed = 0;
    size_t start = 0;
    while (start < collected.size()) {
      size_t end = collected.find('\n', start);
      if (end == std::string::npos) end = collected.size();
      const std::string_view line(collected.data() + start, end - start);
      start = end + 1;
      // The first 20 characters are date, time and a space; the clock is real, so their content is
      // not compared. The min keeps substr from throwing on a shorter line.
      const std::string_view payload =
          line.substr(std::min(line.size(), 20 + kText.size()));
      // An empty payload gets an index past the end, so the line counts as mixed and payload[0] is
      // not read below.
      const size_t thread = payload.empty()
                                ? per_thread.size()
                                : static_cast<size_t>(payload[0] - 'a');
      if (line.size() != 20 + kText.size() + c.payload ||
          line.substr(20, kText.size()) != kText ||
          thread >= per_thread.size() ||
          payload.find_first_not_of(payload[0]) != std::string_view::npos) {
        ++mixed;
        continue;
      }
      ++per_thread[thread];
    }
    EXPECT_EQ(mixed, 0);
    // Whole lines are not enough: the count per thread shows that none was lost or doubled.
    for (const int lines : per_thread) EXPECT_EQ(lines, c.lines);
  }
}

// To the journal, each line starts with its priority: a failure (500, 422,
// a raw line) is an error, a note on the configuration a warning, the rest
// information; the text after it is unchanged.
TEST_F(LogTest, JournalPriorities) {
  const Logger journal(clock_, &zone_, fd_, /*journal=*/true);
  journal.log("[local][200]Sync Mac To DB");
  journal.logf("[zelkora][%s]Fetch Users\n", {"42207"});
  journal.log("[zelkora][422]Nas Identifier/AccessKey Wrong");
  journal.logValue("[mqtt][500]Connect lost: ", "EOF");
  journal.log("[local][401]Web Login Token Expired, Retry");
  journal.logf("[local][200]Config: %s: %s\n",
               {"EXECUTE_INTERVAL_MIN=\"\"", "off"});
  // Tagged 500, so an error: the configuration warning needs the code 200 in its prefix.
  journal.logf("[local][500]Config Error: %s is %s\n", {"X=\"5m\"", "bad"});
  journal.raw("not Authorized");
  EXPECT_EQ(written(),
            "<6>2026/12/15 09:02:03 [local][200]Sync Mac To DB\n"
            "<6>2026/12/15 09:02:03 [zelkora][42207]Fetch Users\n"
            "<3>2026/12/15 09:02:03 [zelkora][422]Nas Identifier/AccessKey "
            "Wrong\n"
            "<3>2026/12/15 09:02:03 [mqtt][500]Connect lost:  EOF\n"
            "<6>2026/12/15 09:02:03 [local][401]Web Login Token Expired, "
            "Retry\n"
            "<4>2026/12/15 09:02:03 [local][200]Config: "
            "EXECUTE_INTERVAL_MIN=\"\": off\n"
            "<3>2026/12/15 09:02:03 [local][500]Config Error: X=\"5m\" is "
            "bad\n"
            "<3>not Authorized\n");
}

// JOURNAL_STREAM names a stream by device and inode: only that one is the
// journal.
TEST(JournalStream, OnlyTheStreamItNames) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct stat st {};
  ASSERT_EQ(fstat(pipe_fds[1], &st), 0);
  const std::string names =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(isJournalStream(names.c_str(), pipe_fds[1]));
  EXPECT_FALSE(isJournalStream(names.c_str(), STDIN_FILENO));
  EXPECT_FALSE(isJournalStream(nullptr, pipe_fds[1]));
  EXPECT_FALSE(isJournalStream("", pipe_fds[1]));
  // A character after the inode makes the whole name invalid, although both numbers match.
  EXPECT_FALSE(isJournalStream((names + "x").c_str(), pipe_fds[1]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace authsync
