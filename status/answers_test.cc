/*
 * Checks metricsText(), healthAnswer() and deviceJson() on hand-filled figures, without a running
 * service, and reads the real figures of the test process once. Counters and gauges are set
 * through the numeric value of their enum. JSON answers are compared as text, which fixes key
 * order and escaping as well as values. The metrics are searched for whole lines and then given to
 * promtool, which judges the format of the complete text.
 */
#include "status/answers.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/promtool.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T10:30:00Z, fixed so that the expected timestamps can be spelled out.
const Time kNow =
    std::chrono::sys_days(std::chrono::year(2026) / std::chrono::month(3) /
                          std::chrono::day(1)) +
    10h + 30min;

// The healthy peers' part of a health body: no failure known.
constexpr const char* kAllUp =
    R"("peers":{"management":{"up":true,"last_pull":"synced",)"
    R"("last_pull_age_seconds":120,"pull_kicks_withheld":0},"router":{"up":true,"failed_runs":0},)"
    R"("portal":{"up":true},"broker":{"up":true}}})";

// Each 503 case breaks a single condition, except "broker down", which loses the subscription
// along with the connection. A wrong status therefore points at the condition concerned.
TEST(HealthAnswer, BrokerSubscriptionSyncAgeAndRouterRuns) {
  struct Case {
    const char* name;
    bool connected;
    bool subscribed;
    std::optional<std::chrono::seconds> age;  // none: never synced
    uint64_t router_failed_runs;
    int status;
    std::string body_start;  // the body up to "peers"
  };
  // The limits are tested from both sides: 65 minutes and 2 failed runs pass, 65 minutes and 1
  // second or 3 failed runs do not. Changing kHealthySyncAge or kUnhealthyRouterRuns means
  // changing these cases too.
  const Case cases[] = {
      {"fresh", true, true, 120s, 0, 200,
       R"({"broker":"connected","last_sync_age_seconds":120,)"
       R"("subscribed":true,)"},
      {"sync at the limit", true, true, 65min, 2, 200,
       R"({"broker":"connected","last_sync_age_seconds":3900,)"
       R"("subscribed":true,)"},
      {"sync past the limit", true, true, 65min + 1s, 0, 503,
       R"({"broker":"connected","last_sync_age_seconds":3901,)"
       R"("subscribed":true,)"},
      {"never synced", true, true, std::nullopt, 0, 503,
       R"({"broker":"connected","last_sync_age_seconds":null,)"
       R"("subscribed":true,)"},
      {"broker down", false, false, 10s, 0, 503,
       R"({"broker":"disconnected","last_sync_age_seconds":10,)"
       R"("subscribed":false,)"},
      {"subscription refused", true, false, 10s, 0, 503,
       R"({"broker":"connected","last_sync_age_seconds":10,)"
       R"("subscribed":false,)"},
      {"router failing three runs in a row", true, true, 10s, 3, 503,
       R"({"broker":"connected","last_sync_age_seconds":10,)"
       R"("subscribed":true,)"},
  };
  for (const Case& c : cases) {
    // The cases share the same expectations, so a failure needs the name to show which one it came
    // from.
    SCOPED_TRACE(c.name);
    StatsSnapshot figures;
    figures.gauges[static_cast<size_t>(Gauge::kBrokerConnected)] =
        c.connected ? 1 : 0;
    figures.gauges[static_cast<size_t>(Gauge::kBrokerSubscribed)] =
        c.subscribed ? 1 : 0;
    // The added 400 ms shows that ages are floored: the 65 minute case becomes 3900.4 s, yet it
    // must print 3900 and count as fresh. For the case without an age the field stays empty.
    if (c.age) figures.last_sync_age = *c.age + 400ms;
    figures.router_failed_runs = c.router_failed_runs;
    const Answer got = healthAnswer(figures);
    EXPECT_EQ(got.status, c.status);
    // Compares the body up to the opening of "peers"; what follows has its own test below.
    EXPECT_TRUE(got.body.starts_with(c.body_start + R"("peers":{)"))
        << got.body;
  }
}

// Each peer says whether it is up and, once one failed, when and why; the
// management service says its last pull and its age.
TEST(HealthAnswer, PeersWithTheirLastFailure) {
  StatsSnapshot figures;
  figures.gauges[static_cast<size_t>(Gauge::kBrokerConnected)] = 1;
  figures.gauges[static_cast<size_t>(Gauge::kBrokerSubscribed)] = 1;
  figures.last_sync_age = 120s;
  figures.last_pull = PullOutcome::kSynced;
  figures.last_pull_age = 120s;
  // No peer has been touched yet, so this also shows that a fresh snapshot counts each peer as up
  // with no failure. kAllUp includes the closing braces, so nothing may follow the last peer.
  EXPECT_TRUE(healthAnswer(figures).body.ends_with(kAllUp))
      << healthAnswer(figures).body;

  auto& router = figures.peers[static_cast<size_t>(Peer::kRouter)];
  router.up = false;
  // The error text holds quotes, so the expected body also shows that they are escaped.
  router.last_failure = PeerFailure{
      .time = kNow, .error = "Post \"http://r/Action/call\": refused"};
  router.failure_age = 30s;
  // One failed run is below the limit, so the status stays 200 although the router is reported as
  // down.
  figures.router_failed_runs = 1;
  // The last pull kept the registry 5 s ago, while the last sync is still 120 s old. The two ages
  // are separate figures, and the status follows the sync age.
  figures.last_pull = PullOutcome::kKept;
  figures.last_pull_age = 5s;
  const Answer got = healthAnswer(figures);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.ends_with(
      R"("peers":{"management":{"up":true,"last_pull":"kept",)"
      R"("last_pull_age_seconds":5,"pull_kicks_withheld":0},"router":{"up":false,"failed_runs":1,)"
      R"("last_failure":{"time":"2026-03-01T10:30:00Z","age_seconds":30,)"
      R"("error":"Post \"http://r/Action/call\": refused"}},)"
      R"("portal":{"up":true},"broker":{"up":true}}})"))
      << got.body;
}

TEST(DeviceJson, FieldsInOrderEscapedAndNoPassword) {
  const Device device{.Auth = false,
                      .Online = true,
                      .Name = "room <12>\n\"a\"",
                      .IP = "10.0.0.7",
                      .Mac = "aa:bb&cc",
                      .Password = "canary-password",
                      .ExpiredAt = "2099-01-01 00:00:00"};
  // Comparing the entire text is what shows the password to be absent: any extra field would break
  // the equality. It also shows that last_login is left out when there was none.
  EXPECT_EQ(deviceJson(device, std::nullopt),
            R"({"mac":"aa:bb\u0026cc","name":"room \u003c12\u003e\n\"a\"",)"
            R"("expired_at":"2099-01-01 00:00:00","online":true,"auth":false,)"
            R"("ip":"10.0.0.7"})");
  // The login is 1.5 s after kNow, and the expected time is 10:30:01, so the fraction is dropped
  // and not rounded up.
  EXPECT_EQ(deviceJson(device, LastLogin{.time = kNow + 1500ms,
                                         .result = LastLogin::Result::kFailed}),
            R"({"mac":"aa:bb\u0026cc","name":"room \u003c12\u003e\n\"a\"",)"
            R"("expired_at":"2099-01-01 00:00:00","online":true,"auth":false,)"
            R"("ip":"10.0.0.7","last_login":{"time":"2026-03-01T10:30:01Z",)"
            R"("result":"failed"}})");
  // The rest of the object is covered by the comparison above, so a search for the other result is
  // enough.
  EXPECT_NE(
      deviceJson(device, LastLogin{.time = kNow,
                                   .result = LastLogin::Result::kAnswered})
          .find(R"("result":"answered")"),
      std::string::npos);
}

// std::getline drops the line feeds, and the one that ends the text adds no empty line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches whole lines. A plain search for "authsync_devices 120" would also accept
// "authsync_devices 1200".
bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// The exposition carries each figure under its name, with the label values
// of its family, and passes Prometheus's own checker without a word.
TEST(MetricsText, NamesValuesAndPromtool) {
  StatsSnapshot f;
  // Writes straight into the slot given by the enum's numeric value; metricsText() then reads it
  // through the snapshot's accessor.
  const auto ticker = [&](Ticker t, uint64_t n) {
    f.tickers[static_cast<size_t>(t)] = n;
  };
  const auto gauge = [&](Gauge g, int64_t n) {
    f.gauges[static_cast<size_t>(g)] = n;
  };
  // Within a labelled family the counts differ, such as 3, 2 and 1 for the pulls, so a label
  // paired with the wrong ticker makes a line go missing.
  ticker(Ticker::kPullsSynced, 3);
  ticker(Ticker::kPullsKept, 2);
  ticker(Ticker::kPullsRefused, 1);
  ticker(Ticker::kBrokerConnects, 2);
  ticker(Ticker::kEvents, 17);
  ticker(Ticker::kEventsDropped, 4);
  ticker(Ticker::kKicksForEvents, 5);
  ticker(Ticker::kKicksForPulls, 3);
  // A counter at zero must still have its line, unlike a process figure that could not be read.
  ticker(Ticker::kKicksForCommand, 0);
  ticker(Ticker::kPullKicksWithheld, 2);
  ticker(Ticker::kPortalLoginsAnswered, 6);
  ticker(Ticker::kPortalLoginsFailed, 7);
  ticker(Ticker::kRouterRequestsOk, 8);
  ticker(Ticker::kRouterRequestsExpiredKey, 9);
  ticker(Ticker::kRouterRequestsFailed, 10);
  ticker(Ticker::kReconciliationsCompleted, 11);
  ticker(Ticker::kReconciliationsSkipped, 12);
  // Held in nanoseconds but exposed in seconds, so 2.5 is expected.
  ticker(Ticker::kRegistryLockHoldNanos, 2'500'000'000);
  gauge(Gauge::kDevices, 120);
  gauge(Gauge::kBrokerConnected, 1);
  gauge(Gauge::kBrokerSubscribed, 1);
  f.peers[static_cast<size_t>(Peer::kRouter)].up = false;
  // The same moment as kNow. It is expected as plain digits, with neither fraction nor exponent.
  f.last_sync = Time(std::chrono::seconds(1'772'361'000));
  // These are counts per range. The expected lines add them up: 1 at 0.05, still 1 at 0.5, 3 at 1,
  // still 3 at 300, and 4 at +Inf, the only bucket line to include the run beyond 300 s.
  f.reconciliation_duration.buckets[0] = 1;   // <= 0.05 s
  f.reconciliation_duration.buckets[4] = 2;   // (0.5 s, 1 s]
  f.reconciliation_duration.buckets[12] = 1;  // beyond 300 s
  // Must be the total of the buckets, 1 + 2 + 1, as it is written both for +Inf and for _count.
  f.reconciliation_duration.count = 4;
  f.reconciliation_duration.sum_seconds = 400.5;
  // The half second in the start time shows that a large double keeps its fraction in the text.
  const ProcessFigures process{.cpu_seconds = 1.25,
                               .start_time_seconds = 1'772'360'000.5,
                               .resident_bytes = 4096,
                               .virtual_bytes = 8192,
                               .open_fds = 9,
                               .max_fds = 1024};

  const std::string text = metricsText(f, process, "nas \"7\"");
  const auto lines = linesOf(text);
  // A selection of the output, not all of it, and the order of the lines is not checked.
  const char* const want[] = {
      "authsync_devices 120",
      R"(authsync_pulls_total{result="synced"} 3)",
      R"(authsync_pulls_total{result="kept"} 2)",
      R"(authsync_pulls_total{result="refused"} 1)",
      "authsync_last_sync_timestamp_seconds 1772361000",
      "authsync_broker_connected 1",
      "authsync_broker_connects_total 2",
      "authsync_events_total 17",
      "authsync_events_dropped_total 4",
      R"(authsync_kicks_total{cause="event"} 5)",
      R"(authsync_kicks_total{cause="pull"} 3)",
      R"(authsync_kicks_total{cause="command"} 0)",
      "authsync_pull_kicks_withheld_total 2",
      R"(authsync_portal_logins_total{result="answered"} 6)",
      R"(authsync_portal_logins_total{result="failed"} 7)",
      R"(authsync_router_requests_total{result="ok"} 8)",
      R"(authsync_router_requests_total{result="expired_key"} 9)",
      R"(authsync_router_requests_total{result="failed"} 10)",
      R"(authsync_reconciliations_total{result="completed"} 11)",
      R"(authsync_reconciliations_total{result="skipped"} 12)",
      "# TYPE authsync_reconciliation_duration_seconds histogram",
      R"(authsync_reconciliation_duration_seconds_bucket{le="0.05"} 1)",
      R"(authsync_reconciliation_duration_seconds_bucket{le="0.5"} 1)",
      R"(authsync_reconciliation_duration_seconds_bucket{le="1"} 3)",
      R"(authsync_reconciliation_duration_seconds_bucket{le="300"} 3)",
      R"(authsync_reconciliation_duration_seconds_bucket{le="+Inf"} 4)",
      "authsync_reconciliation_duration_seconds_sum 400.5",
      "authsync_reconciliation_duration_seconds_count 4",
      "authsync_registry_lock_hold_seconds_total 2.5",
      "process_cpu_seconds_total 1.25",
      "process_start_time_seconds 1772360000.5",
      "process_resident_memory_bytes 4096",
      "process_open_fds 9",
      R"(authsync_build_info{version=")" AUTHSYNC_VERSION
      R"(",identifier="nas \"7\""} 1)",
      "authsync_broker_subscribed 1",
      R"(authsync_peer_up{peer="management"} 1)",
      R"(authsync_peer_up{peer="router"} 0)",
      R"(authsync_peer_up{peer="portal"} 1)",
      R"(authsync_peer_up{peer="broker"} 1)",
  };
  for (const char* line : want) {
    EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << text;
  }
  // A zero status alone is not enough here: the output must be empty too, so a mere remark from
  // the checker fails the test.
  const testing::PromtoolVerdict verdict = testing::checkMetrics(text);
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(verdict.output, "") << text;

  // Figures that could not be read are left out, and the rest still passes.
  const std::string without =
      metricsText(StatsSnapshot{}, ProcessFigures{}, "");
  // Searching for the prefix also catches a HELP or TYPE line left behind without samples.
  EXPECT_EQ(without.find("process_"), std::string::npos);
  EXPECT_TRUE(
      hasLine(linesOf(without), "authsync_last_sync_timestamp_seconds 0"));
  // Here the counters are zero and the histogram is empty, which must still make a valid
  // exposition.
  const testing::PromtoolVerdict bare = testing::checkMetrics(without);
  EXPECT_EQ(bare.status, 0) << bare.output;
  EXPECT_EQ(bare.output, "");
}

// Reads the live process, whose figures differ from run to run, so the checks are on bounds and
// relations and not on exact values.
TEST(ProcessFigures, ReadFromProc) {
  const Time now = std::chrono::system_clock::now();
  const ProcessFigures got = readProcessFigures(now);
  // Ends the test if a figure is missing, because the lines below dereference them. max_fds is
  // neither required nor read.
  ASSERT_TRUE(got.cpu_seconds && got.start_time_seconds && got.resident_bytes &&
              got.virtual_bytes && got.open_fds);
  EXPECT_GT(*got.resident_bytes, 0u);
  // Resident memory is the part of the address space that is held in RAM, so it cannot be the
  // larger.
  EXPECT_GE(*got.virtual_bytes, *got.resident_bytes);
  EXPECT_GE(*got.open_fds, 3u);  // standard streams
  // This process started before now, and not a day ago.
  const double now_seconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  // The spare second tolerates a start time that comes out slightly later than now.
  EXPECT_LE(*got.start_time_seconds, now_seconds + 1);
  // 86400 is a day in seconds. A start time counted from boot and not from the epoch would fall
  // far below this bound.
  EXPECT_GT(*got.start_time_seconds, now_seconds - 86400);
}

}  // namespace
}  // namespace authsync
