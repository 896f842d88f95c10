#include "reconcile/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reconcile/reconcile_test_fixture.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LanHost;

// On the manual clock: each device's expiry is judged against it.
class ReconcileTest : public ::testing::Test, protected ReconcileParts {
 protected:
  // `portal_tells_router`: a portal login gives the device a session at the
  // router, as a real portal does.
  explicit ReconcileTest(bool portal_tells_router = false)
      : ReconcileParts({.portal_tells_router = portal_tells_router}) {}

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

  void run() { EXPECT_TRUE(reconciler_.checkDeviceAuthStatus().ok()); }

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

// A fatal status met in a run (the router's refusal of the login, an
// unusable portal address) stops the run there, without its last line, and
// every run asked for after it returns the same status at once, asking
// nothing more of the router or the portal.
TEST_F(ReconcileTest, AFatalStatusEndsTheRunAndEveryLaterOne) {
  add("bb:02", "bob");
  router_.setOnlineHosts({{"bb:02", "10.0.0.2"}});
  struct Case {
    const char* name;
    bool refused_login;
    const char* portal_url;
    Status want;
    size_t calls;  // router calls the first run makes
  };
  const Case cases[] = {
      {"the router refuses the login", true, nullptr,
       Status::fatal(1, "[local][422]Web Password Wrong"), 0},
      {"an unusable portal address", false, "portal without scheme",
       Status::fatal(1, "[local][500]Init Request Error"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_.setLoginAnswer(
        c.refused_login
            ? testing::FakeRouter::LoginAnswer{200,
                                               R"({"Result":10001})",
                                               {"sess_key=k"}}
            : testing::FakeRouter::LoginAnswer{});
    Config config = config_;
    if (c.portal_url != nullptr) config.portalLoginUrl = c.portal_url;
    RouterClient router(config, http_, log_, stats_);
    Portal portal(config, http_, log_, stats_);
    Reconciler reconciler(config, db_, router, portal, log_, stats_);
    router_.server().clearRequests();
    const size_t lines = log_.messages().size();

    EXPECT_EQ(reconciler.checkDeviceAuthStatus(), c.want);
    EXPECT_EQ(router_.calls().size(), c.calls);
    const size_t requests = router_.server().requests().size();
    EXPECT_EQ(reconciler.checkDeviceAuthStatus(), c.want);
    EXPECT_EQ(router_.server().requests().size(), requests);
    EXPECT_TRUE(portal_.logins().empty());
    for (size_t i = lines; i < log_.messages().size(); ++i) {
      EXPECT_NE(log_.messages()[i], "[local][200]Complete Check Auth Status");
    }
  }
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

// Runs asked for while one is held up at the router.
class ReconcileGateTest : public ReconcileTest {
 protected:
  ReconcileGateTest() : ReconcileTest(/*portal_tells_router=*/true) {}

  // Waits until `count` calls of checkDeviceAuthStatus() wait in the gate.
  void awaitWaiting(int count) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (reconciler_.TEST_waitingRuns() < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up)
          << "waiting calls: " << reconciler_.TEST_waitingRuns();
      std::this_thread::sleep_for(1ms);
    }
  }

  long completedRuns() {
    const auto lines = log_.messages();
    return std::count(lines.begin(), lines.end(),
                      "[local][200]Complete Check Auth Status");
  }
};

TEST_F(ReconcileGateTest, RunsAskedForMeanwhileWaitAndShareOneMoreRun) {
  add("m1");  // online, not authenticated: one portal login
  add("m2");  // online and authenticated: none
  router_.setOnlineHosts(
      {{"m1", "10.0.0.1"}, {"m2", "10.0.0.2"}, {"m5", "10.0.0.5"}});
  authenticated({"m2"});

  // Run A is held at its authenticated-user listing, its online-host phase
  // done, until `go`.
  std::promise<void> held;
  std::promise<void> go;
  router_.setCallHook([&, go_on = go.get_future().share()](
                          int index, const std::string&, httplib::Response&) {
    if (index == 1) {
      held.set_value();
      go_on.wait();
    }
    return false;
  });
  long completed_at_return[4] = {-1, -1, -1, -1};
  std::vector<std::string> logins_at_event_return;
  std::vector<std::jthread> callers;
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void operator()() {
      if (!done) go.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{go};

  callers.emplace_back([&] { run(); });
  held.get_future().wait();
  // B, C and D from the schedule: B waits to make the next run, C and D
  // join it.
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      run();
      completed_at_return[i] = completedRuns();
    });
    awaitWaiting(i + 1);
  }
  // E as a device event: it registers m5 (which A's online-host phase did
  // not see) before it asks for a run.
  callers.emplace_back([&] {
    add("m5");
    run();
    completed_at_return[3] = completedRuns();
    logins_at_event_return = portalMacs();
  });
  awaitWaiting(4);
  release();
  for (auto& caller : callers) caller.join();

  // A's run, then one more that began after all four asked.
  EXPECT_EQ(completedRuns(), 2);
  EXPECT_THAT(completed_at_return, ::testing::Each(2));
  // Each device logged in once for its one change: m1 by A, m5 by the next.
  EXPECT_THAT(portalMacs(), ElementsAre("m1", "m5"));
  EXPECT_THAT(logins_at_event_return, ElementsAre("m1", "m5"));
  EXPECT_EQ(reconciler_.TEST_waitingRuns(), 0);
  // A run asked for now goes at once.
  run();
  EXPECT_EQ(completedRuns(), 3);
  EXPECT_EQ(portal_.logins().size(), 2u);
}

}  // namespace
}  // namespace authsync
