#include "testing/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace authsync::testing {

ServiceProcess::ServiceProcess(const std::string& path,
                               std::vector<std::string> environment) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr,
                                argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + path);
  }
  reader_ = std::thread([this, fd = fds[0]] { readOutput(fd); });
}

ServiceProcess::~ServiceProcess() {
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
}

std::vector<std::string> ServiceProcess::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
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

size_t ServiceProcess::countLines(std::string_view needle) const {
  size_t count = 0;
  for (const std::string& line : lines()) {
    count += line.find(needle) != std::string::npos;
  }
  return count;
}

bool ServiceProcess::awaitLine(std::string_view needle,
                               std::chrono::milliseconds timeout) {
  return awaitLines(needle, 1, timeout);
}

bool ServiceProcess::awaitLines(std::string_view needle, size_t count,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (countLines(needle) >= count) return true;
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return countLines(needle) >= count;
    }
  }
}

std::optional<int> ServiceProcess::awaitExit(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!running()) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu_);
  if (!WIFEXITED(wait_status_)) return std::nullopt;
  return WEXITSTATUS(wait_status_);
}

bool ServiceProcess::running() {
  std::lock_guard lock(mu_);
  if (exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    wait_status_ = status;
    return false;
  }
  return true;
}

void ServiceProcess::kill(int signal) {
  std::lock_guard lock(mu_);
  if (!exited_) ::kill(pid_, signal);
}

}  // namespace authsync::testing
