/*
 * Simulates the router with two POST routes whose handlers share their state, under mu_, with the
 * setters and getters. A login makes a new key and sends it in cookies. A call passes the hook,
 * the hang, the scripted answer and the key expiry in that order, and the first to answer ends it;
 * otherwise it kicks a session or lists hosts or sessions. Full listings are kept as built text,
 * so a change to the hosts or sessions has to clear the matching text.
 */
#include "testing/fake_router.h"

#include <algorithm>

#include "common/json_read.h"
#include "common/json_write.h"

namespace authsync::testing {
namespace {

// The id is the host's position plus one, so index 0 gives id 1, and reordering the hosts changes
// their ids.
std::string hostRow(size_t index, const LanHost& host) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("id");
  w.integer(static_cast<int64_t>(index + 1));
  w.key("mac");
  w.string(host.mac);
  if (!host.ip.empty()) {
    w.key("ip_addr");
    w.string(host.ip);
  }
  w.key("comment");
  w.string("");
  w.endObject();
  return out;
}

// The user name fills both "username" and "name". Unlike a host row, "ip_addr" is written even
// when empty, and the fixed time keeps the row the same from run to run.
std::string sessionRow(const PortalSession& s) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("id");
  w.integer(s.id);
  w.key("username");
  w.string(s.username);
  w.key("name");
  w.string(s.username);
  w.key("ip_addr");
  w.string(s.ip);
  w.key("mac");
  w.string(s.mac);
  w.key("phone");
  w.string("");
  w.key("comment");
  w.string("");
  w.key("auth_time");
  w.string("2026-12-15 10:00:00");
  w.endObject();
  return out;
}

// Whether a session matches a listing's KEYWORDS, as the router searches
// the FINDS fields: any of them containing the text.
bool matches(const PortalSession& s, const std::string& keywords) {
  if (keywords.empty()) return true;
  for (const std::string* field : {&s.username, &s.ip, &s.mac}) {
    if (field->find(keywords) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Rows are pasted in unchanged, so each must already be valid JSON. No rows gives "total":0 and an
// empty array.
std::string listingJson(const std::vector<std::string>& rows) {
  std::string out = R"({"Result":30000,"ErrMsg":"","Data":{"total":)" +
                    std::to_string(rows.size()) + R"(,"data":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += rows[i];
  }
  out += "]}}";
  return out;
}

FakeRouter::FakeRouter(std::string host, int port)
    : server_(std::move(host), port) {
  server_.post("/Action/login",
               [this](const httplib::Request& q, httplib::Response& r) {
                 onLogin(q, r);
               });
  server_.post("/Action/call", [this](const httplib::Request& q,
                                      httplib::Response& r) { onCall(q, r); });
  server_.onArrival([this](const httplib::Request& request) {
    // The copied pointer keeps the hook alive if it is replaced meanwhile, and calling it without
    // mu_ lets it use this router's own methods.
    std::shared_ptr<const ArrivalHook> hook;
    {
      std::lock_guard lock(mu_);
      hook = arrival_hook_;
    }
    if (hook) (*hook)(request.path);
  });
  // Comes last because the routes and the arrival hook must be installed before the server runs.
  server_.start();
}

void FakeRouter::onLogin(const httplib::Request&, httplib::Response& response) {
  std::lock_guard lock(mu_);
  ++logins_;
  // The login count makes each key differ from the one before: the first login, with no session
  // yet created by authenticate(), gives "k1x1000".
  key_ = "k" + std::to_string(logins_) + "x" + std::to_string(next_session_id_);
  response.status = login_answer_.status;
  // Works on a copy, so the scripted cookie keeps its "$KEY" for the next login. Only the first
  // "$KEY" in each cookie is replaced.
  for (std::string cookie : login_answer_.cookies) {
    if (const size_t at = cookie.find("$KEY"); at != std::string::npos) {
      cookie.replace(at, 4, key_);
    }
    // The header map allows repeated names, so several cookies go out as separate Set-Cookie
    // headers.
    response.headers.emplace("Set-Cookie", cookie);
  }
  response.set_content(login_answer_.body, "application/json");
}

void FakeRouter::onCall(const httplib::Request& request,
                        httplib::Response& response) {
  bool hang;
  CallHook hook;
  int index;
  {
    // Copies what is needed and unlocks, since the hook may call back into this router and hold()
    // may block for long. Taking the index under the lock gives each call its own number.
    std::lock_guard lock(mu_);
    hang = hang_;
    hook = hook_;
    index = calls_++;
  }
  // A call answered by the hook neither hangs nor uses up one of the expiries set by expireKeys().
  if (hook && hook(index, request.body, response)) return;
  if (hang && !server_.hold()) return;

  // Locked afresh, so a call that was held is answered from the state at its release, not at its
  // arrival.
  std::lock_guard lock(mu_);
  if (call_answer_) {
    response.status = call_answer_->first;
    response.set_content(call_answer_->second, "application/json");
    return;
  }
  if (expire_ != 0) {
    // With 2, two calls fail and the third is served; -1 is not counted down, so it lasts until
    // expireKeys() is called again.
    if (expire_ > 0) --expire_;
    key_.clear();
    response.set_content(R"({"Result":10014,"ErrMsg":"token expired"})",
                         "application/json");
    return;
  }
  const json::Value body = json::Value::parse(request.body);
  const std::string action = body.get("action").text();
  const std::string func = body.get("func_name").text();
  if (action == "kick") {
    const int64_t id = body.get("param.id").integer();
    // The id is noted and success returned even when no session has it.
    kicked_.push_back(id);
    std::erase_if(sessions_, [&](const PortalSession& s) {
      if (s.id != id) return false;
      // Erases one entry by iterator, not by key: if two sessions share a MAC, kicking one must
      // leave the other's entry, or authenticate() would add a second session for that device. The
      // entry is there because each session added has its MAC inserted too.
      session_macs_.erase(session_macs_.find(s.mac));
      return true;
    });
    sessions_body_.clear();
    response.set_content(R"({"Result":30000,"ErrMsg":""})", "application/json");
    return;
  }
  const std::string keywords = body.get("param.KEYWORDS").text();
  // Only types it takes for text does the server compress.
  const char* type =
      compress_ ? "application/json" : "application/octet-stream";
  if (func == "monitor_lanip") {
    // Empty means not built yet, which is unambiguous because even a listing without rows has
    // text.
    if (hosts_body_.empty()) {
      std::vector<std::string> rows;
      for (size_t i = 0; i < hosts_.size(); ++i)
        rows.push_back(hostRow(i, hosts_[i]));
      hosts_body_ = listingJson(rows);
    }
    response.set_content(hosts_body_, type);
  } else if (func == "ppp_online" && keywords.empty()) {
    // Only the unfiltered listing is kept; filtered ones depend on the keywords and are built for
    // each call.
    if (sessions_body_.empty()) {
      std::vector<std::string> rows;
      for (const PortalSession& s : sessions_) rows.push_back(sessionRow(s));
      sessions_body_ = listingJson(rows);
    }
    response.set_content(sessions_body_, type);
  } else {
    // An unknown function name ends here too, matches no session and gets a successful listing
    // with no rows.
    std::vector<std::string> rows;
    for (const PortalSession& s : sessions_) {
      if (func == "ppp_online" && matches(s, keywords))
        rows.push_back(sessionRow(s));
    }
    response.set_content(listingJson(rows), "application/json");
  }
}

void FakeRouter::setOnlineHosts(std::vector<LanHost> hosts) {
  std::lock_guard lock(mu_);
  hosts_ = std::move(hosts);
  hosts_body_.clear();
}

void FakeRouter::setSessions(std::vector<PortalSession> sessions) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
  session_macs_.clear();
  // Sessions sharing a MAC get an entry each, which the kick relies on.
  for (const PortalSession& s : sessions_) session_macs_.insert(s.mac);
  sessions_body_.clear();
}

void FakeRouter::authenticate(const std::string& username,
                              const std::string& mac, const std::string& ip) {
  std::lock_guard lock(mu_);
  // An existing session stays as it is, even if the user name or IP now differs.
  if (session_macs_.contains(mac)) return;
  session_macs_.insert(mac);
  sessions_.push_back({next_session_id_++, username, mac, ip});
  sessions_body_.clear();
}

std::vector<PortalSession> FakeRouter::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::vector<int64_t> FakeRouter::kicked() const {
  std::lock_guard lock(mu_);
  return kicked_;
}

void FakeRouter::setLoginAnswer(LoginAnswer answer) {
  std::lock_guard lock(mu_);
  login_answer_ = std::move(answer);
}

void FakeRouter::expireKeys(int count) {
  std::lock_guard lock(mu_);
  expire_ = count;
}

// An empty optional brings back the simulated behaviour.
void FakeRouter::setCallAnswer(
    std::optional<std::pair<int, std::string>> answer) {
  std::lock_guard lock(mu_);
  call_answer_ = std::move(answer);
}

void FakeRouter::setCallHook(CallHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeRouter::setArrivalHook(ArrivalHook hook) {
  std::lock_guard lock(mu_);
  // Makes a new object rather than assigning to the old one, which a request may be running at
  // this moment.
  arrival_hook_ = std::make_shared<const ArrivalHook>(std::move(hook));
}

void FakeRouter::compressListings(bool on) {
  std::lock_guard lock(mu_);
  compress_ = on;
}

void FakeRouter::hangCalls(bool on) {
  std::lock_guard lock(mu_);
  hang_ = on;
}

std::vector<RecordedRequest> FakeRouter::logins() const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving entries out leaves the server's own record whole.
  // Requests that were counted but not kept are missing here.
  for (auto& r : server_.requests()) {
    if (r.path == "/Action/login") out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeRouter::calls() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == "/Action/call") out.push_back(std::move(r));
  }
  return out;
}

std::string FakeRouter::currentKey() const {
  std::lock_guard lock(mu_);
  return key_;
}

}  // namespace authsync::testing
