/*
 * Turns messages into log lines and writes them to one file descriptor. The public log methods
 * share a path: begin() starts the line with the optional journal priority and, unless raw, the
 * time; the method adds its text and escaped values; writeLine() ends the line and writes it out
 * under the lock. Lines are built before the lock is taken, so threads wait only for each other's
 * writes.
 */
#include "common/log.h"

#include <date/date.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace authsync {
namespace {

// Fills the digits from the right and pads with zeros: 7 at width 2 gives 07. The width must not
// exceed the 10 bytes of the buffer, and higher digits that do not fit are dropped.
void appendDigits(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void appendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : value) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and pass
    // as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

}  // namespace

Logger::Logger(const Clock& clock, const LocalZone* zone, int fd, bool journal)
    : clock_(clock), zone_(zone), fd_(fd), journal_(journal) {}

int logPriority(std::string_view message) {
  if (message.starts_with("[local][200]Config:")) return 4;
  // "[source][code]...": the code decides.
  if (!message.starts_with('[')) return 6;
  const size_t code = message.find("][");
  if (code == std::string_view::npos) return 6;
  const std::string_view rest = message.substr(code + 2);
  // The bracket is part of the match, so a longer code such as 42207 does not count as 422.
  return rest.starts_with("500]") || rest.starts_with("422]") ? 3 : 6;
}

bool isJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The %c matches only when something follows the inode, so a count of exactly 2 rejects trailing
  // text.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
    return false;
  }
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::string Logger::begin(std::string_view message, bool raw) const {
  std::string line;
  if (journal_) {
    line += '<';
    line += static_cast<char>('0' + (raw ? 3 : logPriority(message)));
    line += '>';
  }
  if (!raw) line += logTimestamp(clock_.now(), zone_);
  return line;
}

std::string escapeForLog(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendEscaped(out, value);
  return out;
}

std::string logTimestamp(Time t, const LocalZone* zone) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  date::local_seconds local{seconds.time_since_epoch()};
  // The offset is added to the count of seconds before the split into fields, so the date rolls
  // over with the time.
  if (zone != nullptr) local += zone->offsetAt(seconds);
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> hms(local - day);
  std::string out;
  out.reserve(20);
  appendDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out += '/';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '/';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += ' ';
  appendDigits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(hms.seconds().count()), 2);
  out += ' ';
  return out;
}

void Logger::log(std::string_view text) const {
  std::string line = begin(text, /*raw=*/false);
  line += text;
  writeLine(std::move(line));
}

void Logger::logf(std::string_view format,
                  std::initializer_list<std::string_view> values) const {
  // The priority comes from the format, not the filled-in values: [zelkora][%s] is 6 whatever code
  // replaces the mark.
  std::string line = begin(format, /*raw=*/false);
  auto value = values.begin();
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t mark = format.find("%s", pos);
    if (mark == std::string_view::npos || value == values.end()) {
      line += format.substr(pos);
      break;
    }
    line += format.substr(pos, mark - pos);
    // The search runs over the format only, so a %s inside a value is written as it stands.
    appendEscaped(line, *value++);
    pos = mark + 2;
  }
  writeLine(std::move(line));
}

void Logger::logValue(std::string_view text, std::string_view value) const {
  std::string line = begin(text, /*raw=*/false);
  line += text;
  line += ' ';
  appendEscaped(line, value);
  writeLine(std::move(line));
}

void Logger::raw(std::string_view value) const {
  // Written raw: a failure's description (a router call's, the first broker
  // connection's).
  std::string line = begin({}, /*raw=*/true);
  appendEscaped(line, value);
  writeLine(std::move(line));
}

void Logger::writeLine(std::string line) const {
  if (line.empty() || line.back() != '\n') line += '\n';
  // A write(2) above PIPE_BUF may be split and interleaved with other
  // writers' data, so each line holds the lock until all of it is out.
  MutexLock lock(&write_mu_);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      // Interrupted before a byte went out, so the same rest is tried again.
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace authsync
