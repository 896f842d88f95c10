// For the tests of the portal login, the reconciliation run and the device
// list pull, and for those of the floors above: the service's parts up to
// the reconciler, wired as start-up wires them, against a fake management
// service, router and portal, on a clock the test chooses. Not thread-safe
// itself; the parts it holds are as their own headers say.
//
//   class MyTest : public ::testing::Test, protected ReconcileParts {};
//   TEST_F(MyTest, X) {
//     EXPECT_TRUE(reconciler_.checkDeviceAuthStatus().ok());
//     ...
//   }
#ifndef AUTHSYNC_RECONCILE_RECONCILE_TEST_FIXTURE_H_
#define AUTHSYNC_RECONCILE_RECONCILE_TEST_FIXTURE_H_

#include <date/date.h>

#include <map>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/http_client.h"
#include "common/stats.h"
#include "reconcile/portal.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "registry/registry_contents.h"
#include "router/router_client.h"
#include "testing/captured_log.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"

namespace authsync {

// Which clock the parts read.
enum class TestClock {
  // A ManualClock at ReconcileParts::kStart, moved only by the test: expiry
  // is judged against a moment that never moves on its own.
  kManual,
  // The system's: for parts that wait on a real peer's time, as the MQTT
  // client does for a real broker (its time limits, pings and back-off).
  kReal,
};

struct ReconcileParts {
  struct Options {
    TestClock clock = TestClock::kManual;
    // A portal login gives the device a session at the router, as a real
    // portal does.
    bool portal_tells_router = false;
  };

  // 2024-06-01 00:00:00 UTC: where the manual clock starts, long after the
  // past expiry dates the tests use and long before kFuture.
  static Time start() { return Time(date::sys_days(date::year(2024) / 6 / 1)); }
  static constexpr const char* kFuture = "2099-01-01 00:00:00";

  ReconcileParts() : ReconcileParts(Options{}) {}
  explicit ReconcileParts(Options options)
      : portal_("127.0.0.1", 0,
                options.portal_tells_router ? &router_ : nullptr),
        clock_(options.clock == TestClock::kManual
                   ? static_cast<const Clock&>(manual_clock_)
                   : real_clock_),
        log_(clock_),
        db_(clock_, {.start_sweeper = false}) {
    db_.createIndex("Name", "*", "Name");
    config_.nas_identifier = "nas-9";
    config_.nas_access_key = "key-9";
    config_.managementApiBase = management_.baseUrl();
    config_.nas_http_endpoint = router_.endpoint();
    config_.portalLoginUrl = portal_.loginUrl();
    config_.landingPageUrl = "https://landing.test/";
    config_.mqttBrokerHost = "127.0.0.1";
  }

  std::map<std::string, Device> devices() { return registryContents(db_); }

  // The peers go last: a peer that stops waits for the connections a client
  // keeps idle.
  testing::FakeManagement management_;
  testing::FakeRouter router_;
  testing::FakePortal portal_;
  ManualClock manual_clock_{start()};
  RealClock real_clock_;
  const Clock& clock_;  // one of the two, as the options say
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

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_RECONCILE_TEST_FIXTURE_H_
