// What the settings read from the environment mean for the service: one
// reading per setting, with what follows from it, for the lines the service
// logs at start about settings that switch a function off, and for the
// operator's check of the configuration. Free functions with no shared
// state; no secret is ever shown.
//
//   for (const SettingReading& r : readSettings(config, env)) {
//     std::printf("%s\n", r.checkLine().c_str());
//   }
#ifndef AUTHSYNC_FRAME_SETTINGS_H_
#define AUTHSYNC_FRAME_SETTINGS_H_

#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"

namespace authsync {

struct SettingReading {
  enum class Level {
    kFine,     // as meant
    kWarning,  // works, but is likely not what is meant
    kError,    // unusable: a function cannot work with it
  };

  std::string name{};     // the variable, e.g. "EXECUTE_INTERVAL_MIN"
  std::string shown{};    // its reading: "\"5m\"", "unset", "set (not shown)"
  std::string meaning{};  // what follows from it
  Level level = Level::kFine;
  // A function is off because of it: the service says so at start.
  bool switches_off = false;
  // The service does not start with it (a security setting that is wrong
  // must neither mean "off" nor leave the service without events): the
  // line at start is followed by exit status 78.
  bool fatal = false;

  // "<name>=<shown>", or "<name> (unset)".
  std::string setting() const;
  // "<setting>: <meaning>", as the check prints it.
  std::string checkLine() const;
};

// The reconciliation schedule's expression of EXECUTE_INTERVAL_MIN: its
// value spliced in as the minute step, as it is ("0 */5 * * * ?"); 0, an
// empty text, a fraction or a word make an expression CronSchedule rejects.
std::string reconciliationExpression(const Config& config);

// Reads every setting of `config` and the environment the service reads
// (the proxy variables and AUTHSYNC_STATUS_LISTEN included), in the order of
// the README's tables.
std::vector<SettingReading> readSettings(const Config& config, EnvLookup env);

// Logs one line for each reading that switches a function off:
// "[local][500]Config Error: <setting> is <meaning>" for an unusable value,
// "[local][200]Config: <setting>: <meaning>" for one that asks for it (an
// empty EXECUTE_INTERVAL_MIN).
void logSettingsThatSwitchOff(const std::vector<SettingReading>& readings,
                              const Logger& log);

// Whether a reading is fatal: the service must not start.
bool anyFatal(const std::vector<SettingReading>& readings);

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SETTINGS_H_
