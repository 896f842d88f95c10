// status [--listen HOST:PORT] [<MAC>]: what the running service says of
// itself, read from the status endpoint a scraper reads: its health and a
// table of its devices, or one device explained.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/log.h"
#include "status/listen_address.h"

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

}  // namespace

// With a MAC it makes one request and explains that device; without one it asks for the health and
// then the devices. An unhealthy service does not by itself change the exit code.
int runStatus(const Config& config, std::string_view listen,
              std::string_view mac) {
  // Remembered because the same bad address is a usage error from the command line and a
  // configuration error from the environment. An empty --listen counts as not given.
  const bool given = !listen.empty();
  const std::string setting =
      given ? std::string(listen) : config.status_listen;
  if (setting.empty()) {
    std::fprintf(stderr,
                 "authsync: no status endpoint: set AUTHSYNC_STATUS_LISTEN "
                 "or give --listen HOST:PORT\n");
    return kExitConfig;
  }
  std::string error;
  const auto address = parseListenAddress(setting, &error);
  if (!address) {
    std::fprintf(stderr, "authsync: %s\n", error.c_str());
    return given ? kExitUsage : kExitConfig;
  }
  // An IPv6 host contains colons and needs brackets in a URL, or the port could not be told from
  // the address.
  const std::string base = "http://" +
                           (address->host.find(':') == std::string::npos
                                ? address->host
                                : "[" + address->host + "]") +
                           ":" + std::to_string(address->port);
  // Straight to the endpoint: no proxy of the environment's.
  HttpClient http;
  // Reports a failed request itself, so callers only choose the exit code. An error status is
  // still an answer here: callers look at the status themselves.
  const auto get = [&](const std::string& path) {
    HttpOutcome got = http.send({.url = base + path, .timeout = 60s});
    if (!got.ok()) {
      std::fprintf(stderr, "authsync: the status endpoint did not answer: %s\n",
                   got.description.c_str());
    }
    return got;
  };

  if (!mac.empty()) {
    // Encoded because the text is the operator's: a "/" or "?" in it would otherwise change the
    // path asked for.
    const HttpOutcome got = get("/devices/" + urlEncoded(mac));
    if (!got.ok()) return kExitUnavailable;
    const json::Value answer = json::Value::parse(got.response.body);
    // 200, 300 and 404 each answer the question, so they exit with 0; another status shows the
    // endpoint's error text and counts as unavailable.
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
  // Only a missing answer stops here. An unhealthy status is printed with its body and the devices
  // are still asked for.
  if (!health.ok()) return kExitUnavailable;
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
