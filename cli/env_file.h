// Environment files in systemd's format, as the units read them
// (EnvironmentFile=): "NAME=value" lines; blank lines and lines starting
// with '#' or ';' are left out; a value may be quoted ('...' as it stands,
// "..." with backslash escapes); a backslash at a line's end goes on with
// the next line. Free functions with no shared state.
#ifndef AUTHSYNC_CLI_ENV_FILE_H_
#define AUTHSYNC_CLI_ENV_FILE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace authsync {

struct EnvFile {
  // The assignments, in the file's order.
  std::vector<std::pair<std::string, std::string>> values;
  // The lines left out as systemd leaves them out (no "=", a name that is
  // not a variable's), each as "line <n>: <why>".
  std::vector<std::string> skipped;
};

// Reads the assignments of `text`.
EnvFile parseEnvFile(std::string_view text);

// Reads the file at `path`; an error saying why when it cannot be read.
StatusOr<EnvFile> readEnvFile(const std::string& path);

}  // namespace authsync

#endif  // AUTHSYNC_CLI_ENV_FILE_H_
