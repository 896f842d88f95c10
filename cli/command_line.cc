#include "cli/command_line.h"

#include <curl/curl.h>
#include <microhttpd.h>
#include <mosquitto.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <cstdio>
#include <string_view>

#include "cli/commands.h"
#include "cli/env_file.h"
#include "frame/service.h"

#ifndef AUTHSYNC_VERSION
#error "AUTHSYNC_VERSION must be defined by the build"
#endif

namespace authsync {
namespace {

using Command = CommandLine::Command;

// The result starts afresh, so whatever was parsed before the mistake, environment files included,
// is dropped.
CommandLine wrong(std::string why) {
  return {.command = Command::kWrong, .error = std::move(why)};
}

// The library versions are asked of the libraries at run time, so they name what is loaded now,
// while the program's own version is fixed when it is built.
void printVersion(const Config& config) {
  int major = 0, minor = 0, revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::printf(
      "authsync %s\n"
      "management service  %s\n"
      "broker              tcp://%s:%d\n"
      "portal login        %s\n"
      "landing page        %s\n"
      "libcurl %s, %s, libmosquitto %d.%d.%d, libmicrohttpd %s\n",
      AUTHSYNC_VERSION, config.managementApiBase.c_str(),
      config.mqttBrokerHost.c_str(), kBrokerPort, config.portalLoginUrl.c_str(),
      config.landingPageUrl.c_str(), curl->version,
      OpenSSL_version(OPENSSL_VERSION), major, minor, revision,
      MHD_get_version());
}

void printHelp() {
  printUsage(stdout);
  std::fputs(
      "\n"
      "Keeps the captive-portal authorizations of one router in step with the\n"
      "device list of the management service. With no command it is the\n"
      "service; a command is a tool for its operator:\n"
      "\n"
      "  --version            the version, the built-in addresses, the\n"
      "                       libraries in use\n"
      "  --help               this text\n"
      "  --check              each setting's reading and what follows from "
      "it\n"
      "  --check --connect    and the device list pull, the router login and\n"
      "                       a subscription at the broker, changing nothing\n"
      "  kick <MAC>           kicks the MAC's sessions at the router now\n"
      "  status [<MAC>]       the running service's health and devices, or\n"
      "                       one device explained, from its status endpoint\n"
      "    --listen HOST:PORT   that endpoint (AUTHSYNC_STATUS_LISTEN when "
      "not given)\n"
      "    --tls                over TLS (so too with --ca-file or "
      "--cert-file,\n"
      "                         or when AUTHSYNC_STATUS_WEB_CONFIG turns it "
      "on)\n"
      "    --ca-file FILE       checks the endpoint against these roots\n"
      "    --cert-file FILE, --key-file FILE  the client certificate shown\n"
      "    --credentials-file FILE  logs in with its first line, "
      "user:password\n"
      "  --env-file FILE      reads the settings of an environment file in\n"
      "                       systemd's format first (over the environment's)\n"
      "\n"
      "Environment:\n"
      "  ZLK_NAS_IDENTIFIER      the router's identifier at the management "
      "service\n"
      "  ZLK_NAS_ACCESS_KEY      its access key (secret)\n"
      "  NAS_HTTP_ENDPOINT       the router's web management, "
      "http://192.168.1.1\n"
      "  NAS_HTTP_USERNAME       the router's administrator\n"
      "  NAS_HTTP_PASSWORD       the administrator's password (secret)\n"
      "  EXECUTE_INTERVAL_MIN    minutes between reconciliation runs (1; "
      "empty: none)\n"
      "  AUTHSYNC_STATUS_LISTEN  the status endpoint's HOST:PORT (none when "
      "unset)\n"
      "  AUTHSYNC_STATUS_WEB_CONFIG  its TLS and login (a web configuration "
      "file)\n"
      "  HTTP_PROXY, HTTPS_PROXY the proxies of http:// and https:// "
      "requests\n"
      "  NO_PROXY                hosts reached directly\n"
      "  all_proxy, ALL_PROXY    the broker's SOCKS5 proxy (the broker "
      "only)\n"
      "  SSL_CERT_FILE, SSL_CERT_DIR  other root certificates\n"
      "  TZ                      the time zone of the log and the "
      "schedules\n"
      "\n"
      "Exit statuses:\n"
      "  0   a command went well (the service never ends with 0)\n"
      "  1   the service ended after a definitive refusal (its line says "
      "what)\n"
      "  2   the service's first broker connection failed\n"
      "  64  a wrong command line\n"
      "  66  an environment file that cannot be read\n"
      "  69  a peer that could not be reached\n"
      "  77  the status endpoint refused the login\n"
      "  78  a configuration that is not right\n",
      stdout);
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  bool chosen = false;
  const auto choose = [&](Command command) {
    if (chosen) return false;
    chosen = true;
    line.command = command;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_next = i + 1 < argc;
    if (arg == "--env-file") {
      if (!has_next) return wrong("--env-file needs a file");
      line.env_files.emplace_back(argv[++i]);
    } else if (arg == "--version") {
      if (!choose(Command::kVersion)) return wrong("one command at a time");
    } else if (arg == "--help" || arg == "-h") {
      if (!choose(Command::kHelp)) return wrong("one command at a time");
    } else if (arg == "--check") {
      if (!choose(Command::kCheck)) return wrong("one command at a time");
    } else if (arg == "--connect") {
      line.connect = true;
    } else if (arg == "kick") {
      if (!choose(Command::kKick)) return wrong("one command at a time");
      if (!has_next) return wrong("kick needs a MAC");
      line.mac = argv[++i];
    } else if (arg == "status") {
      if (!choose(Command::kStatus)) return wrong("one command at a time");
    } else if (arg == "--listen" && line.command == Command::kStatus) {
      if (!has_next) return wrong("--listen needs HOST:PORT");
      line.listen = argv[++i];
    } else if (arg == "--tls" && line.command == Command::kStatus) {
      line.reach.tls = true;
    } else if (line.command == Command::kStatus &&
               (arg == "--ca-file" || arg == "--cert-file" ||
                arg == "--key-file" || arg == "--credentials-file")) {
      if (!has_next) return wrong(std::string(arg) + " needs a file");
      std::string& file = arg == "--ca-file"     ? line.reach.ca_file
                          : arg == "--cert-file" ? line.reach.cert_file
                          : arg == "--key-file"  ? line.reach.key_file
                                                 : line.reach.credentials_file;
      file = argv[++i];
    } else if (line.command == Command::kStatus && line.mac.empty() &&
               !arg.starts_with("-")) {
      line.mac = std::string(arg);
    } else {
      return wrong("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (line.connect && line.command != Command::kCheck) {
    return wrong("--connect goes with --check");
  }
  if (line.reach.cert_file.empty() != line.reach.key_file.empty()) {
    return wrong("--cert-file and --key-file go together");
  }
  return line;
}

bool applyEnvFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const StatusOr<EnvFile> read = readEnvFile(path);
    if (!read.ok()) {
      std::fprintf(stderr, "authsync: %s\n", read.status().message().c_str());
      return false;
    }
    const EnvFile& file = *read;
    for (const std::string& skipped : file.skipped) {
      std::fprintf(stderr, "authsync: %s, %s: left out\n", path.c_str(),
                   skipped.c_str());
    }
    for (const auto& [name, value] : file.values) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  return true;
}

void printUsage(std::FILE* out) {
  std::fputs(
      "usage: authsync [--env-file FILE]... [--version | --help | --check "
      "[--connect]\n"
      "                | kick <MAC> | status [--listen HOST:PORT] [--tls]\n"
      "                  [--ca-file FILE] [--cert-file FILE --key-file FILE]\n"
      "                  [--credentials-file FILE] [<MAC>]]\n",
      out);
}

int runCommand(const CommandLine& line, const Config& config, EnvLookup env,
               const Clock& clock, const Logger& log) {
  switch (line.command) {
    case Command::kVersion:
      printVersion(config);
      return 0;
    case Command::kHelp:
      printHelp();
      return 0;
    case Command::kCheck:
      return runCheck(config, env, line.connect, clock, log);
    case Command::kKick:
      return runKick(config, env, line.mac, clock, log);
    case Command::kStatus:
      return runStatus(config, line.listen, line.reach, line.mac);
    case Command::kWrong:
      std::fprintf(stderr, "authsync: %s\n", line.error.c_str());
      printUsage(stderr);
      return kExitUsage;
    case Command::kService:
      break;
  }
  return kExitUsage;
}

}  // namespace authsync
