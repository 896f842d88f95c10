// The accounts file: the (account name, MAC) pairs of the registry, and
// those of the devices whose kick the router has not carried out, kept in the
// service's state folder so that a restart knows which devices each account
// had, and the first pull can kick what an account dropped while the
// service was away. Nothing else is kept: no password, no expiry, no flag.
//
// Format: a first line "authsync-accounts 1", then one line per pair, the
// name and the MAC separated by a tab, each with "%", tab, CR, LF and the
// other control characters written as "%XX" (upper-case hex), so that every
// byte comes back as it was. Written whole to a temporary file, synced,
// renamed over the old one and the folder synced, with mode 0600.
//
// Thread safety: read() is called before start(); noteChanged() from any
// thread. One writer thread of its own writes at most once a second after a
// change, holding the registry only to copy the pairs.
//
//   AccountsFile file(folder, db, clock, log);
//   pull.rememberHeld(file.read());
//   file.start();
//   ... file.noteChanged();  // after a pull or an event
#ifndef AUTHSYNC_FRAME_ACCOUNTS_FILE_H_
#define AUTHSYNC_FRAME_ACCOUNTS_FILE_H_

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/status.h"
#include "management/pull.h"
#include "reconcile/device_kicks.h"
#include "registry/registry.h"

namespace authsync {

// The state folder a service's environment names: AUTHSYNC_STATE_DIRECTORY,
// else the first of systemd's STATE_DIRECTORY (a colon list); empty when
// neither is set or both are empty.
std::string stateFolder(EnvLookup env);

// The file's text for `pairs`, and the pairs a text holds: an error with
// the reason when it is not such a file.
std::string accountsText(const std::vector<HeldAccount>& pairs);
StatusOr<std::vector<HeldAccount>> parseAccounts(std::string_view text);

class AccountsFile {
 public:
  static constexpr std::string_view kName = "accounts";

  // `db`, `clock`, `log` and `kicks` (when set) must outlive the file.
  AccountsFile(std::string folder, DeviceRegistry& db, const Clock& clock,
               const Logger& log, const DeviceKicks* kicks = nullptr);
  // Writes the pairs once more when they changed since the last write, then
  // stops the writer.
  ~AccountsFile();
  AccountsFile(const AccountsFile&) = delete;
  AccountsFile& operator=(const AccountsFile&) = delete;

  const std::string& path() const { return path_; }

  // The pairs of the file. A missing file is a first start: none, and no
  // line. One that cannot be read or is not such a file: none, and one line
  // naming it and why.
  std::vector<HeldAccount> read() const;
  // Starts the writer.
  void start();
  // The pairs may have changed: they are written within a second.
  void noteChanged() EXCLUDES(mu_);
  // Writes the pairs now; true when the file was written. Safe from any
  // thread: writes go one at a time.
  bool writeNow() EXCLUDES(write_mu_);

 private:
  void writeLoop(std::stop_token stop) EXCLUDES(mu_);

  const std::string path_;
  DeviceRegistry& db_;
  const Clock& clock_;
  const Logger& log_;
  const DeviceKicks* const kicks_;

  Mutex mu_;
  CondVar changed_cv_;
  bool changed_ GUARDED_BY(mu_) = false;
  // Writes go one at a time (the writer's, and a stop's).
  Mutex write_mu_;
  // The last write's failure, so that a lasting one is logged once.
  std::string last_error_ GUARDED_BY(write_mu_);

  std::jthread writer_;  // last: stopped first
};

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_ACCOUNTS_FILE_H_
