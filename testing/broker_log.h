// A file for a MosquittoBroker's log (Options::log_file) and what the broker
// has said in it, for a test that must know what the broker has done for a
// client: that it has answered a subscription, so that what is published
// from then on reaches the subscriber. The file and its folder go with the
// object; brokers started again on the same file add to it. Safe for
// concurrent use.
//
//   testing::BrokerLog log;
//   testing::MosquittoBroker broker({.log_file = log.path()});
//   ...the client connects and subscribes...
//   ASSERT_TRUE(log.awaitSubscriptionsAnswered("nas-9", 1));
#ifndef AUTHSYNC_TESTING_BROKER_LOG_H_
#define AUTHSYNC_TESTING_BROKER_LOG_H_

#include <chrono>
#include <string>
#include <string_view>

#include "testing/eventually.h"

namespace authsync::testing {

class BrokerLog {
 public:
  BrokerLog();
  ~BrokerLog();
  BrokerLog(const BrokerLog&) = delete;
  BrokerLog& operator=(const BrokerLog&) = delete;

  const std::string& path() const { return path_; }

  // Returns the subscriptions the broker has answered to the client
  // `client_id` so far (its SUBACK sent, whether it granted them or not);
  // an empty `client_id` counts those to any client.
  size_t subscriptionsAnswered(std::string_view client_id) const;
  // Waits until subscriptionsAnswered(client_id) is at least `count`.
  // Returns false when `limit` has passed first.
  bool awaitSubscriptionsAnswered(
      std::string_view client_id, size_t count,
      std::chrono::milliseconds limit = kEventuallyLimit) const;

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_BROKER_LOG_H_
