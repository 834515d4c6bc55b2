/*
 * Tests the TargetInfo JSON writer and reader. They cover code names and numeric fallbacks,
 * omitted empty texts, HTML-safe escaping, case-insensitive code reading and round trips. They
 * also check that decoding errors leave the record untouched. Make builds a record from its three
 * fields.
 */
#include "collection-toolkit/rpc/errdetails/target_info.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

namespace toolkit::rpc {
namespace {

TargetInfo Make(int code, std::string message = "", std::string target = "") {
  TargetInfo info;
  info.set_code(code);
  info.set_message(std::move(message));
  info.set_target(std::move(target));
  return info;
}

TEST(TargetInfoJSON, Marshal) {
  struct Case {
    TargetInfo info;
    std::string json;
  } cases[] = {
      {Make(0), R"({"code":"OK"})"},
      {Make(2), R"({"code":"UNKNOWN"})"},
      {Make(12), R"({"code":"NOT_IMPLEMENTED"})"},
      {Make(13), R"({"code":"INTERNAL"})"},
      {Make(16), R"({"code":"UNAUTHENTICATED"})"},
      {Make(17), R"({"code":"17"})"},
      {Make(-7), R"({"code":"-7"})"},
      {Make(5, "no such robot"), R"({"code":"NOT_FOUND","message":"no such robot"})"},
      {Make(0, "", "robot/7"), R"({"code":"OK","target":"robot/7"})"},
      {Make(3, "a<b> & \"c\"\n", "t"),
       R"({"code":"INVALID_ARGUMENT","message":"a\u003cb\u003e \u0026 \"c\"\n","target":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(&c.info), c.json);
  // A null pointer writes like the default record.
  EXPECT_EQ(MarshalJSON(nullptr), R"({"code":"OK"})");
}

// Digits are not read as numbers and blanks are not trimmed, so "12", "-7" and " OK" all fall to
// 2. Only the empty, null or absent code gives 0.
TEST(TargetInfoJSON, UnmarshalCode) {
  struct Case {
    std::string json;
    int code;
  } cases[] = {
      {R"({"code":"NOT_IMPLEMENTED"})", 12},
      {R"({"code":"not_implemented"})", 12},
      {R"({"code":"UnImplemented"})", 12},
      {"{\"code\":\"un\u0131mplemented\"}", 12},  // dotless i upper-cases to I
      {R"({"code":"Internal"})", 13},
      {R"({"code":"ok"})", 0},
      {R"({"code":"12"})", 2},
      {R"({"code":"-7"})", 2},
      {R"({"code":"NOTFOUND"})", 2},
      {R"({"code":" OK"})", 2},
      {R"({"code":""})", 0},
      {R"({"code":null})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    // Each case starts from code 9 with non-empty texts, so a result of 0 shows the code was reset
    // rather than left as it was.
    TargetInfo info = Make(9, "m", "t");
    ASSERT_FALSE(UnmarshalJSON(info, c.json)) << c.json;
    EXPECT_EQ(info.code(), c.code) << c.json;
  }
}

TEST(TargetInfoJSON, UnmarshalReplacesAllFields) {
  TargetInfo info = Make(5, "old message", "old target");
  // The input has no code, so the code falls from 5 to 0. Unknown members such as "extra" are
  // skipped.
  ASSERT_FALSE(UnmarshalJSON(info, R"({"target":"x\u0026y","Message":"ignored","extra":"z"})"));
  EXPECT_EQ(info.code(), 0);
  EXPECT_EQ(info.message(), "");  // member names match exactly
  EXPECT_EQ(info.target(), "x&y");

  info = Make(5, "m", "t");
  ASSERT_FALSE(UnmarshalJSON(info, "null"));
  // A size of 0 means all three fields are back at their defaults.
  EXPECT_EQ(info.ByteSizeLong(), 0u);
}

TEST(TargetInfoJSON, RoundTrip) {
  // Cases cover code 12's special name, escaped < and >, and control characters in a message.
  for (const TargetInfo& info : {Make(0), Make(12, "not yet"), Make(16, "<who?>", "a/b"), Make(15, "\x01\t")}) {
    // The stale values show that each field is overwritten, including by empty texts.
    TargetInfo back = Make(1, "stale", "stale");
    ASSERT_FALSE(UnmarshalJSON(back, MarshalJSON(&info)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, info)) << back.DebugString();
  }
  // Codes without a name come back as UNKNOWN.
  TargetInfo info = Make(-7), back;
  ASSERT_FALSE(UnmarshalJSON(back, MarshalJSON(&info)));
  EXPECT_EQ(back.code(), 2);
}

TEST(TargetInfoJSON, DecodeErrorsLeaveRecordUnchanged) {
  // These are wrong member types, non-object documents, and empty, truncated or trailing-text
  // input; each must fail before anything is stored.
  for (std::string_view bad : {R"({"code":12})", R"({"message":"m","code":true})", R"({"target":["t"]})",
                               R"("OK")", "[]", "17", "", "{", R"({"code":"OK"} x)"}) {
    TargetInfo info = Make(5, "m", "t");
    EXPECT_TRUE(UnmarshalJSON(info, bad)) << bad;
    EXPECT_EQ(info.code(), 5) << bad;
    EXPECT_EQ(info.message(), "m") << bad;
    EXPECT_EQ(info.target(), "t") << bad;
  }
}

}  // namespace
}  // namespace toolkit::rpc
