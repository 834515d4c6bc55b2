/*
 * Tests gormtype::UUID from text, JSON, binary and database values back to its 16 bytes, and its
 * column type and bound value. Every reader is checked on good input and on bad input, and bad
 * input must leave the UUID unchanged. The field tests trace known bytes into version, variant,
 * time, clock sequence and node. The last test runs the column against a real MariaDB server: it
 * creates the table, writes rows, queries and reads them back.
 */
#include "collection-toolkit/gormtype/uuid.h"

#include <gtest/gtest.h>

#include "platform/sql/mariadb.h"
#include "platform/sql/testing/mariadb_server.h"

namespace gormtype {
namespace {

using namespace std::chrono;

// The DNS namespace UUID of RFC 4122: version 1, clock sequence 0xb4.
constexpr const char* kDns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The same sixteen bytes as kDns, taken two hex digits at a time in order.
const std::string kDnsBytes("\x6b\xa7\xb8\x10\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16);

UUID dns() { return *UUID::Parse(kDns); }

TEST(UuidTextTest, ReadsEveryTextForm) {
  // Lower case, upper case, bare digits, braces, the urn prefix, and a mixed-case prefix with
  // mixed-case digits. The prefix is matched without regard to case.
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "URN:UUID:6Ba7b810-9dad-11d1-80b4-00c04fd430C8"}) {
    auto u = UUID::Parse(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error().text();
    EXPECT_EQ(std::string(u->uuid().view()), kDnsBytes) << text;
  }
  EXPECT_EQ(dns().String(), kDns);
  EXPECT_EQ(dns().URN(), std::string("urn:uuid:") + kDns);
}

TEST(UuidTextTest, RefusesMalformedTextAndKeepsTheValue) {
  // The lengths 0 and 35 fail on length alone. 'x' at a hyphen position, 'g', 'Z' and square
  // brackets fail on format. The 45-character case fails on its quoted nine-character prefix.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"6ba7b8109dad11d180b400c04fd430cZ", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    UUID u = dns();
    common::Error err = u.UnmarshalText(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), c.error);
    // A failed UnmarshalText must leave the earlier value in place.
    EXPECT_EQ(u, dns());
  }
}

TEST(UuidColumnTest, DataTypeIsBinary16ForEveryValue) {
  EXPECT_EQ(UUID().GormDataType(), "binary(16)");
  EXPECT_EQ(dns().GormDataType(), "binary(16)");
}

TEST(UuidColumnTest, GormValueBindsAFreshCopyOfTheBytes) {
  for (const UUID& u : {UUID(), dns()}) {
    sql::Expr e = u.GormValue(nullptr, nullptr);
    EXPECT_EQ(e.sql, "?");
    EXPECT_FALSE(e.withoutParentheses);
    ASSERT_EQ(e.vars.size(), 1u);
    ASSERT_TRUE(e.vars[0].is<sql::Bytes>());
    EXPECT_EQ(e.vars[0].as<sql::Bytes>().data, std::string(u.uuid().view()));
    const UUID before = u;
    // Writing through the bound bytes must not reach the UUID, which shows GormValue binds its own
    // copy.
    const_cast<std::string&>(e.vars[0].as<sql::Bytes>().data)[0] = '\x7f';
    EXPECT_EQ(u, before);
  }
  // Converting a UUID to sql::Value yields its GormValue expression; even the default UUID binds a
  // full 16-byte value.
  EXPECT_EQ(sql::Value(UUID()).as<sql::Expr>().vars[0].as<sql::Bytes>().data, std::string(16, '\0'));
}

TEST(UuidColumnTest, QueryBuilderBindsTheRawBytes) {
  auto st = sql::Query("t").Where("id = ?", dns()).RenderWhere();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->sql, "id = ?");
  EXPECT_EQ(st->vars, std::vector<sql::Value>{sql::Bytes{kDnsBytes}});
}

TEST(UuidJsonTest, RoundTripsThroughARecordsColumn) {
  struct Record {
    UUID Id;
    UUID DeviceId;
  } record;
  auto json = dns().MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, std::string("\"") + kDns + "\"");
  // UnmarshalJSON returns an error that is falsy on success. Any text form Parse accepts works
  // inside the JSON string, as the upper-case urn below shows.
  ASSERT_FALSE(record.DeviceId.UnmarshalJSON(*json));
  EXPECT_EQ(record.DeviceId, dns());
  EXPECT_EQ(record.Id, UUID());
  ASSERT_FALSE(record.Id.UnmarshalJSON("\"urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8\""));
  EXPECT_EQ(record.Id, dns());

  auto zero = UUID().MarshalJSON();
  ASSERT_FALSE(record.Id.UnmarshalJSON(*zero));
  EXPECT_EQ(record.Id, UUID());
}

TEST(UuidJsonTest, UnreadableInputFailsAndKeepsTheValue) {
  // In order: an unquoted UUID (not JSON), null and 42 (not strings), a string Parse rejects, an
  // unterminated string, raw bytes, and an array.
  for (std::string bad : {std::string(kDns), std::string("null"), std::string("42"), std::string("\"nope\""),
                          std::string("\"") + kDns, kDnsBytes, std::string("[\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"]")}) {
    UUID u = dns();
    EXPECT_TRUE(u.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(u, dns());
  }
}

TEST(UuidBinaryTest, TakesExactlySixteenBytes) {
  UUID u;
  ASSERT_FALSE(u.UnmarshalBinary(kDnsBytes));
  EXPECT_EQ(u, dns());
  EXPECT_EQ(*u.MarshalBinary(), kDnsBytes);
  // Lengths on either side of 16 fail, and the error text gives the count received.
  for (size_t n : {0, 15, 17}) {
    common::Error err = u.UnmarshalBinary(std::string(n, 'x'));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "invalid UUID (got " + std::to_string(n) + " bytes)");
    EXPECT_EQ(u, dns());
  }
}

TEST(UuidFieldsTest, Rfc4122Fields) {
  const UUID u = dns();
  EXPECT_EQ(u.Version(), 1);
  EXPECT_EQ(u.Variant(), UUID::VariantKind::kRFC4122);
  // Time joins the low 12 bits of bytes 6–7 (0x1d1), bytes 4–5 (0x9dad) and bytes 0–3 (0x6ba7b810)
  // into 0x1d19dad6ba7b810.
  EXPECT_EQ(u.Time(), 0x1d19dad6ba7b810ULL);
  EXPECT_EQ(u.ClockSequence(), 0xb4);
  EXPECT_EQ(u.NodeID(), (std::array<uint8_t, 6>{0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}));
  // 1998-02-04 22:13:53.151182400 UTC, the time written into this UUID.
  EXPECT_EQ(u.UnixTime(), sys_time<nanoseconds>(nanoseconds(886630433151182400LL)));

  const UUID dce = *UUID::Parse("000003e8-1234-21d1-8102-00c04fd430c8");
  EXPECT_EQ(dce.Version(), 2);
  EXPECT_EQ(dce.Domain(), 2);
  // ID reads the first four bytes, 000003e8, which is 1000.
  EXPECT_EQ(dce.ID(), 1000u);
  // Variant looks at byte 8: c0 has top bits 110, e0 has 111, and the default UUID has a zero top
  // bit.
  EXPECT_EQ(UUID::Parse("00000000-0000-0000-c000-000000000000")->Variant(), UUID::VariantKind::kMicrosoft);
  EXPECT_EQ(UUID::Parse("00000000-0000-0000-e000-000000000000")->Variant(), UUID::VariantKind::kFuture);
  EXPECT_EQ(UUID().Variant(), UUID::VariantKind::kReserved);
}

TEST(UuidDriverTest, ScanReadsDatabaseValues) {
  struct Case {
    const char* name;
    sql::Value src;
    bool changes;
  } cases[] = {
      {"16 raw bytes", sql::Bytes{kDnsBytes}, true},
      {"36-character text", std::string(kDns), true},
      {"text as bytes", sql::Bytes{kDns}, true},
      {"NULL", nullptr, false},
      {"empty text", std::string(), false},
      {"empty bytes", sql::Bytes{}, false},
  };
  for (const Case& c : cases) {
    UUID u;
    ASSERT_FALSE(u.Scan(c.src)) << c.name;
    EXPECT_EQ(u, c.changes ? dns() : UUID()) << c.name;
  }
  UUID u = dns();
  // Nine bytes go to the text parser and fail on length; an integer fails as an unsupported type.
  EXPECT_TRUE(u.Scan(sql::Bytes{"too short"}));
  EXPECT_TRUE(u.Scan(42));
  EXPECT_EQ(u, dns());
  EXPECT_EQ(dns().Value(), sql::Value(std::string(kDns)));
}

// The column on a real database: created with its data type, written with
// its bound value, read back with Scan.
TEST(UuidDatabaseTest, StoresSixteenRawBytes) {
  // Each Exec returns an error that is falsy on success. The zero UUID row shows that its key is
  // stored as the full 16 bytes too.
  auto server = sql::testing::MariaDbServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().text();
  auto db = (*server)->Connect("gormtype");
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto& conn = **db;
  ASSERT_FALSE(conn.Exec("CREATE TABLE live_tokens (id " + UUID().GormDataType() + " NOT NULL PRIMARY KEY, n int)"));
  ASSERT_FALSE(conn.Exec("INSERT INTO live_tokens (id, n) VALUES (?, ?)", {dns(), 1}));
  ASSERT_FALSE(conn.Exec("INSERT INTO live_tokens (id, n) VALUES (?, ?)", {UUID(), 2}));

  auto rows = conn.Find(sql::Query("live_tokens").Where("id = ?", dns()));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), 1u);
  const std::string stored = rows->rows[0][rows->Column("id")].value();
  EXPECT_EQ(stored, kDnsBytes);
  UUID back;
  ASSERT_FALSE(back.Scan(sql::Bytes{stored}));
  EXPECT_EQ(back, dns());

  auto zero = conn.Select("SELECT n, length(id) FROM live_tokens WHERE id = ?", {UUID()});
  ASSERT_TRUE(zero.ok());
  ASSERT_EQ(zero->rows.size(), 1u);
  EXPECT_EQ(zero->rows[0][0], "2");
  EXPECT_EQ(zero->rows[0][1], "16");
  EXPECT_FALSE((*server)->Stop());
}

}  // namespace
}  // namespace gormtype
