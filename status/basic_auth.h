// The status endpoint's login: user names and bcrypt hashes from the web
// configuration, checked against the pair a request brings.
//
// A bcrypt check costs tens of milliseconds of CPU by design, so:
//  - a pair that checked out is remembered (by a keyed digest, never the
//    password itself), and its next requests cost a lookup;
//  - every other check is bounded, per client address (an IPv6 address by
//    its /64) and in all, by token buckets: a client that keeps bringing
//    wrong pairs is answered "too many" without a check, and cannot keep a
//    core busy nor hold up a scrape whose pair checks out.
// A user name that is not configured is checked against a hash of the same
// cost, so that the answer's timing does not tell a known user from an
// unknown one.
//
// Thread safety: check() may be called from any thread.
#ifndef AUTHSYNC_STATUS_BASIC_AUTH_H_
#define AUTHSYNC_STATUS_BASIC_AUTH_H_

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/mutex.h"

namespace authsync {

class BasicAuth {
 public:
  // The bounds of the checks that are not of a remembered pair. A bucket
  // holds `burst` checks and gains one every `every`.
  struct Limits {
    int client_burst = 5;
    std::chrono::milliseconds client_every{2000};
    int all_burst = 20;
    std::chrono::milliseconds all_every{250};
    // Clients whose buckets are kept; beyond, the new ones share one.
    size_t clients = 1024;
    // Pairs remembered; beyond, all are forgotten and checked anew.
    size_t pairs = 64;
  };

  enum class Verdict {
    kAllowed,  // the pair is a configured user's
    kRefused,  // it is not, or no pair was brought
    kTooMany,  // not checked: the bounds are spent for now
  };
  struct Outcome {
    Verdict verdict;
    // kTooMany: when a check may be made again, in whole seconds (>= 1).
    std::chrono::seconds retry_after{0};
  };

  // `users`: name to bcrypt hash, not empty. Makes the stand-in hash for
  // unknown names (one bcrypt computation).
  BasicAuth(std::map<std::string, std::string> users, const Clock& clock,
            Limits limits);
  BasicAuth(std::map<std::string, std::string> users, const Clock& clock)
      : BasicAuth(std::move(users), clock, Limits{}) {}
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Checks the pair from `client` (a key of the client's address, see
  // clientKey()).
  Outcome check(std::string_view user, std::string_view password,
                std::string_view client) EXCLUDES(mu_);

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Bucket {
    double tokens;
    SteadyTime at;
  };

  Digest digestOf(std::string_view user, std::string_view password) const;
  // Gives `bucket` what it gained since it was last looked at.
  void refill(Bucket& bucket, int burst, std::chrono::milliseconds every,
              SteadyTime now) const;
  Bucket& bucketOf(std::string_view client, SteadyTime now) REQUIRES(mu_);

  const std::map<std::string, std::string> users_;
  const Clock& clock_;
  const Limits limits_;
  // Of the highest cost among the users' hashes.
  std::string stand_in_;
  // The digests' key, drawn at construction.
  std::array<unsigned char, 32> key_{};

  Mutex mu_;
  std::set<Digest> remembered_ GUARDED_BY(mu_);
  Bucket all_ GUARDED_BY(mu_);
  std::map<std::string, Bucket, std::less<>> clients_ GUARDED_BY(mu_);
  Bucket overflow_ GUARDED_BY(mu_);
};

// The key of a client's address for BasicAuth: an IPv4 address as it is
// written, an IPv6 address by its first 64 bits.
std::string clientKey(const sockaddr* address);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_BASIC_AUTH_H_
