// The operator's commands, one file each; runCommand() chooses among them.
// Each prints its findings on standard output and returns its exit status.
#ifndef AUTHSYNC_CLI_COMMANDS_H_
#define AUTHSYNC_CLI_COMMANDS_H_

#include <cstdio>
#include <string_view>

#include "cli/command_line.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"

namespace authsync {

// --check [--connect]: each setting's reading and what follows from it;
// with `connect`, the device list pull, the router login and a subscription
// at the broker under an identifier of its own. 0 when all is well,
// kExitConfig otherwise.
int runCheck(const Config& config, EnvLookup env, bool connect,
             const Clock& clock, const Logger& log);

// kick <MAC>: lists the MAC's router sessions and kicks each. 0 when the
// router answered, kExitUnavailable when it could not be reached.
int runKick(const Config& config, EnvLookup env, std::string_view mac,
            const Clock& clock, const Logger& log);

// status [--listen HOST:PORT] [--tls] [--ca-file FILE] [--cert-file FILE
// --key-file FILE] [--credentials-file FILE] [<MAC>]: the running service's
// health and its devices, or one device explained, from its status
// endpoint, over TLS and with a login where it asks for them.
int runStatus(const Config& config, std::string_view listen,
              const CommandLine::Reach& reach, std::string_view mac);

}  // namespace authsync

#endif  // AUTHSYNC_CLI_COMMANDS_H_
