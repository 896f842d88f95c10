// The record of one registered device and its stored form: compact JSON with
// the seven members in field order, texts made valid UTF-8.
#ifndef AUTHSYNC_REGISTRY_DEVICE_H_
#define AUTHSYNC_REGISTRY_DEVICE_H_

#include <string>
#include <string_view>

namespace authsync {

struct Device {
  bool Auth = false;    // authenticated at the router's portal
  bool Online = false;  // listed among the router's online LAN hosts
  std::string Name{};   // account user name
  std::string IP{};     // LAN address the router last reported
  // MAC as the management service gave it, whose bytes are the key; read
  // back from the registry, an invalid UTF-8 byte in it reads as U+FFFD.
  std::string Mac{};
  std::string Password{};   // account password
  std::string ExpiredAt{};  // "YYYY-MM-DD hh:mm:ss", Asia/Shanghai wall clock

  bool operator==(const Device&) const = default;
};

// Returns the stored form of `device`, e.g.
// {"Auth":false,"Online":false,"Name":"n","IP":"","Mac":"m","Password":"p",
//  "ExpiredAt":"2026-12-31 23:59:59"}
std::string storedForm(const Device& device);

// Decodes a stored form, matching members to fields by name.
Device decodeStoredForm(std::string_view stored);

}  // namespace authsync

#endif  // AUTHSYNC_REGISTRY_DEVICE_H_
