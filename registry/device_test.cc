/*
 * Pins the exact stored text, then checks what a write and a read back keep, what they alter and
 * what the reader ignores.
 */
#include "registry/device.h"

#include <gtest/gtest.h>

namespace authsync {
namespace {

TEST(Device, StoredFormInFieldOrder) {
  const Device d{.Auth = true,
                 .Online = false,
                 .Name = "room <12>",
                 .IP = "10.0.0.2",
                 .Mac = "aa:bb",
                 .Password = "p\"w",
                 .ExpiredAt = "2026-12-31 23:59:59"};
  EXPECT_EQ(storedForm(d),
            R"({"Auth":true,"Online":false,"Name":"room \u003c12\u003e",)"
            R"("IP":"10.0.0.2","Mac":"aa:bb","Password":"p\"w",)"
            R"("ExpiredAt":"2026-12-31 23:59:59"})");
  EXPECT_EQ(decodeStoredForm(storedForm(d)), d);
}

TEST(Device, InvalidUtf8ReadsBackAsReplacement) {
  Device d;
  // The single byte 0xFF comes back as the three bytes of U+FFFD, so such a text does not survive
  // storing unchanged.
  d.Name = "bad\xff";
  EXPECT_EQ(decodeStoredForm(storedForm(d)).Name, "bad\xEF\xBF\xBD");
}

TEST(Device, DecodeMatchesMembersByName) {
  // Extra is skipped, and the absent members come out as empty or false.
  const Device d =
      decodeStoredForm(R"({"Mac":"m","Online":true,"Extra":1,"Name":"n"})");
  EXPECT_EQ(d,
            (Device{.Auth = false, .Online = true, .Name = "n", .Mac = "m"}));
}

}  // namespace
}  // namespace authsync
