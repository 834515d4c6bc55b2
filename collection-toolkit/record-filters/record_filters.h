// List filters of the record-keeping API: one hook per list request that
// turns the request's `filter` into conditions on a database query.
//
// Every hook takes the request (read only), a call context (not used) and
// the caller's query, and returns the query with the filter's conditions
// added, or an error. An absent filter returns the query unchanged. Only
// `BeforeListEditLayout`, `BeforeListPoi` and `BeforeListSeg` fail: with a
// filter whose `ids` is absent or empty they return "ids is empty". Hooks
// keep no state and may run concurrently on different queries; bound values
// are copies, so the request may change or go away once a hook returns.
#pragma once

#include "cloud/operate_board_info.pb.h"
#include "cloud/operate_config_file.pb.h"
#include "cloud/operate_daily_report.pb.h"
#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_iot_device.pb.h"
#include "cloud/operate_iot_vendor.pb.h"
#include "cloud/operate_live_token.pb.h"
#include "cloud/operate_map.pb.h"
#include "cloud/operate_poi.pb.h"
#include "cloud/operate_seg.pb.h"
#include "cloud/operate_sub_task.pb.h"
#include "cloud/operate_task.pb.h"
#include "cloud/operate_task_report.pb.h"
#include "cloud/operate_task_schedule.pb.h"
#include "cloud/operate_water_data.pb.h"
#include "cloud/operate_zone.pb.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/sql/query.h"

namespace recordfilters {

// Adds `deleted_at IS NULL` even for an empty filter. A present but empty `ids` renders the
// literal `id IN (NULL)` with no bound value, so no row matches. For ids {2, 4} where record 4 is
// deleted, only record 2 is returned.
common::Result<sql::Query> BeforeListDeviceBoardAssociation(const manage_task_map::ListDeviceBoardAssociationReq& req,
                                                            const common::ContextPtr& ctx, const sql::Query& query);
// An empty filter adds only `deleted_at IS NULL`; the relation lists below behave the same way.
common::Result<sql::Query> BeforeListBoardInfo(const manage_task_map::ListBoardInfoReq& req,
                                               const common::ContextPtr& ctx, const sql::Query& query);
// Adds `customer_id = ?` first, then the search. The search text is wrapped in `%...%` without
// escaping and bound once for each of file_name, description and real_config_name, joined by OR.
// So `_` and `%` in it stay wildcards: "a_b%" binds "%a_b%%" three times. `servicename` adds
// nothing.
common::Result<sql::Query> BeforeListConfig(const manage_task_map::ListConfigReq& req, const common::ContextPtr& ctx,
                                            const sql::Query& query);
// The search binds `%text%` against group_name only.
common::Result<sql::Query> BeforeListConfigGroup(const manage_task_map::ListConfigGroupReq& req,
                                                 const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListGroupConfigRelation(const manage_task_map::ListGroupConfigRelationReq& req,
                                                         const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListRobotGroupRelation(const manage_task_map::ListRobotGroupRelationReq& req,
                                                        const common::ContextPtr& ctx, const sql::Query& query);
// Start and finish bind the exclusive range `start_time > ? AND start_time < ?`, with no
// parentheses when it is the only condition. Seconds that no database datetime can hold are still
// accepted here, and the query fails only when it runs.
common::Result<sql::Query> BeforeListDailyReport(const manage_task_map::ListDailyReportReq& req,
                                                 const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListRobotDailyReport(const manage_task_map::ListRobotDailyReportReq& req,
                                                      const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListEditLayout(const manage_task_map::ListEditLayoutReq& req,
                                                const common::ContextPtr& ctx, const sql::Query& query);
// IotDeviceType_UNKNOWN and a present but empty `ids` add nothing. IotDeviceTypeLift binds `type =
// ?` with 1.
common::Result<sql::Query> BeforeListIotDevice(const manage_task_map::ListIotDeviceReq& req,
                                               const common::ContextPtr& ctx, const sql::Query& query);
// The ids condition comes before the type condition, whichever field was set first.
common::Result<sql::Query> BeforeListIotVendor(const manage_task_map::ListIotVendorReq& req,
                                               const common::ContextPtr& ctx, const sql::Query& query);
// With `available` true, binds `expired_at < ?` to the clock read during the call, so only tokens
// already past their expiry are listed; false adds nothing. An empty ids list adds nothing; a
// device id narrows to that device.
common::Result<sql::Query> BeforeListLiveToken(const manage_task_map::ListLiveTokenReq& req,
                                               const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListMap(const manage_task_map::ListMapReq& req, const common::ContextPtr& ctx,
                                         const sql::Query& query);
// With `isdeleted` true, `NOT (deleted_at IS NULL)` comes last, after map_id and then zone_id.
common::Result<sql::Query> BeforeListMapZoneRelation(const manage_task_map::ListMapZoneRelationReq& req,
                                                     const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListPoi(const manage_task_map::ListPoiReq& req, const common::ContextPtr& ctx,
                                         const sql::Query& query);
// An absent `ids`, as after clear_ids(), fails just as an empty one does.
common::Result<sql::Query> BeforeListSeg(const manage_task_map::ListSegReq& req, const common::ContextPtr& ctx,
                                         const sql::Query& query);
// Renders lower-case `id in (...)`. An empty list binds one NULL as `id in (?)`, which matches
// nothing. A present zone id without bytes binds empty bytes.
common::Result<sql::Query> BeforeListSubTask(const manage_task_map::ListSubTaskReq& req, const common::ContextPtr& ctx,
                                             const sql::Query& query);
common::Result<sql::Query> BeforeListSubTaskRelation(const manage_task_map::ListSubTaskRelationReq& req,
                                                     const common::ContextPtr& ctx, const sql::Query& query);
// A present customer id without bytes still binds `customer_id = ?` with empty bytes; it is not
// skipped.
common::Result<sql::Query> BeforeListTask(const manage_task_map::ListTaskReq& req, const common::ContextPtr& ctx,
                                          const sql::Query& query);
// Binds customer, start, finish, then devices. The exclusive, parenthesized range is added only
// when both times are present. Nanoseconds are cut to microseconds: 1700000000 s and 123456789 ns
// bind 1700000000123456 µs. INT64_MAX or INT64_MIN seconds still bind. A single device_id binds
// `device_id = ?`, and an empty device_ids list adds nothing.
common::Result<sql::Query> BeforeListTaskReport(const manage_task_map::ListTaskReportReq& req,
                                                const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListSubTaskReport(const manage_task_map::ListSubTaskReportReq& req,
                                                   const common::ContextPtr& ctx, const sql::Query& query);
common::Result<sql::Query> BeforeListSubTaskTrace(const manage_task_map::ListSubTaskTraceReq& req,
                                                  const common::ContextPtr& ctx, const sql::Query& query);
// An empty filter still adds `schedule_type = ?` bound to 0. Conditions go task_id, customer_id,
// schedule_type, in that order.
common::Result<sql::Query> BeforeListTaskSchedule(const manage_task_map::ListTaskScheduleReq& req,
                                                  const common::ContextPtr& ctx, const sql::Query& query);
// An empty filter adds `ORDER BY created_at DESC`, which is kept last. A present but empty
// `taskid` renders `task_id IN (NULL)`. Types bind in the order added, and the time range is
// inclusive (`>=`, `<=`).
common::Result<sql::Query> BeforeListDirtyDetectData(const manage_task_map::ListDirtyDetectDataReq& req,
                                                     const common::ContextPtr& ctx, const sql::Query& query);
// An `ids` element without bytes binds empty bytes at its own place in `IN (...)`.
common::Result<sql::Query> BeforeListZoneData(const manage_task_map::ListZoneDataReq& req,
                                              const common::ContextPtr& ctx, const sql::Query& query);
// An empty filter adds `deleted_at IS NULL`. With `isdeleted` true, `NOT (deleted_at IS NULL)`
// comes first, before the ids.
common::Result<sql::Query> BeforeListZoneInfo(const manage_task_map::ListZoneInfoReq& req,
                                              const common::ContextPtr& ctx, const sql::Query& query);

}  // namespace recordfilters
