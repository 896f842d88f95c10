// The operator's command line. With no argument the executable is the
// service; with one it is a tool that shares the service's code: the
// settings' reading, the device list request, the router login and kick, the
// status endpoint's answers.
//
//   authsync [--env-file FILE]... [--version | --help | --check [--connect]
//            | kick <MAC> | status [--listen HOST:PORT] [--tls]
//              [--ca-file FILE] [--cert-file FILE --key-file FILE]
//              [--credentials-file FILE] [<MAC>]]
//
// Output goes to standard output, errors to standard error; the exit
// statuses are those of sysexits.h (see kExit*).
//
//   const CommandLine line = parseCommandLine(argc, argv);
//   if (line.command == CommandLine::Command::kService) runService(...);
//   else return runCommand(line, config, env, clock, log);
#ifndef AUTHSYNC_CLI_COMMAND_LINE_H_
#define AUTHSYNC_CLI_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"

namespace authsync {

// Exit statuses of the tools, as sysexits.h has them.
inline constexpr int kExitUsage = 64;         // a wrong command line
inline constexpr int kExitNoInput = 66;       // an environment file unread
inline constexpr int kExitUnavailable = 69;   // a peer could not be reached
inline constexpr int kExitNoPermission = 77;  // a peer refused the login
inline constexpr int kExitConfig = 78;        // the configuration is not right

struct CommandLine {
  enum class Command {
    kService,  // no command: the service itself
    kVersion,
    kHelp,
    kCheck,
    kKick,
    kStatus,
    kWrong,  // not a command line this understands: `error` says why
  };

  Command command = Command::kService;
  std::vector<std::string> env_files{};
  bool connect = false;  // --check --connect
  std::string mac{};     // kick, status
  std::string listen{};  // status --listen
  // status: how the endpoint is reached over TLS and with a login.
  struct Reach {
    bool tls = false;                // --tls, or implied by a file below
    std::string ca_file{};           // --ca-file: the roots it is checked by
    std::string cert_file{};         // --cert-file: a client certificate
    std::string key_file{};          // --key-file: its key
    std::string credentials_file{};  // --credentials-file: "user:password"
  } reach{};
  std::string error{};  // kWrong
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// Sets the variables of each file, in order, over the process's own
// environment, so that everything that reads it (the time zone included)
// reads them. Call before anything reads the environment or starts a
// thread. Returns false, having said why on standard error, when a file
// cannot be read.
bool applyEnvFiles(const std::vector<std::string>& paths);

// Prints the usage line and where --help tells more, on `out`.
void printUsage(std::FILE* out);

// Runs a command (never kService) and returns its exit status. `config` is
// read from the environment as the service reads it.
int runCommand(const CommandLine& line, const Config& config, EnvLookup env,
               const Clock& clock, const Logger& log);

}  // namespace authsync

#endif  // AUTHSYNC_CLI_COMMAND_LINE_H_
