// The runner against a real MariaDB started for this test process.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/sql/mariadb.h"
#include "platform/sql/testing/mariadb_server.h"

namespace sql {
namespace {

using namespace std::chrono;

class MariaDbTest : public ::testing::Test {
 protected:
  // Each test gets a freshly created items table holding exactly three rows, item1 to item3, with
  // kind i and at one second apart.
  void SetUp() override {
    auto server = sql::testing::SharedServer();
    ASSERT_TRUE(server.ok()) << server.error().text();
    auto db = (*server)->Connect("sqltest");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    ASSERT_FALSE(db_->Exec("DROP TABLE IF EXISTS items"));
    ASSERT_FALSE(db_->Exec(
        "CREATE TABLE items (id binary(16) NOT NULL PRIMARY KEY, name varchar(64), at datetime(6), "
        "kind int, deleted_at datetime(6) NULL)"));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_FALSE(db_->Exec("INSERT INTO items (id, name, at, kind) VALUES (?, ?, ?, ?)",
                             {id(i), "item" + std::to_string(i), DateTime(seconds(1700000000 + i)), i}));
    }
  }

  // Sixteen bytes, fifteen zero bytes followed by i, matching the binary(16) id column.
  static Bytes id(int i) { return Bytes{std::string(15, '\0') + static_cast<char>(i)}; }

  std::vector<std::string> names(const Query& q) {
    auto rows = db_->Find(q);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    const int col = rows->Column("name");
    // A NULL name shows as <null>, and sorting removes any dependence on the server's row order.
    for (const auto& r : rows->rows) out.push_back(r[col].value_or("<null>"));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Connection> db_;
};

using Names = std::vector<std::string>;

TEST_F(MariaDbTest, ValuesRoundTripByType) {
  // The length is given explicitly because the literal holds zero bytes, which would otherwise end
  // the string early.
  const std::string raw("\x00\xff'\"\\;\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 16);
  const DateTime at(microseconds(1700000000123456));
  ASSERT_FALSE(db_->Exec("INSERT INTO items (id, name, at, kind, deleted_at) VALUES (?, ?, ?, ?, ?)",
                         {Bytes{raw}, "it's \"quoted\"", at, -7, nullptr}));
  auto rows = db_->Select("SELECT id, name, at, kind, deleted_at FROM items WHERE id = ?", {Bytes{raw}});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), 1u);
  const auto& r = rows->rows[0];
  EXPECT_EQ(r[0], raw);
  EXPECT_EQ(r[1], "it's \"quoted\"");
  // datetime(6) comes back in the server's text form with all six fractional digits, and kind
  // comes back as decimal text.
  EXPECT_EQ(r[2], "2023-11-14 22:13:20.123456");
  EXPECT_EQ(r[3], "-7");
  EXPECT_EQ(r[4], std::nullopt);
}

TEST_F(MariaDbTest, ListsSelectTheirRows) {
  Query items("items");
  EXPECT_EQ(names(items.Where("id IN ?", List{id(1), id(3)})), (Names{"item1", "item3"}));
  EXPECT_EQ(names(items.Where("id in (?)", List{id(1), id(3)})), (Names{"item1", "item3"}));
  // Empty lists in either form bind to NULL and match no rows.
  EXPECT_EQ(names(items.Where("id IN ?", List{})), Names{});
  EXPECT_EQ(names(items.Where("id in (?)", List{})), Names{});
  // at is 1700000000 + i seconds, so the strict bounds exclude item1 and item3. The AND condition
  // is wrapped in parentheses because it is one of several conditions.
  EXPECT_EQ(names(items.Where("kind IN ?", List{2}).Where("at > ? AND at < ?", DateTime(seconds(1700000001)),
                                                          DateTime(seconds(1700000003)))),
            Names{"item2"});
  // Without parentheses this would read kind = 1 OR (kind = 2 AND kind = 2) and would also return
  // item1. Wrapping the OR condition leaves only item2.
  EXPECT_EQ(names(items.Where("kind = ? OR kind = ?", 1, 2).Where("kind = ?", 2)), Names{"item2"});
}

TEST_F(MariaDbTest, ValuesCarryingSqlStayValues) {
  Query items("items");
  for (const char* hostile : {"item1' OR '1'='1", "x'; DROP TABLE items; --", "item1\\' OR 1=1 -- "}) {
    // Each string is sent as a value, so it matches no name or id; the final check shows the table
    // still holds all three rows.
    EXPECT_EQ(names(items.Where("name = ?", hostile)), Names{}) << hostile;
    EXPECT_EQ(names(items.Where("id = ?", Bytes{hostile})), Names{}) << hostile;
  }
  EXPECT_EQ(names(items), (Names{"item1", "item2", "item3"}));
}

TEST_F(MariaDbTest, FailuresAreReported) {
  auto bad = db_->Select("SELEKT nothing");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("sql: prepare:"), std::string::npos) << bad.error().text();
  // Two placeholders with one value fail during rendering, before anything reaches the server.
  EXPECT_FALSE(db_->Find(Query("items").Where("id = ? AND name = ?", id(1))).ok());
  // id(1) already exists from SetUp, so the primary key rejects the insert and Exec returns a set
  // error.
  EXPECT_TRUE(db_->Exec("INSERT INTO items (id) VALUES (?)", {id(1)})) << "duplicate key must fail";
}

}  // namespace
}  // namespace sql
