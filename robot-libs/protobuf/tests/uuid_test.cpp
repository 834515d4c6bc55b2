/*
 * Checks rpb::ToUUID's error texts for an absent message and for byte strings of any length but
 * 16. For 16 bytes, it checks the hyphenated lowercase text and that FromUUID gives back the same
 * bytes.
 */
#include <gtest/gtest.h>

#include "robot-libs/protobuf/uuid.h"

namespace {

TEST(ToUUID, ConvertsOrRefuses) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: absent message
    const char* wantErr;               // nullptr: success
  };
  // The explicit length 16 keeps the embedded zero byte, where the C-string constructor would stop
  // at it.
  const std::string good("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77", 16);
  const Case cases[] = {
      {"absent", std::nullopt, "pbUuid is nil"},
      {"empty", std::string(), "invalid UUID (got 0 bytes)"},
      {"15 bytes", good.substr(0, 15), "invalid UUID (got 15 bytes)"},
      {"17 bytes", good + "x", "invalid UUID (got 17 bytes)"},
      {"16 bytes", good, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::UUID msg;
    if (c.bytes) msg.set_uuid(*c.bytes);
    // Absent cases pass a null pointer; the others pass a message whose uuid field holds the
    // case's bytes, which are empty for the "empty" case.
    auto got = rpb::ToUUID(c.bytes ? &msg : nullptr);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantErr);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->String(), "01234567-89ab-cdef-0011-223344556677");
      EXPECT_EQ(rpb::FromUUID(*got).uuid(), good);
    }
  }
}

}  // namespace
