#include "reconcile/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "registry/registry_contents.h"
#include "testing/captured_log.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LanHost;

constexpr const char* kFuture = "2099-01-01 00:00:00";

class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() : log_(clock_), db_(clock_, {.start_sweeper = false}) {
    config_.nas_http_endpoint = router_.endpoint();
    config_.portalLoginUrl = portal_.loginUrl();
    config_.landingPageUrl = "https://landing.test/";
  }

  void add(const std::string& mac, const std::string& name = "acct") {
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      return tx.putDevice({.Name = name,
                           .Mac = mac,
                           .Password = "pw-" + name,
                           .ExpiredAt = kFuture});
    });
  }

  void authenticated(std::vector<std::string> macs) {
    std::vector<testing::PortalSession> sessions;
    for (const auto& mac : macs) {
      sessions.push_back(
          {static_cast<int64_t>(sessions.size() + 1), "u", mac, ""});
    }
    router_.setSessions(std::move(sessions));
  }

  void run() { reconciler_.checkDeviceAuthStatus(); }

  std::map<std::string, Device> devices() { return registryContents(db_); }

  // The usrmac of each portal login, in order.
  std::vector<std::string> portalMacs() {
    std::vector<std::string> out;
    for (const auto& login : portal_.logins()) {
      const auto at = login.target.find("usrmac=");
      out.push_back(
          login.target.substr(at + 7, login.target.find('&', at) - at - 7));
    }
    return out;
  }

  testing::FakeRouter router_;
  testing::FakePortal portal_;  // not telling the router: its state stays put
  RealClock clock_;
  Stats stats_{clock_};
  testing::CapturedLog log_;
  Config config_;
  HttpClient http_;
  DeviceRegistry db_;
  RouterClient router_client_{config_, http_, log_, stats_};
  Portal portal_client_{config_, http_, log_, stats_};
  Reconciler reconciler_{config_,        db_,  router_client_,
                         portal_client_, log_, stats_};
};

TEST_F(ReconcileTest, EmptyRegistryStillListsBoth) {
  run();
  const auto calls = router_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].body.find("monitor_lanip"), std::string::npos);
  EXPECT_NE(calls[1].body.find("ppp_online"), std::string::npos);
  EXPECT_TRUE(portal_.logins().empty());
  EXPECT_THAT(log_.messages(),
              ElementsAre("[local][200]Complete Check Auth Status"));
}

TEST_F(ReconcileTest, OnlineUnauthenticatedDevicesAreLoggedIn) {
  add("AA:01");
  add("bb:02", "bob");
  add("cc:03");
  add("dd:04");
  add("ee:05");
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"},  // letter case differs
                          {"bb:02", "10.0.0.2"},
                          {"cc:03", ""},  // no "ip_addr"
                          {"dd:04", "10.0.0.4"},
                          {"zz:99", "10.0.0.9"},    // not registered
                          {"bb:02", "10.0.0.2"}});  // listed twice
  authenticated({"dd:04", "ee:05"});
  run();
  EXPECT_THAT(portalMacs(), ElementsAre("bb%3A02"));
  auto d = devices();
  EXPECT_FALSE(d["AA:01"].Online);
  EXPECT_TRUE(d["bb:02"].Online && d["bb:02"].Auth);
  EXPECT_EQ(d["bb:02"].IP, "10.0.0.2");
  EXPECT_TRUE(d["cc:03"].Online);
  EXPECT_FALSE(d["cc:03"].Auth);
  EXPECT_EQ(d["cc:03"].IP, "");
  EXPECT_TRUE(d["dd:04"].Online && d["dd:04"].Auth);
  EXPECT_TRUE(!d["ee:05"].Online && d["ee:05"].Auth);
  EXPECT_THAT(
      log_.messages(),
      ElementsAre("[local][200]Auth User: bob, Mac: bb:02, IP: 10.0.0.2",
                  "[local][200]Complete Check Auth Status"));
  // Nothing but the three flags changed.
  const Device& b = d["bb:02"];
  EXPECT_EQ(std::tie(b.Name, b.Mac, b.Password, b.ExpiredAt),
            std::make_tuple(std::string("bob"), std::string("bb:02"),
                            std::string("pw-bob"), std::string(kFuture)));
}

TEST_F(ReconcileTest, PortalLoginsInKeyOrderOncePerRun) {
  for (const char* mac : {"m3", "m1", "M2", "m2"}) add(mac);
  router_.setOnlineHosts({{"m2", "10.0.0.2"},
                          {"m3", "10.0.0.3"},
                          {"m1", "10.0.0.1"},
                          {"M2", "10.0.0.4"}});
  run();
  EXPECT_THAT(portalMacs(), ElementsAre("M2", "m1", "m2", "m3"));
}

TEST_F(ReconcileTest, DeviceGoneSinceTheLastRunIsOfflineWithItsOldAddress) {
  add("m1");
  router_.setOnlineHosts({{"m1", "10.0.0.1"}});
  run();
  router_.setOnlineHosts({});
  run();
  EXPECT_EQ(portal_.logins().size(), 1u);
  const Device d = devices()["m1"];
  EXPECT_FALSE(d.Online);
  EXPECT_FALSE(d.Auth);
  EXPECT_EQ(d.IP, "10.0.0.1");
}

TEST_F(ReconcileTest, EachRunStartsFromTheReset) {
  add("m1");
  router_.setOnlineHosts({{"m1", "10.0.0.1"}});
  run();
  run();  // the portal did not tell the router: logged in again
  EXPECT_EQ(portal_.logins().size(), 2u);
  authenticated({"m1"});
  run();
  EXPECT_EQ(portal_.logins().size(), 2u);
}

TEST_F(ReconcileTest, ListingFailuresChangeNothingAndTheRunGoesOn) {
  add("m1");
  router_.setOnlineHosts({{"m1", "10.0.0.1"}});
  router_.setCallHook([](int index, const std::string&, httplib::Response& r) {
    if (index == 0) {
      r.set_content(R"({"Result":500,"ErrMsg":"busy"})", "application/json");
      return true;
    }
    return false;
  });
  run();
  EXPECT_TRUE(portal_.logins().empty());
  EXPECT_THAT(log_.messages(),
              ElementsAre("[local][200]Complete Check Auth Status"));
}

}  // namespace
}  // namespace authsync
