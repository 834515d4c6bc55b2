// What each hook adds to a query, checked on the rendered SQL and values.
#include "collection-toolkit/record-filters/record_filters.h"

#include <gtest/gtest.h>

#include <chrono>

#include "collection-toolkit/record-filters/tests/members.h"

namespace recordfilters {
namespace {

using namespace manage_task_map;
using namespace std::chrono;
using sql::Bytes;
using sql::Value;
using Values = std::vector<Value>;

std::string idBytes(int n) { return std::string(15, '\0') + static_cast<char>(n); }
void setId(utils::UUID* u, int n) { u->set_uuid(idBytes(n)); }
void addIds(utils::UUIDs* ids, std::initializer_list<int> ns) {
  for (int n : ns) setId(ids->add_uuids(), n);
}
// Unlike the database test's helper, this one also sets nanos, so truncation to microseconds can
// be checked.
void setTime(google::protobuf::Timestamp* t, int64_t secs, int32_t nanos = 0) {
  t->set_seconds(secs);
  t->set_nanos(nanos);
}
// Takes microseconds rather than seconds: at(5000000) is 5 seconds after the epoch.
sql::DateTime at(int64_t micros) { return sql::DateTime(microseconds(micros)); }

// The rendered SELECT and its values, or the error.
struct Rendered {
  std::string sql;
  Values vars;
};
Rendered render(const common::Result<sql::Query>& q) {
  if (!q.ok()) return {"error: " + q.error().text(), {}};
  auto st = q->RenderSelect();
  if (!st.ok()) return {"render error: " + st.error().text(), {}};
  return {st->sql, st->vars};
}

class EveryMemberTest : public ::testing::TestWithParam<testing::Member> {};

TEST_P(EveryMemberTest, AbsentFilterLeavesTheQueryAsItWas) {
  const testing::Member& m = GetParam();
  // The given query already has a bound condition and an ordering. Equality therefore shows the
  // hook neither dropped nor appended anything.
  const sql::Query given = sql::Query(m.table).Where("name = ?", "kept").Order("name");
  auto got = m.call(given, false);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, given);
}

TEST_P(EveryMemberTest, EmptyFilterAddsOnlyItsFixedConditions) {
  const testing::Member& m = GetParam();
  // A bare query, so the rendered SQL holds only what the empty filter adds.
  auto got = m.call(sql::Query(m.table), true);
  if (!m.emptyFilterError.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), m.emptyFilterError);
    // The error carries text only: no code and no cause.
    EXPECT_FALSE(got.error().code().has_value());
    EXPECT_FALSE(got.error().cause());
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  Rendered r = render(got);
  EXPECT_EQ(r.sql, m.emptyFilterSql);
  EXPECT_EQ(r.vars, m.emptyFilterVars);
}

INSTANTIATE_TEST_SUITE_P(Hooks, EveryMemberTest, ::testing::ValuesIn(testing::AllMembers()),
                         [](const ::testing::TestParamInfo<testing::Member>& info) { return info.param.name; });

TEST(TaskReportTest, CustomerTimesAndDevicesBindFiveValuesInOrder) {
  ListTaskReportReq req;
  auto* f = req.mutable_filter();
  setId(f->mutable_customer_id(), 9);
  setTime(f->mutable_start_time(), 1700000000, 123456789);
  setTime(f->mutable_finish_time(), 1700003600);
  addIds(f->mutable_device_ids(), {1, 2});
  Rendered r = render(BeforeListTaskReport(req, common::Background(), sql::Query("task_reports")));
  EXPECT_EQ(r.sql,
            "SELECT * FROM `task_reports` WHERE customer_id = ? AND (start_time > ? AND start_time < ?) AND "
            "device_id IN (?,?)");
  // Start binds 1700000000 s plus 123456789 ns as 1700000000123456 µs; the 789 ns are cut off.
  // Finish binds 1700003600000000 µs. Values follow condition order: customer, start, finish,
  // device 1, device 2.
  EXPECT_EQ(r.vars, (Values{Bytes{idBytes(9)}, at(1700000000123456), at(1700003600000000), Bytes{idBytes(1)},
                            Bytes{idBytes(2)}}));
}

// `run` captures its request by value, so each case keeps its own copy after the block that built
// it ends.
struct Case {
  const char* name;
  std::function<common::Result<sql::Query>()> run;
  std::string sql;
  Values vars;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Passed to hooks that must fail, since their query is never returned.
const sql::Query kNone;
const auto kCtx = common::Background();

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    ListTaskReportReq req;
    // One bound alone adds no time condition, and the present but empty device list adds nothing,
    // so the query stays bare.
    setTime(req.mutable_filter()->mutable_start_time(), 1700000000);
    req.mutable_filter()->mutable_device_ids();
    out.push_back({"TaskReportOneTimeAndEmptyDevicesAddNothing",
                   [req] { return BeforeListTaskReport(req, kCtx, sql::Query("task_reports")); },
                   "SELECT * FROM `task_reports`", {}});
  }
  {
    ListTaskReportReq req;
    setTime(req.mutable_filter()->mutable_finish_time(), 1700000000);
    // The lone finish time is dropped, and only the device id binds.
    setId(req.mutable_filter()->mutable_device_id(), 3);
    out.push_back({"TaskReportOnlyFinishTime",
                   [req] { return BeforeListTaskReport(req, kCtx, sql::Query("task_reports")); },
                   "SELECT * FROM `task_reports` WHERE device_id = ?", {Bytes{idBytes(3)}}});
  }
  {
    ListDeviceBoardAssociationReq req;
    req.mutable_filter()->mutable_ids();
    // Unlike SubTask's bound NULL, this hook writes NULL into the SQL text and binds no value.
    out.push_back({"DeviceBoardEmptyIdsRendersNull",
                   [req] { return BeforeListDeviceBoardAssociation(req, kCtx, sql::Query("t")); },
                   "SELECT * FROM `t` WHERE id IN (NULL) AND deleted_at IS NULL", {}});
  }
  {
    ListSubTaskReq req;
    addIds(req.mutable_filter()->mutable_ids(), {1, 2});
    out.push_back({"SubTaskTwoIdsInsideItsParentheses",
                   [req] { return BeforeListSubTask(req, kCtx, sql::Query("sub_tasks")); },
                   "SELECT * FROM `sub_tasks` WHERE id in (?,?)", {Bytes{idBytes(1)}, Bytes{idBytes(2)}}});
  }
  {
    ListSubTaskReq req;
    req.mutable_filter()->mutable_ids();
    out.push_back({"SubTaskEmptyIdsBindsNull",
                   [req] { return BeforeListSubTask(req, kCtx, sql::Query("sub_tasks")); },
                   "SELECT * FROM `sub_tasks` WHERE id in (?)", {Value(nullptr)}});
  }
  {
    ListEditLayoutReq req;
    addIds(req.mutable_filter()->mutable_ids(), {5});
    out.push_back({"EditLayoutOneId", [req] { return BeforeListEditLayout(req, kCtx, sql::Query("edit_layouts")); },
                   "SELECT * FROM `edit_layouts` WHERE id IN (?)", {Bytes{idBytes(5)}}});
  }
  // Both the empty and the absent `ids` forms share one expected error.
  for (auto [name, run] : std::vector<std::pair<const char*, std::function<common::Result<sql::Query>()>>>{
           {"PoiEmptyIdsFails",
            [] {
              ListPoiReq req;
              req.mutable_filter()->mutable_ids();
              return BeforeListPoi(req, kCtx, kNone);
            }},
           {"SegAbsentIdsFails",
            [] {
              ListSegReq req;
              // Adding an id and then clearing the field leaves `ids` absent rather than present
              // and empty.
              setId(req.mutable_filter()->mutable_ids()->add_uuids(), 1);
              req.mutable_filter()->clear_ids();
              return BeforeListSeg(req, kCtx, kNone);
            }},
       }) {
    out.push_back({name, run, "error: ids is empty", {}});
  }
  // The enum binds as an int64, e.g. 1 for IotDeviceTypeLift.
  for (auto [name, type, sql, vars] : std::vector<std::tuple<const char*, IotDeviceType, std::string, Values>>{
           {"IotDeviceUnknownTypeAddsNothing", IotDeviceType_UNKNOWN, "SELECT * FROM `iot_devices`", {}},
           {"IotDeviceLiftBindsOne", IotDeviceTypeLift, "SELECT * FROM `iot_devices` WHERE type = ?",
            {Value(int64_t{1})}},
       }) {
    ListIotDeviceReq req;
    req.mutable_filter()->set_type(type);
    req.mutable_filter()->mutable_ids();  // empty: not added
    out.push_back({name, [req] { return BeforeListIotDevice(req, kCtx, sql::Query("iot_devices")); }, sql, vars});
  }
  {
    ListIotVendorReq req;
    // Type is set before ids here, yet the expected SQL puts ids first.
    req.mutable_filter()->set_type(IotDeviceTypeAccess);
    addIds(req.mutable_filter()->mutable_ids(), {4});
    out.push_back({"IotVendorIdsThenType", [req] { return BeforeListIotVendor(req, kCtx, sql::Query("v")); },
                   "SELECT * FROM `v` WHERE id IN (?) AND type = ?", {Bytes{idBytes(4)}, Value(int64_t{3})}});
  }
  {
    ListDirtyDetectDataReq req;
    auto* f = req.mutable_filter();
    f->add_type(dirty);
    f->add_type(stubborn);
    // A present but empty `taskid` renders literal NULL. The two types bind 1 and 3 in the order
    // added, and 10 s and 20 s bind 10000000 and 20000000 µs.
    f->mutable_taskid();
    setTime(f->mutable_start_time(), 10);
    setTime(f->mutable_finish_time(), 20);
    out.push_back({"DirtyDetectDataTypesInOrderThenOrdering",
                   [req] { return BeforeListDirtyDetectData(req, kCtx, sql::Query("d")); },
                   "SELECT * FROM `d` WHERE task_id IN (NULL) AND type IN (?,?) AND "
                   "(created_at >= ? AND created_at <= ?) ORDER BY created_at DESC",
                   {Value(int64_t{1}), Value(int64_t{3}), at(10000000), at(20000000)}});
  }
  {
    ListZoneInfoReq req;
    req.mutable_filter()->set_isdeleted(true);
    addIds(req.mutable_filter()->mutable_ids(), {1, 2});
    out.push_back({"ZoneInfoDeletedFlagFirst", [req] { return BeforeListZoneInfo(req, kCtx, sql::Query("z")); },
                   "SELECT * FROM `z` WHERE NOT (deleted_at IS NULL) AND id IN (?,?)",
                   {Bytes{idBytes(1)}, Bytes{idBytes(2)}}});
  }
  {
    ListMapZoneRelationReq req;
    req.mutable_filter()->set_isdeleted(true);
    // The zone is set before the map, yet map_id binds first and the deleted flag comes last.
    setId(req.mutable_filter()->mutable_zoneid(), 2);
    setId(req.mutable_filter()->mutable_mapid(), 1);
    out.push_back({"MapZoneRelationDeletedFlagLast",
                   [req] { return BeforeListMapZoneRelation(req, kCtx, sql::Query("m")); },
                   "SELECT * FROM `m` WHERE map_id = ? AND zone_id = ? AND NOT (deleted_at IS NULL)",
                   {Bytes{idBytes(1)}, Bytes{idBytes(2)}}});
  }
  {
    ListConfigReq req;
    setId(req.mutable_filter()->mutable_customerid(), 7);
    // The `_` and `%` pass into the pattern unescaped, and the service name changes nothing.
    req.mutable_filter()->set_fuzzysearch("a_b%");
    req.mutable_filter()->set_servicename("ignored");
    out.push_back({"ConfigSearchBindsOnePatternThreeTimes",
                   [req] { return BeforeListConfig(req, kCtx, sql::Query("c")); },
                   "SELECT * FROM `c` WHERE customer_id = ? AND "
                   "(file_name LIKE ? OR description LIKE ? OR real_config_name LIKE ?)",
                   {Bytes{idBytes(7)}, "%a_b%%", "%a_b%%", "%a_b%%"}});
  }
  {
    ListConfigGroupReq req;
    req.mutable_filter()->set_fuzzysearch("x");
    out.push_back({"ConfigGroupSearch", [req] { return BeforeListConfigGroup(req, kCtx, sql::Query("g")); },
                   "SELECT * FROM `g` WHERE group_name LIKE ?", {"%x%"}});
  }
  {
    ListTaskReq req;
    req.mutable_filter()->mutable_customerid();  // present, no bytes
    out.push_back({"PresentUuidWithoutBytesBindsEmpty", [req] { return BeforeListTask(req, kCtx, sql::Query("t")); },
                   "SELECT * FROM `t` WHERE customer_id = ?", {Bytes{}}});
  }
  {
    ListZoneDataReq req;
    auto* ids = req.mutable_filter()->mutable_ids();
    setId(ids->add_uuids(), 1);
    // The second element has no bytes and binds empty bytes in second place.
    ids->add_uuids();  // an element without bytes
    out.push_back({"UuidListElementWithoutBytesBindsEmpty",
                   [req] { return BeforeListZoneData(req, kCtx, sql::Query("z")); },
                   "SELECT * FROM `z` WHERE id IN (?,?)", {Bytes{idBytes(1)}, Bytes{}}});
  }
  {
    ListTaskScheduleReq req;
    // The customer is set before the task, yet task_id binds first. ScheduleTypeNormal binds 1.
    setId(req.mutable_filter()->mutable_customerid(), 4);
    setId(req.mutable_filter()->mutable_taskid(), 1);
    req.mutable_filter()->set_scheduletype(ScheduleTypeNormal);
    out.push_back({"TaskScheduleOrderOfConditions",
                   [req] { return BeforeListTaskSchedule(req, kCtx, sql::Query("s")); },
                   "SELECT * FROM `s` WHERE task_id = ? AND customer_id = ? AND schedule_type = ?",
                   {Bytes{idBytes(1)}, Bytes{idBytes(4)}, Value(int64_t{1})}});
  }
  {
    ListDailyReportReq req;
    setTime(req.mutable_filter()->mutable_start_time(), 5);
    setTime(req.mutable_filter()->mutable_finish_time(), 6);
    out.push_back({"DailyReportAloneTimeRangeUnwrapped",
                   [req] { return BeforeListDailyReport(req, kCtx, sql::Query("d")); },
                   "SELECT * FROM `d` WHERE start_time > ? AND start_time < ?", {at(5000000), at(6000000)}});
  }
  return out;
}

class HookCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(HookCaseTest, Renders) {
  Rendered r = render(GetParam().run());
  EXPECT_EQ(r.sql, GetParam().sql);
  EXPECT_EQ(r.vars, GetParam().vars);
}

INSTANTIATE_TEST_SUITE_P(Hooks, HookCaseTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(LiveTokenTest, AvailableBindsTheTimeOfTheCall) {
  ListLiveTokenReq req;
  req.mutable_filter()->set_available(true);
  // An empty initializer list still creates `ids` as present and empty, and the expected SQL shows
  // it adds nothing.
  addIds(req.mutable_filter()->mutable_ids(), {});
  // The hook's DateTime holds whole microseconds, so `before` is cut to microseconds as well.
  // Otherwise a bound value read just after it could still compare lower. `after` needs no cut,
  // since the bound value is no later than the clock it came from.
  const auto before = time_point_cast<microseconds>(system_clock::now());
  auto q = BeforeListLiveToken(req, kCtx, sql::Query("live_tokens"));
  const auto after = system_clock::now();
  Rendered r = render(q);
  EXPECT_EQ(r.sql, "SELECT * FROM `live_tokens` WHERE expired_at < ?");
  ASSERT_EQ(r.vars.size(), 1u);
  ASSERT_TRUE(r.vars[0].is<sql::DateTime>());
  EXPECT_GE(r.vars[0].as<sql::DateTime>(), before);
  EXPECT_LE(r.vars[0].as<sql::DateTime>(), after);

  req.mutable_filter()->set_available(false);
  EXPECT_EQ(render(BeforeListLiveToken(req, kCtx, sql::Query("live_tokens"))).sql, "SELECT * FROM `live_tokens`");
}

TEST(HookTest, RequestIsNotReferencedAfterTheCall) {
  sql::Query q;
  {
    ListSegReq req;
    addIds(req.mutable_filter()->mutable_ids(), {1, 2});
    // The request is destroyed at the end of this block, so the values checked below must be
    // copies.
    q = *BeforeListSeg(req, kCtx, sql::Query("segs"));
  }
  EXPECT_EQ(render(q).vars, (Values{Bytes{idBytes(1)}, Bytes{idBytes(2)}}));
}

TEST(HookTest, TimestampsBeyondAnyDateTimeDoNotOverflow) {
  ListTaskReportReq req;
  setTime(req.mutable_filter()->mutable_start_time(), INT64_MAX);
  setTime(req.mutable_filter()->mutable_finish_time(), INT64_MIN);
  auto q = BeforeListTaskReport(req, kCtx, sql::Query("task_reports"));
  ASSERT_TRUE(q.ok());
  // Both out-of-range bounds still produce exactly two bound values, and rendering succeeds.
  EXPECT_EQ(render(q).vars.size(), 2u);
}

}  // namespace
}  // namespace recordfilters
