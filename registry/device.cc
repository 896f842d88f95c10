/*
 * Writes a Device as compact JSON and reads it back. The writer sets the member order and the
 * reader looks members up by name, so a new field of Device needs a line in both functions.
 */
#include "registry/device.h"

#include "common/json_read.h"
#include "common/json_write.h"

namespace authsync {

std::string storedForm(const Device& device) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("Auth");
  w.boolean(device.Auth);
  w.key("Online");
  w.boolean(device.Online);
  w.key("Name");
  w.string(device.Name);
  w.key("IP");
  w.string(device.IP);
  w.key("Mac");
  w.string(device.Mac);
  w.key("Password");
  w.string(device.Password);
  w.key("ExpiredAt");
  w.string(device.ExpiredAt);
  w.endObject();
  return out;
}

Device decodeStoredForm(std::string_view stored) {
  const json::Value doc = json::Value::parse(stored);
  Device device;
  // Only a JSON true sets a flag; an absent member or one of another kind leaves it false.
  device.Auth = doc.get("Auth").kind() == json::Kind::kTrue;
  device.Online = doc.get("Online").kind() == json::Kind::kTrue;
  device.Name = doc.get("Name").text();
  device.IP = doc.get("IP").text();
  device.Mac = doc.get("Mac").text();
  device.Password = doc.get("Password").text();
  device.ExpiredAt = doc.get("ExpiredAt").text();
  return device;
}

}  // namespace authsync
