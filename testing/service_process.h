// The real authsync executable as a child process: started with a given
// environment, its standard error collected line by line. Killed when the
// object goes. Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_SERVICE_PROCESS_H_
#define AUTHSYNC_TESTING_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace authsync::testing {

class ServiceProcess {
 public:
  // Starts `path` with exactly the variables `environment` ("NAME=value").
  // The value "<stderr>" of JOURNAL_STREAM stands for the device and inode
  // of the child's standard error, as systemd sets it for the journal.
  ServiceProcess(const std::string& path, std::vector<std::string> environment,
                 std::vector<std::string> arguments = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line of standard error contains `needle`.
  bool awaitLine(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits until `count` lines contain `needle`.
  bool awaitLines(std::string_view needle, size_t count,
                  std::chrono::milliseconds timeout);
  // The lines written so far, without their line ends.
  std::vector<std::string> lines() const;
  // All of standard error so far.
  std::string output() const;
  size_t countLines(std::string_view needle) const;

  // Waits for the process to end and for the last of its output; its exit
  // status, or nothing on time-out or when a signal ended it.
  std::optional<int> awaitExit(std::chrono::milliseconds timeout);
  // The signal that ended the process, once it has ended by one.
  std::optional<int> endingSignal() const;
  bool running();
  void kill(int signal);
  // Whether `signal` waits for the process, pending: sent, and blocked by
  // the thread it would go to. kill() makes it pending before it returns.
  bool signalPending(int signal) const;
  // Whether the process's main thread is asleep in sigwait(3) (or another
  // sigtimedwait(2)): it has handled what the signals before asked for, and
  // waits for the next.
  bool mainThreadAwaitsSignals() const;

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;   // guarded by mu_
  bool exited_ = false;  // guarded by mu_ (reaped by waitpid)
  int wait_status_ = 0;  // guarded by mu_
  // The reader has met the end of standard error.
  bool output_closed_ = false;  // guarded by mu_
};

// One run of the executable as a tool: its exit status (none when a signal
// ended it, or it outlived `timeout` and was killed) and what it wrote on
// each stream.
struct ToolRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};
ToolRun runTool(const std::string& path, std::vector<std::string> arguments,
                std::vector<std::string> environment,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_SERVICE_PROCESS_H_
