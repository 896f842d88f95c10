// A device list pull kicks what an account dropped: the devices of accounts
// that the list still names but no longer gives, as the device event would
// have, exactly once whichever of the two comes first, and none when the
// list drops more than the limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "management/event_test_fixture.h"
#include "management/pull.h"
#include "testing/eventually.h"
#include "testing/fake_management.h"

namespace authsync {
namespace {

using testing::Account;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class PullKickTest : public EventTest {
 protected:
  // Each device's router session, so that a kick is seen at the router.
  void withSessions(const std::vector<std::string>& macs) {
    std::vector<testing::PortalSession> sessions;
    int64_t id = 1;
    for (const std::string& mac : macs) {
      sessions.push_back({.id = id++, .username = "u", .mac = mac, .ip = ""});
    }
    router_.setSessions(sessions);
  }

  void pullList(const std::vector<Account>& accounts) {
    management_.answerList(accounts);
    EXPECT_TRUE(pull_.syncNasClients().ok());
  }

  std::vector<std::string> kickLines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.messages()) {
      if (line.starts_with("[local][200]Kick User: ")) out.push_back(line);
    }
    return out;
  }

  uint64_t ticker(Ticker t) {
    return stats_.snapshot().tickers[static_cast<size_t>(t)];
  }
};

TEST_F(PullKickTest, KicksWhatAnAccountTheListNamesDropped) {
  constexpr const char* kPast = "2000-01-01 00:00:00";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> held;  // MAC, name
    std::vector<Account> list;
    std::vector<std::string> want;  // kick lines, in order
  };
  const Case cases[] = {
      {"a MAC dropped",
       {{"A", "x"}, {"B", "x"}},
       {{"x", "pw", kFuture, {"A"}}},
       {"[local][200]Kick User: x, Mac: B"}},
      {"in ascending order of the MACs, the name as the list gives it",
       {{"C", "X"}, {"A", "X"}, {"B", "x"}},
       {{"x", "pw", kFuture, {}}},
       {"[local][200]Kick User: x, Mac: A", "[local][200]Kick User: x, Mac: B",
        "[local][200]Kick User: x, Mac: C"}},
      {"a MAC moved to another account: its old session",
       {{"A", "x"}},
       {{"x", "pw", kFuture, {}}, {"y", "pw", kFuture, {"A"}}},
       {"[local][200]Kick User: x, Mac: A"}},
      {"an account the list no longer names: not kicked",
       {{"A", "x"}, {"B", "y"}},
       {{"y", "pw", kFuture, {"B"}}},
       {}},
      {"nothing dropped", {{"A", "x"}}, {{"x", "pw", kFuture, {"A"}}}, {}},
      {"a MAC is compared byte for byte",
       {{"aa", "x"}},
       {{"x", "pw", kFuture, {"AA"}}},
       {"[local][200]Kick User: x, Mac: aa"}},
      {"a record past its expiry is not kicked",
       {{"A", "x"}, {"E", "x"}},
       {{"x", "pw", kFuture, {"A"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)db_.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); });
    for (const auto& [mac, name] : c.held) {
      add(mac, name, mac == "E" ? kPast : kFuture);
    }
    // A record whose expiry has passed is expired from the next moment on.
    manual_clock_.advance(std::chrono::seconds(1));
    const size_t before = kickLines().size();
    pullList(c.list);
    const std::vector<std::string> lines = kickLines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + before, lines.end()),
                ElementsAreArray(c.want));
  }
}

TEST_F(PullKickTest, KicksReachTheRouterAndAreCountedAsThePulls) {
  add("A", "x");
  add("B", "x");
  withSessions({"A", "B"});
  pullList({{"x", "pw", kFuture, {"A"}}});
  EXPECT_THAT(router_.kicked(), ElementsAre(2));  // B's session
  EXPECT_EQ(ticker(Ticker::kKicksForPulls), 1u);
  EXPECT_EQ(ticker(Ticker::kKicksForEvents), 0u);
  EXPECT_EQ(keys(), Keys{"A"});
}

TEST_F(PullKickTest, ExactlyOneKickWhicheverComesFirst) {
  auto c = channel(1);  // not connected: events handed in directly
  for (const bool event_first : {true, false}) {
    SCOPED_TRACE(event_first ? "event, then pull" : "pull, then event");
    (void)db_.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); });
    add("A", "x");
    add("B", "x");
    const size_t before = kickLines().size();
    const auto event = [&] {
      EXPECT_TRUE(c->messagePubHandler(R"({"name":"x","mac":["A"]})").ok());
    };
    const auto pull = [&] { pullList({{"x", "pw", kFuture, {"A"}}}); };
    if (event_first) {
      event();
      pull();
    } else {
      pull();
      event();
    }
    const std::vector<std::string> lines = kickLines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + before, lines.end()),
                ElementsAre("[local][200]Kick User: x, Mac: B"));
  }
}

TEST_F(PullKickTest, AListThatDropsTooManyKicksNone) {
  struct Case {
    const char* limit;  // AUTHSYNC_PULL_KICK_LIMIT
    size_t devices;     // held by "x", all dropped
    size_t want_kicks;
    bool want_withheld;
  };
  const Case cases[] = {
      {"", 10, 10, false},    // the default: at least 10
      {"", 11, 0, true},      // more than 10, and than a tenth of 11
      {"", 150, 0, true},     // more than a tenth of 150 (15)
      {"20", 20, 20, false},  // a limit of one's own
      {"20", 21, 0, true},
      {"0", 5, 0, false},       // pulls kick nothing, and say nothing
      {"many", 10, 10, false},  // not a number: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("limit \"") + c.limit + "\", " +
                 std::to_string(c.devices) + " dropped");
    config_.pull_kick_limit = c.limit;
    (void)db_.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); });
    for (size_t i = 0; i < c.devices; ++i) {
      add("m" + std::to_string(1000 + i), "x");
    }
    const size_t kicks_before = kickLines().size();
    const uint64_t withheld_before = ticker(Ticker::kPullKicksWithheld);
    pullList({{"x", "pw", kFuture, {}}});
    EXPECT_EQ(kickLines().size() - kicks_before, c.want_kicks);
    EXPECT_EQ(ticker(Ticker::kPullKicksWithheld) - withheld_before,
              c.want_withheld ? 1u : 0u);
    const auto lines = log_.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.starts_with(
                                  "[local][500]Pull Kicks Withheld: ");
                            }),
              static_cast<long>(withheld_before + (c.want_withheld ? 1 : 0)));
    // The registry holds the list all the same.
    EXPECT_THAT(keys(), IsEmpty());
  }
  EXPECT_THAT(log_.messages(),
              ::testing::Contains(
                  "[local][500]Pull Kicks Withheld: the device list drops 150 "
                  "devices of accounts it still names, more than the limit of "
                  "15 (AUTHSYNC_PULL_KICK_LIMIT); none was kicked: check the "
                  "list at the management service, or kick them with "
                  "authsync kick"));
}

// What must hold: an event that lists a MAC another account holds moves
// it, and kicks the old account's session first: the MAC's sessions are
// that account's.
TEST_F(PullKickTest, AnEventThatMovesAMacKicksItsOldSession) {
  add("m1", "a");
  add("m2", "B");
  withSessions({"m1", "m2"});
  auto c = channel(1);
  EXPECT_TRUE(
      c->messagePubHandler(
           R"({"name":"b","password":"pw","expired_at":"2099-01-01 00:00:00",)"
           R"("mac":["m1","m2"]})")
          .ok());
  // m2 was already the account's (letter case aside): not kicked.
  EXPECT_THAT(kickLines(), ElementsAre("[local][200]Kick User: a, Mac: m1"));
  EXPECT_THAT(router_.kicked(), ElementsAre(1));
  EXPECT_EQ(devices().at("m1").Name, "b");
}

// What must hold: a kick is outstanding from the transaction that decides it
// until the router has carried it out, its requests in flight included (a
// first try, and a retry): it is what the accounts file keeps, so that a
// stop at any moment forgets no decided kick.
TEST_F(PullKickTest, AKickIsOutstandingUntilTheRouterCarriesItOut) {
  add("m1", "a");
  withSessions({"m1"});
  // Each router call waits at the gate, then fails while `fail` holds.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
    bool fail = true;
  } gate;
  router_.setCallHook([&gate](int, const std::string&, httplib::Response& r) {
    std::unique_lock lock(gate.mu);
    ++gate.arrived;
    gate.cv.notify_all();
    gate.cv.wait(lock, [&] { return gate.open; });
    if (!gate.fail) return false;
    r.status = 500;
    r.set_content("busy", "text/plain");
    return true;
  });
  const auto awaitCall = [&gate](int seen) {
    std::unique_lock lock(gate.mu);
    return gate.cv.wait_for(lock, testing::kEventuallyLimit,
                            [&] { return gate.arrived > seen; });
  };
  const auto openGate = [&gate](bool fail) {
    std::lock_guard lock(gate.mu);
    gate.open = true;
    gate.fail = fail;
    gate.cv.notify_all();
  };
  DeviceKicks& kicks = reconciler_.deviceKicks();
  auto c = channel(1);
  {
    std::jthread event([&] {
      EXPECT_TRUE(c->messagePubHandler(R"({"name":"a","mac":[]})").ok());
    });
    ASSERT_TRUE(awaitCall(0));
    EXPECT_THAT(kicks.outstanding(), ElementsAre(AccountMac{"a", "m1"}));
    EXPECT_THAT(kicks.pending(), IsEmpty());
    openGate(/*fail=*/true);
  }
  EXPECT_THAT(kicks.pending(), ElementsAre(AccountMac{"a", "m1"}));
  int seen = 0;
  {
    std::lock_guard lock(gate.mu);
    gate.open = false;
    seen = gate.arrived;
  }
  {
    std::jthread run(
        [&] { EXPECT_TRUE(reconciler_.checkDeviceAuthStatus().ok()); });
    ASSERT_TRUE(awaitCall(seen));
    EXPECT_THAT(kicks.outstanding(), ElementsAre(AccountMac{"a", "m1"}));
    // A kick of the MAC decided again meanwhile outlives this retry.
    (void)db_.updateRegistry([&](RegistryTx&) {
      kicks.hold("a", "m1");
      return RegistryStatus::kOk;
    });
    openGate(/*fail=*/false);
  }
  EXPECT_THAT(router_.kicked(), ElementsAre(1));
  EXPECT_THAT(kicks.outstanding(), ElementsAre(AccountMac{"a", "m1"}));
  EXPECT_TRUE(kicks.kick("a", "m1", KickCause::kEvent).ok());
  EXPECT_THAT(kicks.outstanding(), IsEmpty());
  EXPECT_THAT(kicks.pending(), IsEmpty());
}

// What must hold: a kick that the router does not carry out is said, and
// made again at the next reconciliation run, until it is.
TEST_F(PullKickTest, AKickTheRouterDidNotCarryOutIsMadeAgain) {
  add("m1", "a");
  withSessions({"m1"});
  router_.setCallAnswer(std::make_pair(500, std::string("busy")));
  auto c = channel(1);
  EXPECT_TRUE(c->messagePubHandler(R"({"name":"a","mac":[]})").ok());
  EXPECT_THAT(log_.messages(),
              ::testing::Contains("[local][500]Kick Not Carried Out: a, Mac: "
                                  "m1; tried again at the next "
                                  "reconciliation run"));
  EXPECT_THAT(router_.kicked(), IsEmpty());
  EXPECT_THAT(reconciler_.deviceKicks().pending(),
              ElementsAre(AccountMac{"a", "m1"}));
  // Still failing at the next run: kept, and said no more.
  EXPECT_TRUE(reconciler_.checkDeviceAuthStatus().ok());
  EXPECT_EQ(reconciler_.deviceKicks().pending().size(), 1u);
  router_.setCallAnswer(std::nullopt);
  EXPECT_TRUE(reconciler_.checkDeviceAuthStatus().ok());
  EXPECT_THAT(router_.kicked(), ElementsAre(1));
  EXPECT_THAT(reconciler_.deviceKicks().pending(), IsEmpty());
  const auto lines = log_.messages();
  // The event's, its own run's, then two runs'.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[local][200]Kick User: a, Mac: m1"),
            4);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) {
                      return l.starts_with("[local][500]Kick Not Carried Out");
                    }),
      1);
}

}  // namespace
}  // namespace authsync
