// The 26 list hooks as data for table-driven tests: each with its table,
// the columns a test table needs, and a way to call it with no filter or an
// empty one.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "collection-toolkit/record-filters/record_filters.h"

namespace recordfilters::testing {

using Hook = std::function<common::Result<sql::Query>(const sql::Query&, bool withEmptyFilter)>;

// One hook described for both test files. The parameterized suites take `name` as the test name,
// so it must be unique and hold only letters, digits and underscores.
struct Member {
  const char* name;
  // The database test drops and recreates this table, and both suites build the hook's query as
  // `sql::Query(table)`.
  const char* table;
  // Columns besides `name varchar(64)`, which every test table has.
  const char* columns;
  // Builds a fresh request on each call, so members can be reused across tests.
  Hook call;
  // What a present but empty filter adds (the whole SELECT), or the error.
  std::string emptyFilterSql;
  // Compared in order with EXPECT_EQ; empty when the empty filter binds nothing.
  std::vector<sql::Value> emptyFilterVars;
  // An empty string means the hook must succeed. When set, emptyFilterSql is left empty and
  // unused, and the database test skips running the query.
  std::string emptyFilterError;
};

// Lets gtest print a parameter by its name in failure messages, instead of dumping the struct's
// bytes.
inline void PrintTo(const Member& m, std::ostream* os) { *os << m.name; }

// Adapts any hook to the common Hook type. The request type is named explicitly at each use, so
// one call shape serves all 26 request messages.
template <class Req>
Hook hook(common::Result<sql::Query> (*fn)(const Req&, const common::ContextPtr&, const sql::Query&)) {
  // Captures only the function pointer, so the Hook holds no reference to the member list.
  return [fn](const sql::Query& q, bool withEmptyFilter) {
    // A default-built request has no filter, which exercises the absent-filter path when
    // withEmptyFilter is false.
    Req req;
    // mutable_filter() marks the submessage present while leaving all its fields unset.
    if (withEmptyFilter) req.mutable_filter();
    // The context is passed because the signature needs it; the hooks ignore it.
    return fn(req, common::Background(), q);
  };
}

// Renders the expected SELECT text with the table in backticks. `rest` must begin with a space,
// e.g. select("segs", " WHERE x") gives "SELECT * FROM `segs` WHERE x".
inline std::string select(const char* table, const std::string& rest = "") {
  return std::string("SELECT * FROM `") + table + "`" + rest;
}

// Builds a new vector on each call. Its order sets the order of parameterized tests and of table
// creation.
inline std::vector<Member> AllMembers() {
  using namespace manage_task_map;
  // Starts with a space so it can follow the backticked table name directly.
  const std::string notDeleted = " WHERE deleted_at IS NULL";
  // Each `columns` string must name every column the hook's empty-filter SQL uses, such as
  // deleted_at, schedule_type or created_at, or the database test's SELECT fails. deleted_at is
  // NULLable, so a row inserted with only a name counts as not deleted.
  return {
      {"DeviceBoardAssociation", "device_board_associations",
       "id binary(16), device_id binary(16), board_id binary(16), deleted_at datetime(6) NULL",
       hook<ListDeviceBoardAssociationReq>(BeforeListDeviceBoardAssociation),
       select("device_board_associations", notDeleted), {}, ""},
      {"BoardInfo", "board_infos", "id binary(16), deleted_at datetime(6) NULL",
       hook<ListBoardInfoReq>(BeforeListBoardInfo), select("board_infos", notDeleted), {}, ""},
      {"Config", "operate_config_files",
       "id binary(16), customer_id binary(16), next_version binary(16), file_name varchar(64), "
       "description varchar(64), real_config_name varchar(64)",
       hook<ListConfigReq>(BeforeListConfig), select("operate_config_files"), {}, ""},
      {"ConfigGroup", "config_groups", "id binary(16), customer_id binary(16), group_name varchar(64)",
       hook<ListConfigGroupReq>(BeforeListConfigGroup), select("config_groups"), {}, ""},
      {"GroupConfigRelation", "group_config_relations",
       "id binary(16), config_id binary(16), group_id binary(16), deleted_at datetime(6) NULL",
       hook<ListGroupConfigRelationReq>(BeforeListGroupConfigRelation), select("group_config_relations", notDeleted),
       {}, ""},
      {"RobotGroupRelation", "robot_group_relations",
       "robot_id binary(16), group_id binary(16), deleted_at datetime(6) NULL",
       hook<ListRobotGroupRelationReq>(BeforeListRobotGroupRelation), select("robot_group_relations", notDeleted), {},
       ""},
      {"DailyReport", "daily_reports", "customer_id binary(16), start_time datetime(6)",
       hook<ListDailyReportReq>(BeforeListDailyReport), select("daily_reports"), {}, ""},
      {"RobotDailyReport", "robot_daily_reports", "daily_report_id binary(16), robot_id binary(16)",
       hook<ListRobotDailyReportReq>(BeforeListRobotDailyReport), select("robot_daily_reports"), {}, ""},
      {"EditLayout", "edit_layouts", "id binary(16)", hook<ListEditLayoutReq>(BeforeListEditLayout), "", {},
       "ids is empty"},
      {"IotDevice", "iot_devices", "id binary(16), next_version binary(16), type int, customer_id binary(16)",
       hook<ListIotDeviceReq>(BeforeListIotDevice), select("iot_devices"), {}, ""},
      {"IotVendor", "iot_vendors", "id binary(16), type int", hook<ListIotVendorReq>(BeforeListIotVendor),
       select("iot_vendors"), {}, ""},
      {"LiveToken", "live_tokens", "id binary(16), device_id binary(16), expired_at datetime(6)",
       hook<ListLiveTokenReq>(BeforeListLiveToken), select("live_tokens"), {}, ""},
      {"Map", "map_data", "customer_id binary(16), next_version binary(16)", hook<ListMapReq>(BeforeListMap),
       select("map_data"), {}, ""},
      {"MapZoneRelation", "map_zone_relations", "map_id binary(16), zone_id binary(16), deleted_at datetime(6) NULL",
       hook<ListMapZoneRelationReq>(BeforeListMapZoneRelation), select("map_zone_relations", notDeleted), {}, ""},
      {"Poi", "point_of_interests", "id binary(16)", hook<ListPoiReq>(BeforeListPoi), "", {}, "ids is empty"},
      {"Seg", "segs", "id binary(16)", hook<ListSegReq>(BeforeListSeg), "", {}, "ids is empty"},
      {"SubTask", "sub_tasks", "id binary(16), zone_id binary(16), next_version binary(16)",
       hook<ListSubTaskReq>(BeforeListSubTask), select("sub_tasks"), {}, ""},
      {"SubTaskRelation", "sub_task_relations",
       "task_id binary(16), sub_task_id binary(16), deleted_at datetime(6) NULL",
       hook<ListSubTaskRelationReq>(BeforeListSubTaskRelation), select("sub_task_relations", notDeleted), {}, ""},
      {"Task", "tasks", "customer_id binary(16), next_version binary(16)", hook<ListTaskReq>(BeforeListTask),
       select("tasks"), {}, ""},
      {"TaskReport", "task_reports",
       "customer_id binary(16), task_schedule_id binary(16), start_time datetime(6), device_id binary(16)",
       hook<ListTaskReportReq>(BeforeListTaskReport), select("task_reports"), {}, ""},
      {"SubTaskReport", "sub_task_reports", "task_report_id binary(16), sub_task_id binary(16)",
       hook<ListSubTaskReportReq>(BeforeListSubTaskReport), select("sub_task_reports"), {}, ""},
      {"SubTaskTrace", "sub_task_traces", "sub_task_report_id binary(16)",
       hook<ListSubTaskTraceReq>(BeforeListSubTaskTrace), select("sub_task_traces"), {}, ""},
      {"TaskSchedule", "task_schedules",
       "task_id binary(16), next_version binary(16), robot_id binary(16), customer_id binary(16), schedule_type int",
       hook<ListTaskScheduleReq>(BeforeListTaskSchedule), select("task_schedules", " WHERE schedule_type = ?"),
       {sql::Value(int64_t{0})}, ""},
      {"DirtyDetectData", "dirty_detect_data",
       "id binary(16), task_id binary(16), type int, robot_id binary(16), created_at datetime(6)",
       hook<ListDirtyDetectDataReq>(BeforeListDirtyDetectData),
       select("dirty_detect_data", " ORDER BY created_at DESC"), {}, ""},
      {"ZoneData", "zone_data",
       "id binary(16), customer_id binary(16), next_version binary(16), zone_native_id binary(16)",
       hook<ListZoneDataReq>(BeforeListZoneData), select("zone_data"), {}, ""},
      {"ZoneInfo", "zone_infos", "id binary(16), deleted_at datetime(6) NULL",
       hook<ListZoneInfoReq>(BeforeListZoneInfo), select("zone_infos", notDeleted), {}, ""},
  };
}

}  // namespace recordfilters::testing
