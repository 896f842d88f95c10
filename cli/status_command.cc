// status [--listen HOST:PORT] [--tls] [--ca-file FILE] [--cert-file FILE
// --key-file FILE] [--credentials-file FILE] [<MAC>]: what the running
// service says of itself, read from the status endpoint a scraper reads: its
// health and a table of its devices, or one device explained. The password
// comes from a file, never the command line, where every user of the host
// could read it.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/log.h"
#include "status/listen_address.h"
#include "status/web_config.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// `text` with every byte but letters, digits and "-._~" written %XX.
std::string urlEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, and shifting one would give an index outside kHex; the
    // unsigned byte gives two digits from 0 to 15.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else {
      // A colon is byte 0x3A, digits 3 and 10, and goes out as %3A.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// A text of the endpoint's answer as the terminal may show it: the names
// and addresses come from the management service and the router, so any
// control character is written out, never sent to the terminal.
std::string shown(const json::Value& value) {
  return escapeForLog(value.text());
}

// Only a JSON true gives "yes"; false, null or a value of another kind reads as "no".
std::string yesNo(const json::Value& flag) {
  return flag.kind() == json::Kind::kTrue ? "yes" : "no";
}

// Prints the status beside the body's own fields, so an unhealthy service still shows its broker
// and peers. Labels are padded to 12 columns to line up, and a longer one is printed whole.
void printHealth(int status, const json::Value& health) {
  std::printf("health: %d (%s)\n", status,
              status == 200 ? "healthy" : "not healthy");
  const std::string age = shown(health.get("last_sync_age_seconds"));
  std::printf("  %-12s %s, %s\n", "broker", shown(health.get("broker")).c_str(),
              health.get("subscribed").kind() == json::Kind::kTrue
                  ? "subscribed"
                  : "not subscribed");
  std::printf("  %-12s %s\n", "last sync",
              age.empty() ? "never" : (age + " s ago").c_str());
  std::printf("  peers:\n");
  health.get("peers").forEachMember([](std::string_view name,
                                       json::Value peer) {
    std::string line =
        peer.get("up").kind() == json::Kind::kTrue ? "up" : "down";
    if (const std::string pull = shown(peer.get("last_pull")); !pull.empty()) {
      line += ", last pull " + pull + " " +
              shown(peer.get("last_pull_age_seconds")) + " s ago";
    }
    // A count of 0 adds nothing to the line, while 3 adds ", 3 runs in a row failed".
    if (const json::Value runs = peer.get("failed_runs"); runs.integer() > 0) {
      line += ", " + shown(runs) + " runs in a row failed";
    }
    if (const json::Value failure = peer.get("last_failure");
        failure.present()) {
      line += "; last failure " + shown(failure.get("age_seconds")) +
              " s ago: " + shown(failure.get("error"));
    }
    // The member name does not pass through shown(), so it is escaped here.
    std::printf("    %-12s %s\n", escapeForLog(name).c_str(), line.c_str());
  });
}

// Gathers all rows before printing, because the width of a column is known only once its longest
// cell has been seen. The titles are row 0: they count towards the widths and are taken off the
// device count.
void printDevices(const json::Value& devices) {
  struct Row {
    std::string cells[6];
  };
  std::vector<Row> rows = {
      {{"MAC", "NAME", "ONLINE", "AUTH", "IP", "LAST LOGIN"}}};
  devices.forEach([&](json::Value device) {
    const json::Value login = device.get("last_login");
    rows.push_back({{shown(device.get("mac")), shown(device.get("name")),
                     yesNo(device.get("online")), yesNo(device.get("auth")),
                     shown(device.get("ip")),
                     login.present() ? shown(login.get("time")) + " " +
                                           shown(login.get("result"))
                                     : std::string("-")}});
  });
  size_t widths[6] = {};
  for (const Row& row : rows) {
    for (size_t i = 0; i < 6; ++i) {
      widths[i] = std::max(widths[i], row.cells[i].size());
    }
  }
  std::printf("devices: %zu\n", rows.size() - 1);
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < 6; ++i) {
      line += row.cells[i];
      // The width is the largest size in the column, so the difference cannot go below zero. With
      // a 17-byte MAC as the widest cell, the title "MAC" gets 17 - 3 + 2 = 16 blanks. The last
      // column gets no padding.
      if (i < 5) line += std::string(widths[i] - row.cells[i].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

// One device, and what its state means.
void explain(const json::Value& device) {
  const bool online = device.get("online").kind() == json::Kind::kTrue;
  const bool auth = device.get("auth").kind() == json::Kind::kTrue;
  const std::string ip = shown(device.get("ip"));
  const json::Value login = device.get("last_login");
  const std::string result = shown(login.get("result"));
  std::printf("%s\n", shown(device.get("mac")).c_str());
  std::printf("  %-12s %s\n", "account", shown(device.get("name")).c_str());
  std::printf("  %-12s %s (Asia/Shanghai)\n", "expires",
              shown(device.get("expired_at")).c_str());
  std::printf("  %-12s %s\n", "online",
              (yesNo(device.get("online")) +
               (ip.empty() ? std::string() : ", last address " + ip))
                  .c_str());
  std::printf("  %-12s %s\n", "auth", yesNo(device.get("auth")).c_str());
  std::printf("  %-12s %s\n", "last login",
              login.present()
                  ? (shown(login.get("time")) + ", " + result).c_str()
                  : "none by the service");
  // The first case that fits wins, so the order matters: an offline device is reported as offline
  // even if its last login failed, and `result` counts only once a login is known to exist. A
  // result other than "failed" ends in the last case.
  const char* so = nullptr;
  if (!online) {
    so = "offline at the router's last listing: no login is tried";
  } else if (!auth) {
    so = "online, not authenticated: the next run logs it in";
  } else if (!login.present()) {
    so = "online and authenticated by the router itself";
  } else if (result == "failed") {
    so = "the portal did not answer its last login: the next run tries "
         "again while the router lists it online and not authenticated";
  } else {
    so = "online, and logged in by the service";
  }
  std::printf("  %-12s %s\n", "so", so);
}

// The value of an Authorization header for the first line of `path`,
// "user:password"; nothing, having said why, when the file is not such.
std::optional<std::string> basicAuthorization(const std::string& path) {
  std::ifstream in(path);
  std::string pair;
  if (!in || !std::getline(in, pair)) {
    std::fprintf(stderr, "authsync: %s: cannot be read\n",
                 escapeForLog(path).c_str());
    return std::nullopt;
  }
  if (!pair.empty() && pair.back() == '\r') pair.pop_back();
  if (pair.find(':') == std::string::npos || pair.front() == ':') {
    std::fprintf(stderr, "authsync: %s: its first line is not user:password\n",
                 escapeForLog(path).c_str());
    return std::nullopt;
  }
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(pair.data()),
                      static_cast<int>(pair.size()));
  encoded.resize(static_cast<size_t>(n));
  std::fill(pair.begin(), pair.end(), '\0');
  return "Basic " + encoded;
}

// Whether the endpoint speaks TLS: asked for, implied by a file of the
// command line, or turned on by the web configuration the environment names
// (when it can be read here).
bool overTls(const Config& config, const CommandLine::Reach& reach) {
  if (reach.tls || !reach.ca_file.empty() || !reach.cert_file.empty()) {
    return true;
  }
  if (config.status_web_config.empty()) return false;
  const StatusOr<WebConfig> web = readWebConfig(config.status_web_config);
  return web.ok() && web->tls;
}

}  // namespace

int runStatus(const Config& config, std::string_view listen,
              const CommandLine::Reach& reach, std::string_view mac) {
  const bool given = !listen.empty();
  const std::string setting =
      given ? std::string(listen) : config.status_listen;
  if (setting.empty()) {
    std::fprintf(stderr,
                 "authsync: no status endpoint: set AUTHSYNC_STATUS_LISTEN "
                 "or give --listen HOST:PORT\n");
    return kExitConfig;
  }
  const StatusOr<ListenAddress> address = parseListenAddress(setting);
  if (!address.ok()) {
    std::fprintf(stderr, "authsync: %s\n", address.status().message().c_str());
    return given ? kExitUsage : kExitConfig;
  }
  std::optional<std::string> authorization;
  if (!reach.credentials_file.empty()) {
    authorization = basicAuthorization(reach.credentials_file);
    if (!authorization) return kExitConfig;
  }
  const std::string base = (overTls(config, reach) ? "https://" : "http://") +
                           (address->host.find(':') == std::string::npos
                                ? address->host
                                : "[" + address->host + "]") +
                           ":" + std::to_string(address->port);
  // Straight to the endpoint: no proxy of the environment's.
  HttpClient http({.ca_file = reach.ca_file,
                   .cert_file = reach.cert_file,
                   .key_file = reach.key_file});
  const auto get = [&](const std::string& path) {
    HttpRequest request{.url = base + path, .timeout = 60s};
    if (authorization)
      request.headers.emplace_back("Authorization", *authorization);
    HttpOutcome got = http.send(request);
    if (!got.ok()) {
      std::fprintf(stderr, "authsync: the status endpoint did not answer: %s\n",
                   got.description.c_str());
    }
    return got;
  };
  // A login refused, or too many wrong ones: said, with what to do.
  const auto refused = [&](const HttpOutcome& got) {
    if (got.response.status == 401) {
      std::fprintf(stderr, "authsync: the status endpoint %s\n",
                   authorization ? "refused the login of --credentials-file"
                                 : "asks for a login: give --credentials-file "
                                   "FILE (its first line user:password)");
      return true;
    }
    if (got.response.status == 429) {
      std::fprintf(stderr,
                   "authsync: the status endpoint refused too many wrong "
                   "logins from here: try again later\n");
      return true;
    }
    return false;
  };

  if (!mac.empty()) {
    const HttpOutcome got = get("/devices/" + urlEncoded(mac));
    if (!got.ok()) return kExitUnavailable;
    if (refused(got)) return kExitNoPermission;
    const json::Value answer = json::Value::parse(got.response.body);
    switch (got.response.status) {
      case 200:
        explain(answer);
        return 0;
      case 300:
        std::printf("several devices match %.*s:", static_cast<int>(mac.size()),
                    mac.data());
        answer.get("macs").forEach(
            [](json::Value key) { std::printf(" %s", shown(key).c_str()); });
        std::printf("\n");
        return 0;
      case 404:
        std::printf(
            "%.*s: not registered: the management service does not list "
            "it, or its account has expired\n",
            static_cast<int>(mac.size()), mac.data());
        return 0;
      default:
        std::printf("%.*s: %s\n", static_cast<int>(mac.size()), mac.data(),
                    shown(answer.get("error")).c_str());
        return kExitUnavailable;
    }
  }
  const HttpOutcome health = get("/healthz");
  if (!health.ok()) return kExitUnavailable;
  if (refused(health)) return kExitNoPermission;
  printHealth(static_cast<int>(health.response.status),
              json::Value::parse(health.response.body));
  const HttpOutcome devices = get("/devices");
  if (!devices.ok() || devices.response.status != 200) {
    return kExitUnavailable;
  }
  printDevices(json::Value::parse(devices.response.body));
  return 0;
}

}  // namespace authsync
