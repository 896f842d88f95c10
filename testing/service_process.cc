#include "testing/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/eventually.h"
#include "testing/spawn.h"

namespace authsync::testing {

namespace {

// A sanitizer build's child reports as the test asks.
void passSanitizerOptions(std::vector<std::string>& environment) {
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& path,
                               std::vector<std::string> environment,
                               std::vector<std::string> arguments) {
  passSanitizerOptions(environment);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  for (std::string& variable : environment) {
    // This can be filled in only now that the pipe exists: the device and inode are those of its
    // write end, which is handed to the child.
    if (variable != "JOURNAL_STREAM=<stderr>") continue;
    struct stat st {};
    fstat(fds[1], &st);
    variable = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
               std::to_string(st.st_ino);
  }
  arguments.insert(arguments.begin(), path);
  try {
    pid_ = spawnChild(arguments,
                      {.output_fd = fds[1], .environment = &environment});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With this copy open the pipe would not reach its end when the child exits, and the reader
  // would stay blocked in read().
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readOutput(fd); });
}

ServiceProcess::~ServiceProcess() {
  // The reader stops at the end of the pipe, so a living child is killed before the join.
  if (running()) {
    kill(SIGKILL);
    awaitExit(std::chrono::seconds(10));
  }
  reader_.join();
}

void ServiceProcess::readOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      output_.append(buffer, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
  {
    std::lock_guard lock(mu_);
    output_closed_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> ServiceProcess::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last newline is left out: "a\nb" gives only "a" until the second line is
  // completed.
  for (size_t end; (end = output_.find('\n', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(output_.substr(start, end - start));
  }
  return out;
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

namespace {

// The complete lines of `output` that contain `needle`.
size_t countIn(const std::string& output, std::string_view needle) {
  size_t count = 0;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    count += std::string_view(output).substr(start, end - start).find(needle) !=
             std::string_view::npos;
  }
  return count;
}

}  // namespace

size_t ServiceProcess::countLines(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return countIn(output_, needle);
}

bool ServiceProcess::awaitLine(std::string_view needle,
                               std::chrono::milliseconds timeout) {
  return awaitLines(needle, 1, timeout);
}

bool ServiceProcess::awaitLines(std::string_view needle, size_t count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The whole output is counted again at each wake-up, so lines written before the call count too,
  // and a count of 0 succeeds at once.
  return cv_.wait_for(lock, timeout,
                      [&] { return countIn(output_, needle) >= count; });
}

std::optional<int> ServiceProcess::endingSignal() const {
  std::lock_guard lock(mu_);
  if (!exited_ || !WIFSIGNALED(wait_status_)) return std::nullopt;
  return WTERMSIG(wait_status_);
}

std::optional<int> ServiceProcess::awaitExit(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!eventually([this] { return !running(); }, timeout)) return std::nullopt;
  // Everything the process wrote is read before its status is handed back,
  // so that a caller who looks at the lines next sees the last of them.
  std::unique_lock lock(mu_);
  cv_.wait_until(lock,
                 std::max(deadline, std::chrono::steady_clock::now() +
                                        std::chrono::seconds(5)),
                 [this] { return output_closed_; });
  if (!WIFEXITED(wait_status_)) return std::nullopt;
  return WEXITSTATUS(wait_status_);
}

bool ServiceProcess::running() {
  std::lock_guard lock(mu_);
  if (exited_) return false;
  int status = 0;
  // A process can be reaped only once, so the result is kept under the lock and later calls return
  // on exited_.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    wait_status_ = status;
    return false;
  }
  return true;
}

void ServiceProcess::kill(int signal) {
  std::lock_guard lock(mu_);
  // Once reaped, the pid may belong to another process; the lock keeps running() from reaping
  // between the test and the signal.
  if (!exited_) ::kill(pid_, signal);
}

namespace {

// The text of `file` in the process's /proc folder; empty when it cannot be
// read (the process has ended).
std::string procText(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool ServiceProcess::signalPending(int signal) const {
  const std::string status = procText(pid_, "status");
  const uint64_t bit = uint64_t{1} << (signal - 1);
  // The process's pending signals, then those of its main thread.
  for (const char* field : {"\nShdPnd:", "\nSigPnd:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) continue;
    if (std::stoull(status.substr(at + std::strlen(field)), nullptr, 16) &
        bit) {
      return true;
    }
  }
  return false;
}

bool ServiceProcess::mainThreadAwaitsSignals() const {
  // Asleep (the state after the name in parentheses)...
  const std::string stat = procText(pid_, "stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || stat.compare(name_end, 4, ") S ") != 0) {
    return false;
  }
  // ...in the system call sigwait(3) makes.
  const std::string call = procText(pid_, "syscall");
  return call.starts_with(std::to_string(SYS_rt_sigtimedwait) + " ");
}

ToolRun runTool(const std::string& path, std::vector<std::string> arguments,
                std::vector<std::string> environment,
                std::chrono::milliseconds timeout) {
  passSanitizerOptions(environment);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  arguments.insert(arguments.begin(), path);
  const pid_t pid = spawnChild(
      arguments,
      {.output_fd = out[1], .error_fd = err[1], .environment = &environment});
  close(out[1]);
  close(err[1]);
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both streams are polled together, since reading one to its end first could stall a child whose
  // other pipe is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A child ended by this signal has no exit code, so run.status stays empty; the text read so
    // far is kept.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll skips a negative descriptor and zeroes its revents, so a finished stream drops out
        // while the other goes on.
        fds[i].fd = -1;
        --open;
      } else {
        texts[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace authsync::testing
