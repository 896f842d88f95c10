// The login's checks: a configured pair lets a request through and is
// remembered; the checks that cost a bcrypt computation are bounded per
// client and in all, on the injected clock.
#include "status/basic_auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace authsync {
namespace {

using namespace std::chrono_literals;
using Verdict = BasicAuth::Verdict;

// bcrypt hashes of "secret" (cost 4) and "other" (cost 5), as htpasswd
// -nbBC makes them.
constexpr const char* kSecret =
    "$2y$04$./4AzY25oArYwWEECtn07urOpEBA1AaDbf8V1xqfKmfMFGm6CuHWC";
constexpr const char* kOther =
    "$2y$05$JMzswXgRFaZccwZm3OqzVOJ7iCD8LcJQrSx/ULuEhFYxCv8qmYhfO";

class BasicAuthTest : public ::testing::Test {
 protected:
  BasicAuth make(BasicAuth::Limits limits) {
    return BasicAuth({{"prometheus", kSecret}, {"grafana", kOther}}, clock_,
                     limits);
  }

  ManualClock clock_{Time{}};
};

TEST_F(BasicAuthTest, OnlyAConfiguredPairGoesThrough) {
  BasicAuth auth = make({.client_burst = 100, .all_burst = 100});
  const struct {
    const char* user;
    const char* password;
    Verdict verdict;
  } cases[] = {
      {"prometheus", "secret", Verdict::kAllowed},
      {"grafana", "other", Verdict::kAllowed},
      {"prometheus", "other", Verdict::kRefused},
      {"prometheus", "Secret", Verdict::kRefused},
      {"prometheus", "", Verdict::kRefused},
      {"Prometheus", "secret", Verdict::kRefused},
      {"nobody", "secret", Verdict::kRefused},
      {"", "", Verdict::kRefused},
      // The remembered pair, asked again.
      {"prometheus", "secret", Verdict::kAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    EXPECT_EQ(auth.check(c.user, c.password, "127.0.0.1").verdict, c.verdict);
  }
}

// A client that keeps bringing wrong pairs spends its own checks and is
// then told to wait, without a check; a remembered pair and other clients
// go on as before; the clock gives checks back.
TEST_F(BasicAuthTest, WrongPairsAreBoundedPerClient) {
  BasicAuth auth = make({.client_burst = 3, .client_every = 2s});
  ASSERT_EQ(auth.check("prometheus", "secret", "10.0.0.1").verdict,
            Verdict::kAllowed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(auth.check("prometheus", "wrong", "10.0.0.9").verdict,
              Verdict::kRefused);
  }
  const BasicAuth::Outcome spent = auth.check("nobody", "x", "10.0.0.9");
  EXPECT_EQ(spent.verdict, Verdict::kTooMany);
  EXPECT_EQ(spent.retry_after, 2s);
  // Even a right pair, not yet remembered, waits there.
  EXPECT_EQ(auth.check("grafana", "other", "10.0.0.9").verdict,
            Verdict::kTooMany);
  // The remembered pair costs nothing, from anywhere.
  EXPECT_EQ(auth.check("prometheus", "secret", "10.0.0.9").verdict,
            Verdict::kAllowed);
  EXPECT_EQ(auth.check("prometheus", "wrong", "10.0.0.2").verdict,
            Verdict::kRefused);
  clock_.advance(2s);
  EXPECT_EQ(auth.check("grafana", "other", "10.0.0.9").verdict,
            Verdict::kAllowed);
  // A pair that checked out gave its check back.
  EXPECT_EQ(auth.check("prometheus", "wrong", "10.0.0.9").verdict,
            Verdict::kRefused);
  EXPECT_EQ(auth.check("prometheus", "wrong", "10.0.0.9").verdict,
            Verdict::kTooMany);
}

// Many clients together are held to the bound in all, and more clients than
// are kept share one bucket.
TEST_F(BasicAuthTest, WrongPairsAreBoundedInAll) {
  BasicAuth auth = make({.client_burst = 2,
                         .client_every = 10s,
                         .all_burst = 4,
                         .all_every = 500ms,
                         .clients = 3});
  const auto wrong = [&](int client) {
    return auth.check("nobody", "x", "10.0.1." + std::to_string(client));
  };
  // .0, .1 and .2 are kept; .3 is the first in the shared bucket.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong(i).verdict, Verdict::kRefused);
  const BasicAuth::Outcome spent = wrong(4);
  EXPECT_EQ(spent.verdict, Verdict::kTooMany);
  EXPECT_EQ(spent.retry_after, 1s);
  clock_.advance(500ms);
  EXPECT_EQ(wrong(0).verdict, Verdict::kRefused);
  EXPECT_EQ(wrong(1).verdict, Verdict::kTooMany);
  // The shared bucket's second check goes to .4, and none is left for .5.
  clock_.advance(2s);
  EXPECT_EQ(wrong(4).verdict, Verdict::kRefused);
  EXPECT_EQ(wrong(5).verdict, Verdict::kTooMany);
  // Once the kept clients are back to full, new ones take their places.
  clock_.advance(60s);
  EXPECT_EQ(wrong(6).verdict, Verdict::kRefused);
  EXPECT_EQ(wrong(6).verdict, Verdict::kRefused);
  EXPECT_EQ(wrong(6).verdict, Verdict::kTooMany);
  EXPECT_EQ(wrong(7).verdict, Verdict::kRefused);
}

TEST(ClientKey, AnIpv6AddressByItsNetwork) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  EXPECT_EQ(clientKey(reinterpret_cast<const sockaddr*>(&v4)), "192.0.2.7");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", &v6.sin6_addr);
  EXPECT_EQ(clientKey(reinterpret_cast<const sockaddr*>(&v6)),
            "2001:db8:1:2::/64");
  EXPECT_EQ(clientKey(nullptr), "");
}

}  // namespace
}  // namespace authsync
