// The hooks' queries on a real MariaDB: every member's SQL runs against a
// table of its shape, and the filters select the right rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "collection-toolkit/record-filters/record_filters.h"
#include "collection-toolkit/record-filters/tests/members.h"
#include "platform/sql/mariadb.h"
#include "platform/sql/testing/mariadb_server.h"

namespace recordfilters {
namespace {

using namespace manage_task_map;
using namespace std::chrono;
using sql::Bytes;
using Names = std::vector<std::string>;

// Makes a 16-byte id: 15 zero bytes, then n as the last byte. This fills binary(16) exactly, so
// stored and bound bytes compare equal. n above 255 wraps through the char cast.
std::string idBytes(int n) { return std::string(15, '\0') + static_cast<char>(n); }
void setId(utils::UUID* u, int n) { u->set_uuid(idBytes(n)); }
void addIds(utils::UUIDs* ids, std::initializer_list<int> ns) {
  for (int n : ns) setId(ids->add_uuids(), n);
}
// Nanos stay 0, so the timestamp is exactly the seconds that at() inserts.
void setTime(google::protobuf::Timestamp* t, int64_t secs) { t->set_seconds(secs); }
sql::DateTime at(int64_t secs) { return sql::DateTime(seconds(secs)); }

const auto kCtx = common::Background();

class RecordFiltersDbTest : public ::testing::Test {
 protected:
  // The server is shared across tests, but every table is dropped and recreated here, so rows from
  // one test never reach another.
  void SetUp() override {
    auto server = sql::testing::SharedServer();
    ASSERT_TRUE(server.ok()) << server.error().text();
    auto db = (*server)->Connect("records");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    for (const testing::Member& m : testing::AllMembers()) {
      // Exec returns an error object that is false on success, so ASSERT_FALSE means the statement
      // succeeded.
      ASSERT_FALSE(db_->Exec(std::string("DROP TABLE IF EXISTS ") + m.table));
      // `name` is created as the first column because run() reads r[0] from `SELECT *`.
      ASSERT_FALSE(db_->Exec(std::string("CREATE TABLE ") + m.table + " (name varchar(64), " + m.columns + ")"));
    }
  }

  void insert(const std::string& sql, std::vector<sql::Value> vars) {
    common::Error err = db_->Exec(sql, vars);
    ASSERT_FALSE(err) << err.text();
  }

  // The names of the rows that the hook's query selects, in the order the
  // database returns them.
  Names run(const common::Result<sql::Query>& q) {
    // EXPECT is used rather than ASSERT because gtest's ASSERT only works in functions returning
    // void. The sentinel names turn a failure into a readable mismatch.
    EXPECT_TRUE(q.ok()) << q.error().text();
    if (!q.ok()) return {"<hook failed>"};
    auto rows = db_->Find(*q);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (!rows.ok()) return {"<query failed>"};
    Names out;
    // A NULL name shows as "<null>" rather than ending the test.
    for (const auto& r : rows->rows) out.push_back(r[0].value_or("<null>"));
    return out;
  }
  // Without ORDER BY the database may return rows in any order, so such results are compared
  // sorted.
  Names sorted(Names n) {
    std::sort(n.begin(), n.end());
    return n;
  }

  std::unique_ptr<sql::Connection> db_;
};

TEST_F(RecordFiltersDbTest, EveryMembersQueryRunsOnItsTable) {
  for (const testing::Member& m : testing::AllMembers()) {
    SCOPED_TRACE(m.name);
    // Only `name` is set, so every other column of the row is NULL.
    insert(std::string("INSERT INTO ") + m.table + " (name) VALUES (?)", {"row"});
    const sql::Query all(m.table);
    EXPECT_EQ(run(m.call(all, false)), Names{"row"});
    auto empty = m.call(all, true);
    // Failing members are still called, but their error result is not run.
    if (!m.emptyFilterError.empty()) continue;
    // A row with every column NULL is not deleted, has type 0, and is
    // listed by every empty filter except the schedule type's equality.
    EXPECT_EQ(run(empty), m.name == std::string("TaskSchedule") ? Names{} : Names{"row"});
  }
}

TEST_F(RecordFiltersDbTest, TaskReportSelectsByCustomerTimeAndDevices) {
  const char* ins = "INSERT INTO task_reports (name, customer_id, start_time, device_id) VALUES (?, ?, ?, ?)";
  // The request asks for customer 9, times 100 to 200 exclusive, and devices 1 and 2. "at start"
  // (100) and "at finish" (200) fall on the open bounds, the customer 8 row and the device 3 row
  // fall outside, and "in" and "in too" (199) remain.
  insert(ins, {"in", Bytes{idBytes(9)}, at(150), Bytes{idBytes(1)}});
  insert(ins, {"other device", Bytes{idBytes(9)}, at(150), Bytes{idBytes(3)}});
  insert(ins, {"at start", Bytes{idBytes(9)}, at(100), Bytes{idBytes(2)}});
  insert(ins, {"at finish", Bytes{idBytes(9)}, at(200), Bytes{idBytes(2)}});
  insert(ins, {"other customer", Bytes{idBytes(8)}, at(150), Bytes{idBytes(2)}});
  insert(ins, {"in too", Bytes{idBytes(9)}, at(199), Bytes{idBytes(2)}});

  ListTaskReportReq req;
  auto* f = req.mutable_filter();
  setId(f->mutable_customer_id(), 9);
  setTime(f->mutable_start_time(), 100);
  setTime(f->mutable_finish_time(), 200);
  addIds(f->mutable_device_ids(), {1, 2});
  EXPECT_EQ(sorted(run(BeforeListTaskReport(req, kCtx, sql::Query("task_reports")))), (Names{"in", "in too"}));

  // A start after the finish matches nothing; an empty device list adds
  // nothing.
  setTime(f->mutable_start_time(), 300);
  // Start 300 and finish 200 leave no time that is both after the start and before the finish.
  EXPECT_EQ(run(BeforeListTaskReport(req, kCtx, sql::Query("task_reports"))), Names{});
  // With one bound gone, no time condition remains, and the empty device list adds nothing. Only
  // the customer condition is left, and all 5 customer-9 rows match.
  f->clear_start_time();
  f->mutable_device_ids()->clear_uuids();
  EXPECT_EQ(run(BeforeListTaskReport(req, kCtx, sql::Query("task_reports"))).size(), 5u);
}

TEST_F(RecordFiltersDbTest, IdListsAndEmptyIds) {
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "r" + std::to_string(i);
    insert("INSERT INTO sub_tasks (name, id) VALUES (?, ?)", {name, Bytes{idBytes(i)}});
    insert("INSERT INTO device_board_associations (name, id) VALUES (?, ?)", {name, Bytes{idBytes(i)}});
  }
  // Record 4 is marked deleted, so the deleted_at condition excludes it even when its id is asked
  // for.
  insert("INSERT INTO device_board_associations (name, id, deleted_at) VALUES (?, ?, ?)",
         {"deleted", Bytes{idBytes(4)}, at(1)});

  ListSubTaskReq sub;
  addIds(sub.mutable_filter()->mutable_ids(), {1, 3});
  EXPECT_EQ(sorted(run(BeforeListSubTask(sub, kCtx, sql::Query("sub_tasks")))), (Names{"r1", "r3"}));
  sub.mutable_filter()->mutable_ids()->clear_uuids();
  // The empty list binds NULL in `id in (?)`, and no comparison with NULL is true.
  EXPECT_EQ(run(BeforeListSubTask(sub, kCtx, sql::Query("sub_tasks"))), Names{});

  ListDeviceBoardAssociationReq dba;
  addIds(dba.mutable_filter()->mutable_ids(), {2, 4});
  EXPECT_EQ(run(BeforeListDeviceBoardAssociation(dba, kCtx, sql::Query("device_board_associations"))),
            Names{"r2"});
  dba.mutable_filter()->mutable_ids()->clear_uuids();
  // The literal `IN (NULL)` form also matches no row.
  EXPECT_EQ(run(BeforeListDeviceBoardAssociation(dba, kCtx, sql::Query("device_board_associations"))), Names{});

  // A present id without bytes matches no record.
  ListSubTaskReq noBytes;
  noBytes.mutable_filter()->mutable_zoneid();
  // The empty bytes equal no stored zone id, and every zone_id here is NULL anyway.
  EXPECT_EQ(run(BeforeListSubTask(noBytes, kCtx, sql::Query("sub_tasks"))), Names{});
}

TEST_F(RecordFiltersDbTest, SearchPatternKeepsWildcardsAndValuesStayValues) {
  const char* ins =
      "INSERT INTO operate_config_files (name, file_name, description, real_config_name) VALUES (?, ?, ?, ?)";
  insert(ins, {"by file", "nav_a.yaml", "", ""});
  insert(ins, {"by description", "x", "navXa settings", ""});
  insert(ins, {"by real name", "x", "", "my_nav-a"});
  insert(ins, {"none", "x", "nav", "y"});
  insert(ins, {"quote", "it's'; DROP TABLE operate_config_files; --", "", ""});

  ListConfigReq req;
  // The pattern becomes "%nav_a%". "nav_a.yaml" matches literally, "navXa settings" and "my_nav-a"
  // match through `_`, and "nav" is too short to match.
  req.mutable_filter()->set_fuzzysearch("nav_a");  // _ matches any one character
  EXPECT_EQ(sorted(run(BeforeListConfig(req, kCtx, sql::Query("operate_config_files")))),
            (Names{"by description", "by file", "by real name"}));
  req.mutable_filter()->set_fuzzysearch("nav%a");
  // `%` matches any run of characters, so the same three rows match.
  EXPECT_EQ(run(BeforeListConfig(req, kCtx, sql::Query("operate_config_files"))).size(), 3u);

  // Each hostile string is bound as a value, never spliced into the SQL. It is searched for as
  // text that no row contains, or compared as customer bytes against NULL columns.
  for (const char* hostile : {"' OR '1'='1", "x'; DROP TABLE operate_config_files; --", "\\' OR 1=1 -- "}) {
    req.mutable_filter()->set_fuzzysearch(hostile);
    EXPECT_EQ(run(BeforeListConfig(req, kCtx, sql::Query("operate_config_files"))), Names{}) << hostile;
    ListConfigReq byId;
    byId.mutable_filter()->mutable_customerid()->set_uuid(hostile);
    EXPECT_EQ(run(BeforeListConfig(byId, kCtx, sql::Query("operate_config_files"))), Names{}) << hostile;
  }
  req.mutable_filter()->set_fuzzysearch("DROP TABLE");
  // The stored text, including "DROP TABLE", is found as ordinary data in the "quote" row.
  EXPECT_EQ(run(BeforeListConfig(req, kCtx, sql::Query("operate_config_files"))), Names{"quote"});
  // All 5 rows are still present, so none of the bound strings ran as a statement.
  EXPECT_EQ(run(sql::Query("operate_config_files")).size(), 5u);
}

TEST_F(RecordFiltersDbTest, LiveTokensAvailableListsThoseExpiredBeforeTheCall) {
  const auto now = floor<seconds>(system_clock::now());
  const char* ins = "INSERT INTO live_tokens (name, id, device_id, expired_at) VALUES (?, ?, ?, ?)";
  // The one-hour margins keep each row on the same side of the hook's clock reading even if the
  // test runs slowly.
  insert(ins, {"expired", Bytes{idBytes(1)}, Bytes{idBytes(7)}, now - hours(1)});
  insert(ins, {"expired other device", Bytes{idBytes(2)}, Bytes{idBytes(8)}, now - hours(1)});
  insert(ins, {"live", Bytes{idBytes(3)}, Bytes{idBytes(7)}, now + hours(1)});

  ListLiveTokenReq req;
  req.mutable_filter()->set_available(true);
  setId(req.mutable_filter()->mutable_device_id(), 7);
  // Device 7 excludes the other device, and expired_at < now excludes "live".
  EXPECT_EQ(run(BeforeListLiveToken(req, kCtx, sql::Query("live_tokens"))), Names{"expired"});
  req.mutable_filter()->set_available(false);
  // With `available` false the expiry condition is dropped, so both device-7 rows return.
  EXPECT_EQ(sorted(run(BeforeListLiveToken(req, kCtx, sql::Query("live_tokens")))), (Names{"expired", "live"}));
}

TEST_F(RecordFiltersDbTest, DirtyDetectDataIncludesBoundsAndOrdersNewestFirst) {
  const char* ins = "INSERT INTO dirty_detect_data (name, id, type, created_at) VALUES (?, ?, ?, ?)";
  insert(ins, {"first", Bytes{idBytes(1)}, dirty, at(100)});
  insert(ins, {"middle", Bytes{idBytes(2)}, stubborn, at(150)});
  // Rows at exactly 100 and 200 are inside the inclusive range, while 201 falls outside. "clean
  // one" is excluded by type.
  insert(ins, {"last", Bytes{idBytes(3)}, dirty, at(200)});
  insert(ins, {"clean one", Bytes{idBytes(4)}, clean, at(150)});
  insert(ins, {"outside", Bytes{idBytes(5)}, dirty, at(201)});

  ListDirtyDetectDataReq req;
  req.mutable_filter()->add_type(dirty);
  req.mutable_filter()->add_type(stubborn);
  setTime(req.mutable_filter()->mutable_start_time(), 100);
  setTime(req.mutable_filter()->mutable_finish_time(), 200);
  // Compared unsorted, because the hook orders by created_at descending: 200, 150, 100.
  EXPECT_EQ(run(BeforeListDirtyDetectData(req, kCtx, sql::Query("dirty_detect_data"))),
            (Names{"last", "middle", "first"}));
}

TEST_F(RecordFiltersDbTest, DeletedFlagsAndScheduleTypes) {
  insert("INSERT INTO zone_infos (name, id, deleted_at) VALUES (?, ?, ?)", {"deleted 1", Bytes{idBytes(1)}, at(5)});
  insert("INSERT INTO zone_infos (name, id, deleted_at) VALUES (?, ?, ?)", {"deleted 2", Bytes{idBytes(2)}, at(5)});
  // nullptr binds SQL NULL, so this row counts as not deleted.
  insert("INSERT INTO zone_infos (name, id, deleted_at) VALUES (?, ?, ?)", {"kept 3", Bytes{idBytes(3)}, nullptr});
  ListZoneInfoReq zones;
  zones.mutable_filter()->set_isdeleted(true);
  addIds(zones.mutable_filter()->mutable_ids(), {1, 3});
  // Ids 1 and 3 narrowed to deleted rows leave only id 1.
  EXPECT_EQ(run(BeforeListZoneInfo(zones, kCtx, sql::Query("zone_infos"))), Names{"deleted 1"});
  zones.mutable_filter()->set_isdeleted(false);
  EXPECT_EQ(run(BeforeListZoneInfo(zones, kCtx, sql::Query("zone_infos"))), Names{"kept 3"});

  insert("INSERT INTO task_schedules (name, schedule_type) VALUES (?, ?)", {"immediate", ScheduleTypeImmediate});
  insert("INSERT INTO task_schedules (name, schedule_type) VALUES (?, ?)", {"normal", ScheduleTypeNormal});
  ListTaskScheduleReq schedules;
  // A present empty filter still adds schedule_type = 0, which selects only the row inserted with
  // ScheduleTypeImmediate.
  schedules.mutable_filter();
  EXPECT_EQ(run(BeforeListTaskSchedule(schedules, kCtx, sql::Query("task_schedules"))), Names{"immediate"});
}

TEST_F(RecordFiltersDbTest, OutOfRangeTimestampFailsWhenRun) {
  ListDailyReportReq req;
  // INT64_MAX seconds cannot be a MariaDB datetime. The hook still succeeds, and the database
  // rejects the query when it runs.
  setTime(req.mutable_filter()->mutable_start_time(), INT64_MAX);
  setTime(req.mutable_filter()->mutable_finish_time(), 0);
  auto q = BeforeListDailyReport(req, kCtx, sql::Query("daily_reports"));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(db_->Find(*q).ok());
}

}  // namespace
}  // namespace recordfilters
