#include "testing/fake_management.h"

#include "common/json_write.h"

namespace authsync::testing {

std::string accountJson(const Account& account) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("name");
  w.string(account.name);
  w.key("password");
  w.string(account.password);
  w.key("expired_at");
  w.string(account.expired_at);
  w.key("mac");
  w.beginArray();
  for (const std::string& mac : account.macs) w.string(mac);
  w.endArray();
  w.endObject();
  return out;
}

// Joins the accounts with commas between them; an empty list gives "data":[].
std::string deviceListJson(const std::vector<Account>& accounts) {
  std::string out = R"({"code":200,"msg":"ok","data":[)";
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (i > 0) out += ',';
    out += accountJson(accounts[i]);
  }
  out += "]}";
  return out;
}

FakeManagement::FakeManagement(std::string host, int port)
    : server_(std::move(host), port) {
  serveList();
}

FakeManagement::FakeManagement(std::string host, int port,
                               const TlsIdentity& identity,
                               std::chrono::seconds keep_alive)
    : server_(std::move(host), port, identity) {
  server_.setKeepAliveTimeout(keep_alive);
  serveList();
}

void FakeManagement::serveList() {
  server_.get("/callback/client",
              [this](const httplib::Request&, httplib::Response& response) {
                bool hang;
                {
                  std::lock_guard lock(mu_);
                  hang = hang_;
                }
                if (hang && !server_.hold()) return;
                std::lock_guard lock(mu_);
                response.status = status_;
                response.set_content(body_, content_type_.c_str());
              });
  server_.start();
}

void FakeManagement::answer(int status, std::string body,
                            std::string content_type) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void FakeManagement::hang(bool on) {
  std::lock_guard lock(mu_);
  hang_ = on;
}

}  // namespace authsync::testing
