#include "testing/fake_portal.h"

#include <algorithm>
#include <thread>

namespace authsync::testing {

FakePortal::FakePortal(std::string host, int port, FakeRouter* router)
    : server_(std::move(host), port), router_(router) {
  serveLogins();
}

FakePortal::FakePortal(std::string host, int port, const TlsIdentity& identity,
                       FakeRouter* router, std::chrono::seconds keep_alive)
    : server_(std::move(host), port, identity), router_(router) {
  server_.setKeepAliveTimeout(keep_alive);
  serveLogins();
}

void FakePortal::serveLogins() {
  server_.get("/webradius", [this](const httplib::Request& request,
                                   httplib::Response& response) {
    bool hang;
    bool refuse;
    std::chrono::milliseconds answer_after;
    {
      std::lock_guard lock(mu_);
      hang = hang_;
      refuse = refuse_;
      answer_after = answer_after_;
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    }
    struct Answered {
      FakePortal& portal;
      ~Answered() {
        std::lock_guard lock(portal.mu_);
        --portal.in_flight_;
      }
    } answered{*this};
    if (refuse) {
      response.status = 503;
      response.set_content("<html><body>Try later</body></html>", "text/html");
      return;
    }
    if (hang && !server_.hold()) return;
    // A portal far away: the delay is what this peer is for.
    if (answer_after > answer_after.zero()) {
      std::this_thread::sleep_for(answer_after);
    }
    if (router_ != nullptr) {
      router_->authenticate(request.get_param_value("usrname"),
                            request.get_param_value("usrmac"),
                            request.get_param_value("usrip"));
    }
    response.set_content("<html><body>Logged in</body></html>", "text/html");
  });
  server_.start();
}

void FakePortal::answerAfter(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answer_after_ = delay;
}

size_t FakePortal::mostInFlight() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

size_t FakePortal::inFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void FakePortal::refuse(bool on) {
  std::lock_guard lock(mu_);
  refuse_ = on;
}

void FakePortal::hang(bool on) {
  std::lock_guard lock(mu_);
  hang_ = on;
}

}  // namespace authsync::testing
