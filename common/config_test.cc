/*
 * Checks how settings are read, with a map standing in for the process environment. The cases turn
 * on the difference between a variable that is unset and one that is set to empty text, and on
 * values arriving unchanged.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace authsync {
namespace {

// An environment: a variable is unset unless listed.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  // The pointer leads into the map's own string, so it holds only while the map is alive and
  // unchanged; the reading functions copy the text at once.
  const char* operator()(const char* name) const {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  }
};

TEST(Config, GetEnvTellsUnsetFromEmpty) {
  const FakeEnv env{{{"EMPTY", ""}, {"SET", "5"}}};
  EXPECT_EQ(getEnv(env, "UNSET", "1"), "1");
  EXPECT_EQ(getEnv(env, "EMPTY", "1"), "");
  EXPECT_EQ(getEnv(env, "SET", "1"), "5");
}

TEST(Config, ReadsTheSixVariablesAndKeepsTheBuiltIns) {
  const Config built_in{.managementApiBase = "https://api",
                        .mqttBrokerHost = "broker",
                        .portalLoginUrl = "https://portal/webradius",
                        .landingPageUrl = "https://landing/"};
  // Lists nothing, so each lookup gives null and the fallbacks show.
  const FakeEnv empty;
  const Config defaults = readConfig(empty, built_in);
  EXPECT_EQ(defaults.nas_identifier, "");
  EXPECT_EQ(defaults.nas_access_key, "");
  EXPECT_EQ(defaults.nas_http_endpoint, "");
  EXPECT_EQ(defaults.execute_interval_min, "1");
  EXPECT_EQ(defaults.managementApiBase, "https://api");
  EXPECT_EQ(defaults.landingPageUrl, "https://landing/");

  const FakeEnv env{{{"ZLK_NAS_IDENTIFIER", "nas-1"},
                     {"ZLK_NAS_ACCESS_KEY", "key"},
                     {"NAS_HTTP_ENDPOINT", "http://192.168.1.1"},
                     {"NAS_HTTP_USERNAME", "admin"},
                     {"NAS_HTTP_PASSWORD", " pw "},
                     {"EXECUTE_INTERVAL_MIN", ""}}};
  const Config config = readConfig(env, built_in);
  EXPECT_EQ(config.nas_identifier, "nas-1");
  EXPECT_EQ(config.nas_access_key, "key");
  EXPECT_EQ(config.nas_http_endpoint, "http://192.168.1.1");
  EXPECT_EQ(config.nas_http_username, "admin");
  // The blanks around the value must survive, as nothing is trimmed.
  EXPECT_EQ(config.nas_http_password, " pw ");
  // Set to empty, so the fallback "1" must not appear.
  EXPECT_EQ(config.execute_interval_min, "");
}

}  // namespace
}  // namespace authsync
