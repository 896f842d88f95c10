// The real executable's portal logins beside device events: kicks that wait
// for no login but one of their own device, devices that an event removes
// while a run logs others in, and logins in flight at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/eventually.h"
#include "testing/local_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFuture = "2099-01-01 00:00:00";

std::vector<std::string> numbered(const std::string& prefix, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%03zu", i);
    out.push_back(prefix + digits);
  }
  return out;
}

class LoginTest : public ServiceTest {
 protected:
  // Registers the account "x" with `macs`, all online, and the account "y"
  // with the one device "d1".
  void online(const std::vector<std::string>& macs) {
    management_->answerList(
        {{"x", "pw-x", kFuture, macs}, {"y", "pw-y", kFuture, {"d1"}}});
    std::vector<testing::LanHost> hosts;
    for (size_t i = 0; i < macs.size(); ++i) {
      hosts.push_back({macs[i], "10.0." + std::to_string(i / 250) + "." +
                                    std::to_string(i % 250 + 1)});
    }
    router_.setOnlineHosts(hosts);
  }

  testing::ServiceProcess& startWith(int logins_at_once) {
    std::vector<std::string> env = environment();
    env.push_back("AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT=" +
                  std::to_string(logins_at_once));
    return start(env);
  }

  // The index of the first line holding `needle`; lines.size() if none.
  static size_t firstLine(const std::vector<std::string>& lines,
                          std::string_view needle) {
    return static_cast<size_t>(std::find_if(lines.begin(), lines.end(),
                                            [&](const std::string& l) {
                                              return l.find(needle) !=
                                                     std::string::npos;
                                            }) -
                               lines.begin());
  }

  // The MACs of the portal's logins, in the order they arrived.
  std::vector<std::string> loggedIn() const {
    std::vector<std::string> macs;
    for (const auto& request : portal_->logins()) {
      const size_t at = request.target.find("usrmac=");
      macs.push_back(
          request.target.substr(at + 7, request.target.find('&', at) - at - 7));
    }
    return macs;
  }
};

// What must hold: a device event that comes while a run's logins go one
// after another at a slow portal has its kick made at once, whatever the
// logins in flight: not after the run's last login.
TEST_F(LoginTest, KickDuringSlowPortalLoginsIsPrompt) {
  struct Case {
    int logins_at_once;
    size_t devices;  // 100 ms each at the portal
  };
  for (const Case c : {Case{1, 100}, Case{8, 400}}) {
    SCOPED_TRACE("logins in flight: " + std::to_string(c.logins_at_once));
    online(numbered("m", c.devices));
    portal_->answerAfter(100ms);
    auto& service = startWith(c.logins_at_once);
    publish(R"({"name":"nobody-at-all","mac":[]})");
    ASSERT_TRUE(portal_->server().awaitRequests(1, 20s)) << service.output();
    const auto published = std::chrono::steady_clock::now();
    publish(R"({"name":"y","mac":[]})");  // waits for the broker's answer
    ASSERT_TRUE(service.awaitLine("[local][200]Kick User: y, Mac: d1", 20s))
        << service.output();
    std::printf(
        "[  figure  ] %zu logins at %d at once, 100 ms each: the kick came "
        "%.3f s after its event\n",
        c.devices, c.logins_at_once,
        std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                      published)
            .count());
    const auto lines = service.lines();
    const size_t kick = firstLine(lines, "Kick User: y, Mac: d1");
    EXPECT_GT(firstLine(lines, "Complete Check Auth Status"), kick)
        << "the kick waited for the run";
    EXPECT_LT(std::count_if(lines.begin(), lines.begin() + kick,
                            [](const std::string& l) {
                              return l.find("[local][200]Auth User:") !=
                                     std::string::npos;
                            }),
              static_cast<long>(c.devices / 2));
    service_.reset();
    portal_->server().clearRequests();
  }
}

// What must hold: an event that drops devices while a run logs the
// account's devices in removes them from that run: none is logged in after
// its removal. The one whose login is in flight is kicked only once that
// login has ended, so the kick has the last word.
TEST_F(LoginTest, DevicesAnEventDropsAreNotLoggedInByTheRunGoingOn) {
  const std::vector<std::string> macs = numbered("m", 10);
  online(macs);
  portal_->hang(true);
  auto& service = startWith(1);
  publish(R"({"name":"nobody-at-all","mac":[]})");
  // The run's first login, of m000, is held at the portal.
  ASSERT_TRUE(portal_->server().awaitRequests(1, 20s)) << service.output();
  // The account keeps m001 to m004: m000 and m005 to m009 are dropped.
  publish(R"({"name":"x","mac":["m001","m002","m003","m004"],"seq":2})");
  ASSERT_TRUE(service.awaitLine(R"("seq":2)", 20s)) << service.output();
  portal_->hang(false);
  portal_->release();
  ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 2, 60s))
      << service.output();

  // (The event's own run logs in the devices kept once more: this portal
  // tells the router nothing.)
  const std::vector<std::string> logged = loggedIn();
  EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()),
            std::set<std::string>(macs.begin(), macs.begin() + 5));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "m000"), 1);
  const auto lines = service.lines();
  const size_t event = firstLine(lines, R"("seq":2)");
  const size_t login = firstLine(lines, "Mac: m000, IP: 10.0.0.1");
  const size_t kick = firstLine(lines, "Kick User: x, Mac: m000");
  // The event came while m000's login was in flight; its kick came after.
  ASSERT_LT(event, login) << service.output();
  EXPECT_LT(login, kick) << service.output();
  for (size_t i = 5; i < macs.size(); ++i) {
    EXPECT_LT(firstLine(lines, "Kick User: x, Mac: " + macs[i]), lines.size())
        << macs[i];
  }
}

// What must hold: with AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT=k, a run has up to
// k logins at the portal at once and never more, one per device.
TEST_F(LoginTest, LoginsInFlightNeverExceedTheSetting) {
  for (const int k : {1, 4}) {
    SCOPED_TRACE("logins in flight: " + std::to_string(k));
    const std::vector<std::string> macs = numbered("m", 24);
    online(macs);
    portal_->hang(true);
    auto& service = startWith(k);
    publish(R"({"name":"nobody-at-all","mac":[]})");
    ASSERT_TRUE(testing::eventually([&] {
      return portal_->inFlight() == static_cast<size_t>(k);
    })) << service.output();
    portal_->hang(false);
    portal_->release();
    ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 1, 60s))
        << service.output();
    EXPECT_EQ(portal_->mostInFlight(), static_cast<size_t>(k));
    std::vector<std::string> logged = loggedIn();
    EXPECT_EQ(logged.size(), macs.size());
    if (k == 1) {
      EXPECT_EQ(logged, macs) << "one at a time, in key order";
    }
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, macs) << "each device once";
    service_.reset();
    portal_.reset();
    portal_ = std::make_unique<testing::FakePortal>(kHost, kPortalPort);
  }
}

}  // namespace
}  // namespace authsync
