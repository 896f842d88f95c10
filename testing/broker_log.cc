/*
 * Gives a broker a log file in a fresh folder and counts answered subscriptions by reading that
 * file from its start on each call. Waiting just repeats the count, so nothing is remembered
 * between calls.
 */
#include "testing/broker_log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace authsync::testing {

BrokerLog::BrokerLog() {
  char folder[] = "/tmp/authsync-broker-log-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = folder;
  path_ = folder_ + "/mosquitto.log";
}

BrokerLog::~BrokerLog() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

size_t BrokerLog::subscriptionsAnswered(std::string_view client_id) const {
  // mosquitto writes "<time>: Sending SUBACK to <client>" as it answers.
  constexpr std::string_view kSuback = "Sending SUBACK to ";
  // Until the file exists no line is read, and the count is 0.
  std::ifstream in(path_);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // a line still being written
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(colon + 2);
    if (!text.starts_with(kSuback)) continue;
    // The whole rest of the line is compared, so "nas-9" does not count a line for "nas-90"; a
    // match adds 1.
    count += client_id.empty() || text.substr(kSuback.size()) == client_id;
  }
  return count;
}

bool BrokerLog::awaitSubscriptionsAnswered(
    std::string_view client_id, size_t count,
    std::chrono::milliseconds limit) const {
  return eventually([&] { return subscriptionsAnswered(client_id) >= count; },
                    limit);
}

}  // namespace authsync::testing
