/*
 * Decides whether a login pair is let through, and spends a bcrypt computation only on a pair
 * whose keyed digest is not remembered. check() has three stages: under the mutex it looks up the
 * digest and takes a token from the client's bucket and the common one; without the mutex it
 * hashes; under the mutex again it remembers a good pair and returns the tokens. A reference to a
 * client's bucket therefore holds only within one locked stretch.
 */
#include "status/basic_auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace authsync {
namespace {

// The cost of a bcrypt hash ("$2b$10$..." gives 10).
unsigned long costOf(const std::string& hash) {
  // Positions 4 and 5 must hold digits, as the form is not checked here: "$2y$05$" gives 0 * 10 +
  // 5 = 5.
  return static_cast<unsigned long>((hash[4] - '0') * 10 + (hash[5] - '0'));
}

// Whether `password` gives `hash` under bcrypt, in time that does not depend
// on where the two differ.
bool matches(std::string_view password, const std::string& hash) {
  // On the heap because crypt_data takes tens of kilobytes, much for a thread's stack.
  const auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  // The stored hash doubles as the setting: crypt_rn takes the method, cost and salt from its
  // start.
  const char* out =
      crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  // The lengths are compared first, so that CRYPTO_memcmp reads within both strings. A failed
  // crypt_rn counts as no match.
  const bool same = out != nullptr && std::strlen(out) == hash.size() &&
                    CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  // `out` points into this block, so the wipe has to follow the comparison.
  OPENSSL_cleanse(data.get(), sizeof *data);
  return same;
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users,
                     const Clock& clock, Limits limits)
    : users_(std::move(users)), clock_(clock), limits_(limits) {
  RAND_bytes(key_.data(), static_cast<int>(key_.size()));
  unsigned long cost = 4;
  for (const auto& [user, hash] : users_) cost = std::max(cost, costOf(hash));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  const auto data = std::make_unique<crypt_data>();
  unsigned char noise[16];
  RAND_bytes(noise, sizeof noise);
  if (crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(noise),
                       sizeof noise, salt, sizeof salt) != nullptr) {
    if (const char* hash =
            crypt_rn("stand-in", salt, data.get(), sizeof *data)) {
      stand_in_ = hash;
    }
  }
  const SteadyTime now = clock_.steadyNow();
  MutexLock lock(&mu_);
  all_ = {static_cast<double>(limits_.all_burst), now};
  overflow_ = {static_cast<double>(limits_.client_burst), now};
}

BasicAuth::Digest BasicAuth::digestOf(std::string_view user,
                                      std::string_view password) const {
  std::string pair(user);
  // The separator keeps "ab" with "c" apart from "a" with "bc", which would otherwise give the
  // same digest.
  pair += '\0';
  pair += password;
  Digest out{};
  unsigned length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
       out.data(), &length);
  // The joined string holds the password in clear, so it is wiped before its memory is freed.
  OPENSSL_cleanse(pair.data(), pair.size());
  return out;
}

void BasicAuth::refill(Bucket& bucket, int burst,
                       std::chrono::milliseconds every, SteadyTime now) const {
  if (now > bucket.at) {
    // Fractions of a token are kept: with one every 2000 ms, 3 s add 1.5, so 3 tokens become 4.5
    // under a burst of 5.
    const double gained = std::chrono::duration<double>(now - bucket.at) /
                          std::chrono::duration<double>(every);
    bucket.tokens = std::min<double>(burst, bucket.tokens + gained);
  }
  // check() reads the clock before it takes the mutex, so a thread may bring an older `now`.
  // Moving `at` back would credit the same time twice.
  bucket.at = std::max(bucket.at, now);
}

BasicAuth::Bucket& BasicAuth::bucketOf(std::string_view client,
                                       SteadyTime now) {
  if (const auto it = clients_.find(client); it != clients_.end()) {
    return it->second;
  }
  if (clients_.size() >= limits_.clients) {
    // Those back to a full bucket are as good as new: forget them.
    for (auto it = clients_.begin(); it != clients_.end();) {
      refill(it->second, limits_.client_burst, limits_.client_every, now);
      it = it->second.tokens >= limits_.client_burst ? clients_.erase(it)
                                                     : std::next(it);
    }
  }
  // Still full after the sweep: the client shares the overflow bucket and gets no entry, which
  // bounds the map.
  if (clients_.size() >= limits_.clients) return overflow_;
  return clients_
      .emplace(std::string(client),
               Bucket{static_cast<double>(limits_.client_burst), now})
      .first->second;
}

BasicAuth::Outcome BasicAuth::check(std::string_view user,
                                    std::string_view password,
                                    std::string_view client) {
  const Digest digest = digestOf(user, password);
  const SteadyTime now = clock_.steadyNow();
  {
    MutexLock lock(&mu_);
    // Looked up before any bucket is touched, so a remembered pair passes even when the tokens are
    // spent.
    if (remembered_.contains(digest)) return {Verdict::kAllowed};
    Bucket& mine = bucketOf(client, now);
    refill(mine, limits_.client_burst, limits_.client_every, now);
    refill(all_, limits_.all_burst, limits_.all_every, now);
    if (mine.tokens < 1 || all_.tokens < 1) {
      // Seconds until a bucket holds a whole check again.
      const auto wait = [](const Bucket& b, std::chrono::milliseconds every) {
        return b.tokens >= 1 ? 0.0
                             : (1 - b.tokens) *
                                   std::chrono::duration<double>(every).count();
      };
      // A check needs a token from both buckets, so the longer wait counts. With 0.25 tokens and
      // one every 2 s, 0.75 * 2 = 1.5 s is rounded up to 2.
      const double seconds = std::max(wait(mine, limits_.client_every),
                                      wait(all_, limits_.all_every));
      return {Verdict::kTooMany,
              std::chrono::seconds(
                  std::max<long>(1, static_cast<long>(std::ceil(seconds))))};
    }
    // Taken before the hashing, so that checks running at once cannot together exceed the bounds.
    mine.tokens -= 1;
    all_.tokens -= 1;
  }
  const auto it = users_.find(std::string(user));
  // matches() stands to the left of `known` below, so the && cannot skip the hashing for an
  // unknown name.
  const bool known = it != users_.end();
  // An unknown name costs as much as a known one.
  const bool ok = matches(password, known ? it->second : stand_in_) && known;
  if (!ok) return {Verdict::kRefused};
  MutexLock lock(&mu_);
  // With 64 pairs held, the next one empties the set and is then alone in it.
  if (remembered_.size() >= limits_.pairs) remembered_.clear();
  remembered_.insert(digest);
  // A pair that checked out spends nothing: give the checks back. The
  // client's bucket is looked up anew, as others may have come and gone.
  Bucket& bucket = bucketOf(client, now);
  // The cap matters when the bucket has refilled, or was made anew, during the hashing.
  bucket.tokens = std::min<double>(limits_.client_burst, bucket.tokens + 1);
  all_.tokens = std::min<double>(limits_.all_burst, all_.tokens + 1);
  return {Verdict::kAllowed};
}

std::string clientKey(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    in6_addr prefix = v6->sin6_addr;
    // Clears the last 8 of the 16 bytes, so that addresses which differ only there get one key.
    std::memset(prefix.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
  }
  // A null address or another family gives the empty key, so such clients share a bucket.
  return {};
}

}  // namespace authsync
