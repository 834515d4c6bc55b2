/*
 * Turns the filter of each list request into WHERE conditions on a SQL query before that query
 * runs. Each Before function returns the query unchanged when the request has no filter. Otherwise
 * it chains conditions through a Conditions builder, one for each filter field that is set, and
 * returns the built query. Ids are bound as raw byte strings, time ranges as clamped date-times,
 * and fuzzy search text as a %text% LIKE pattern. A few listings refuse a filter with no ids,
 * returning an error instead of a query.
 */
#include "collection-toolkit/record-filters/record_filters.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace recordfilters {

namespace {

using manage_task_map::DataType;
using Timestamp = google::protobuf::Timestamp;

// Seconds beyond any date-time are clamped (the database refuses them when
// the query runs) so that the conversion cannot overflow.
sql::DateTime timeOf(const Timestamp& t) {
  using namespace std::chrono;
  // With secs clamped to 10^12, secs * 1'000'000 is at most 10^18, below the int64 maximum of
  // about 9.22 × 10^18.
  constexpr int64_t kLimit = 1'000'000'000'000;
  const int64_t secs = std::clamp<int64_t>(t.seconds(), -kLimit, kLimit);
  // Nanos are cut down to whole microseconds by integer division; seconds 5 and nanos 1'999 give
  // 5'000'001 microseconds.
  return sql::DateTime(microseconds(secs * 1'000'000 + t.nanos() / 1000));
}

// One byte string per element, in list order; the bytes are bound as they
// are, whatever their length.
sql::List idList(const utils::UUIDs& ids) {
  sql::List list;
  list.reserve(ids.uuids_size());
  // Each UUID's bytes become one element, wrapped in sql::Bytes rather than passed as a string.
  for (const utils::UUID& id : ids.uuids()) list.emplace_back(sql::Bytes{id.uuid()});
  return list;
}

// Adds conditions one after another to the query returned by the previous
// addition.
class Conditions {
 public:
  // Holds a copy of the starting query; each method replaces q_ with the result of Where or Order,
  // so conditions end up in call order and the caller's query is left as given.
  explicit Conditions(const sql::Query& q) : q_(q) {}

  // column = the id's bytes, when the id message is present.
  Conditions& uuidEq(const char* column, bool present, const utils::UUID& id) {
    // The column name becomes part of the SQL text while the id's bytes are bound as the
    // parameter; an id message that is present but holds empty bytes still adds the condition.
    if (present) q_ = q_.Where(std::string(column) + " = ?", sql::Bytes{id.uuid()});
    return *this;
  }
  // The list condition whenever the list message is present, also empty.
  Conditions& idsWhenPresent(const char* sql, bool present, const utils::UUIDs& ids) {
    // A present list with no elements still adds the condition, binding an empty list.
    if (present) q_ = q_.Where(sql, idList(ids));
    return *this;
  }
  // The list condition only when the list has an element.
  Conditions& idsWhenNonEmpty(const char* sql, bool present, const utils::UUIDs& ids) {
    // An absent list and an empty one both leave the query unchanged.
    if (present && ids.uuids_size() > 0) q_ = q_.Where(sql, idList(ids));
    return *this;
  }
  Conditions& timeRange(const char* sql, bool hasStart, const Timestamp& start, bool hasFinish,
                        const Timestamp& finish) {
    // Only a range with both ends set adds the condition; one end alone is ignored rather than
    // treated as open-ended. The two placeholders take start, then finish.
    if (hasStart && hasFinish) q_ = q_.Where(sql, timeOf(start), timeOf(finish));
    return *this;
  }
  Conditions& deletedFlag(bool deleted) {
    // Unlike the other methods, this one always adds a condition: true keeps only rows with
    // deleted_at set, false only rows without it.
    q_ = q_.Where(deleted ? "NOT (deleted_at IS NULL)" : "deleted_at IS NULL");
    return *this;
  }
  Conditions& notDeleted() { return deletedFlag(false); }
  // Every placeholder of `sql` takes the same pattern; % and _ in the text
  // stay wildcards.
  Conditions& search(const char* sql, int placeholders, const std::string& text) {
    // Empty text adds nothing, so an unset search field leaves the query unchanged.
    if (text.empty()) return *this;
    // For text "ab" the pattern is "%ab%", bound once per placeholder; three placeholders take it
    // three times.
    const std::string pattern = "%" + text + "%";
    sql::Expr e{sql, {}, false};
    for (int i = 0; i < placeholders; ++i) e.vars.emplace_back(pattern);
    q_ = q_.Where(std::move(e));
    return *this;
  }
  // Forwards any arguments to Where unchanged, for conditions the other methods do not cover.
  template <class... Args>
  Conditions& where(const char* sql, Args&&... args) {
    q_ = q_.Where(sql, std::forward<Args>(args)...);
    return *this;
  }
  // Adds an ordering term rather than a WHERE condition.
  Conditions& order(const char* term) {
    q_ = q_.Order(term);
    return *this;
  }

  // Moves the query out and leaves q_ moved-from, so done must be the last call on a builder.
  sql::Query done() { return std::move(q_); }

 private:
  sql::Query q_;
};

// The error returned by the listings that require ids when the filter has none or an empty list.
common::Error idsEmpty() { return common::Error::New("ids is empty"); }

}  // namespace

common::Result<sql::Query> BeforeListDeviceBoardAssociation(const manage_task_map::ListDeviceBoardAssociationReq& req,
                                                            const common::ContextPtr&, const sql::Query& query) {
  // With no filter, not even the deleted_at condition is added, which every filtered call here
  // does add.
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // Ids, device and board each add a condition only when present; the live-rows check is added
  // whenever a filter exists.
  return Conditions(query)
      .idsWhenPresent("id IN ?", f.has_ids(), f.ids())
      .uuidEq("device_id", f.has_deviceid(), f.deviceid())
      .uuidEq("board_id", f.has_boardid(), f.boardid())
      .notDeleted()
      .done();
}

common::Result<sql::Query> BeforeListBoardInfo(const manage_task_map::ListBoardInfoReq& req, const common::ContextPtr&,
                                               const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query).idsWhenPresent("id IN ?", f.has_ids(), f.ids()).notDeleted().done();
}

common::Result<sql::Query> BeforeListConfig(const manage_task_map::ListConfigReq& req, const common::ContextPtr&,
                                            const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // Fuzzy search adds one condition whose three placeholders all take the same %text% pattern;
  // this listing adds no deleted_at condition.
  return Conditions(query)
      .idsWhenPresent("id IN ?", f.has_ids(), f.ids())
      .uuidEq("customer_id", f.has_customerid(), f.customerid())
      .uuidEq("next_version", f.has_nextversion(), f.nextversion())
      .search("file_name LIKE ? OR description LIKE ? OR real_config_name LIKE ?", 3, f.fuzzysearch())
      .done();
}

common::Result<sql::Query> BeforeListConfigGroup(const manage_task_map::ListConfigGroupReq& req,
                                                 const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .idsWhenPresent("id IN ?", f.has_ids(), f.ids())
      .uuidEq("customer_id", f.has_customerid(), f.customerid())
      .search("group_name LIKE ?", 1, f.fuzzysearch())
      .done();
}

common::Result<sql::Query> BeforeListGroupConfigRelation(const manage_task_map::ListGroupConfigRelationReq& req,
                                                         const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .idsWhenPresent("id IN ?", f.has_ids(), f.ids())
      .uuidEq("config_id", f.has_configid(), f.configid())
      .uuidEq("group_id", f.has_groupid(), f.groupid())
      .notDeleted()
      .done();
}

common::Result<sql::Query> BeforeListRobotGroupRelation(const manage_task_map::ListRobotGroupRelationReq& req,
                                                        const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // This listing has no ids condition; robot and group each apply only when present.
  return Conditions(query)
      .uuidEq("robot_id", f.has_robotid(), f.robotid())
      .uuidEq("group_id", f.has_groupid(), f.groupid())
      .notDeleted()
      .done();
}

common::Result<sql::Query> BeforeListDailyReport(const manage_task_map::ListDailyReportReq& req,
                                                 const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // Both start_time bounds are exclusive; a filter with only one of start and finish adds no time
  // condition.
  return Conditions(query)
      .uuidEq("customer_id", f.has_customer_id(), f.customer_id())
      .timeRange("start_time > ? AND start_time < ?", f.has_start_time(), f.start_time(), f.has_finish_time(),
                 f.finish_time())
      .done();
}

common::Result<sql::Query> BeforeListRobotDailyReport(const manage_task_map::ListRobotDailyReportReq& req,
                                                      const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .uuidEq("daily_report_id", f.has_daily_report_id(), f.daily_report_id())
      .uuidEq("robot_id", f.has_robot_id(), f.robot_id())
      .done();
}

common::Result<sql::Query> BeforeListEditLayout(const manage_task_map::ListEditLayoutReq& req,
                                                const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // A filter without ids, or with an empty list, is refused rather than listing everything; after
  // this check the list is known to be non-empty, so present is passed as true.
  if (!f.has_ids() || f.ids().uuids_size() == 0) return idsEmpty();
  return Conditions(query).idsWhenPresent("id IN ?", true, f.ids()).done();
}

common::Result<sql::Query> BeforeListIotDevice(const manage_task_map::ListIotDeviceReq& req, const common::ContextPtr&,
                                               const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  Conditions c(query);
  // An empty ids list adds nothing here, unlike the listings that use idsWhenPresent.
  c.idsWhenNonEmpty("id IN ?", f.has_ids(), f.ids()).uuidEq("next_version", f.has_nextversion(), f.nextversion());
  // A type of 0 is taken as unset and adds nothing; any other value is bound as it is.
  if (f.type() != 0) c.where("type = ?", f.type());
  // customer_id is added after type; conditions keep the order of the calls.
  return c.uuidEq("customer_id", f.has_customerid(), f.customerid()).done();
}

common::Result<sql::Query> BeforeListIotVendor(const manage_task_map::ListIotVendorReq& req, const common::ContextPtr&,
                                               const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  Conditions c(query);
  c.idsWhenNonEmpty("id IN ?", f.has_ids(), f.ids());
  if (f.type() != 0) c.where("type = ?", f.type());
  return c.done();
}

common::Result<sql::Query> BeforeListLiveToken(const manage_task_map::ListLiveTokenReq& req, const common::ContextPtr&,
                                               const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  Conditions c(query);
  c.idsWhenNonEmpty("id IN ?", f.has_ids(), f.ids()).uuidEq("device_id", f.has_device_id(), f.device_id());
  // When available is set, rows whose expired_at is before the current time are selected; the time
  // is read once, when the query is built.
  if (f.available()) c.where("expired_at < ?", std::chrono::system_clock::now());
  return c.done();
}

common::Result<sql::Query> BeforeListMap(const manage_task_map::ListMapReq& req, const common::ContextPtr&,
                                         const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .uuidEq("customer_id", f.has_customerid(), f.customerid())
      .uuidEq("next_version", f.has_nextversion(), f.nextversion())
      .done();
}

common::Result<sql::Query> BeforeListMapZoneRelation(const manage_task_map::ListMapZoneRelationReq& req,
                                                     const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // The flag always adds a condition: isdeleted false keeps live rows, true keeps only deleted
  // ones.
  return Conditions(query)
      .uuidEq("map_id", f.has_mapid(), f.mapid())
      .uuidEq("zone_id", f.has_zoneid(), f.zoneid())
      .deletedFlag(f.isdeleted())
      .done();
}

common::Result<sql::Query> BeforeListPoi(const manage_task_map::ListPoiReq& req, const common::ContextPtr&,
                                         const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // Same rule as the edit-layout listing: no ids or an empty list gives the error.
  if (!f.has_ids() || f.ids().uuids_size() == 0) return idsEmpty();
  return Conditions(query).idsWhenPresent("id IN ?", true, f.ids()).done();
}

common::Result<sql::Query> BeforeListSeg(const manage_task_map::ListSegReq& req, const common::ContextPtr&,
                                         const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  if (!f.has_ids() || f.ids().uuids_size() == 0) return idsEmpty();
  return Conditions(query).idsWhenPresent("id IN ?", true, f.ids()).done();
}

common::Result<sql::Query> BeforeListSubTask(const manage_task_map::ListSubTaskReq& req, const common::ContextPtr&,
                                             const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // The list is written as "in (?)" here, where the other listings use "IN ?"; both bind the same
  // list.
  return Conditions(query)
      .idsWhenPresent("id in (?)", f.has_ids(), f.ids())
      .uuidEq("zone_id", f.has_zoneid(), f.zoneid())
      .uuidEq("next_version", f.has_nextversion(), f.nextversion())
      .done();
}

common::Result<sql::Query> BeforeListSubTaskRelation(const manage_task_map::ListSubTaskRelationReq& req,
                                                     const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .uuidEq("task_id", f.has_task_id(), f.task_id())
      .uuidEq("sub_task_id", f.has_sub_task_id(), f.sub_task_id())
      .deletedFlag(f.isdeleted())
      .done();
}

common::Result<sql::Query> BeforeListTask(const manage_task_map::ListTaskReq& req, const common::ContextPtr&,
                                          const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .uuidEq("customer_id", f.has_customerid(), f.customerid())
      .uuidEq("next_version", f.has_nextversion(), f.nextversion())
      .done();
}

common::Result<sql::Query> BeforeListTaskReport(const manage_task_map::ListTaskReportReq& req,
                                                const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .uuidEq("customer_id", f.has_customer_id(), f.customer_id())
      .uuidEq("task_schedule_id", f.has_task_schedule_id(), f.task_schedule_id())
      .timeRange("start_time > ? AND start_time < ?", f.has_start_time(), f.start_time(), f.has_finish_time(),
                 f.finish_time())
      .uuidEq("device_id", f.has_device_id(), f.device_id())
      .idsWhenNonEmpty("device_id IN ?", f.has_device_ids(), f.device_ids())
      .done();
}

common::Result<sql::Query> BeforeListSubTaskReport(const manage_task_map::ListSubTaskReportReq& req,
                                                   const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query)
      .uuidEq("task_report_id", f.has_task_report_id(), f.task_report_id())
      .uuidEq("sub_task_id", f.has_sub_task_id(), f.sub_task_id())
      .done();
}

common::Result<sql::Query> BeforeListSubTaskTrace(const manage_task_map::ListSubTaskTraceReq& req,
                                                  const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  return Conditions(query).uuidEq("sub_task_report_id", f.has_sub_task_report_id(), f.sub_task_report_id()).done();
}

common::Result<sql::Query> BeforeListTaskSchedule(const manage_task_map::ListTaskScheduleReq& req,
                                                  const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // schedule_type is always compared, even at its default value, unlike type in the IoT listings.
  return Conditions(query)
      .uuidEq("task_id", f.has_taskid(), f.taskid())
      .uuidEq("next_version", f.has_nextversion(), f.nextversion())
      .uuidEq("robot_id", f.has_robotid(), f.robotid())
      .uuidEq("customer_id", f.has_customerid(), f.customerid())
      .where("schedule_type = ?", f.scheduletype())
      .done();
}

common::Result<sql::Query> BeforeListDirtyDetectData(const manage_task_map::ListDirtyDetectDataReq& req,
                                                     const common::ContextPtr&, const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  Conditions c(query);
  // Both id lists add a condition whenever they are present, even when empty.
  c.idsWhenPresent("id IN ?", f.has_ids(), f.ids()).idsWhenPresent("task_id IN ?", f.has_taskid(), f.taskid());
  if (f.type_size() > 0) {
    sql::List types;
    // Each repeated int is cast to DataType and bound as one list element, in order and with
    // duplicates kept.
    for (int t : f.type()) types.emplace_back(static_cast<DataType>(t));
    c.where("type IN ?", std::move(types));
  }
  // This time range includes both ends, unlike the report listings; the newest-first ordering is
  // added only when a filter is present.
  return c.uuidEq("robot_id", f.has_robotid(), f.robotid())
      .timeRange("created_at >= ? AND created_at <= ?", f.has_start_time(), f.start_time(), f.has_finish_time(),
                 f.finish_time())
      .order("created_at DESC")
      .done();
}

common::Result<sql::Query> BeforeListZoneData(const manage_task_map::ListZoneDataReq& req, const common::ContextPtr&,
                                              const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // Ids are added last and only when non-empty; no deleted_at condition is added.
  return Conditions(query)
      .uuidEq("customer_id", f.has_customerid(), f.customerid())
      .uuidEq("next_version", f.has_nextversion(), f.nextversion())
      .uuidEq("zone_native_id", f.has_zonenativeid(), f.zonenativeid())
      .idsWhenNonEmpty("id IN ?", f.has_ids(), f.ids())
      .done();
}

common::Result<sql::Query> BeforeListZoneInfo(const manage_task_map::ListZoneInfoReq& req, const common::ContextPtr&,
                                              const sql::Query& query) {
  if (!req.has_filter()) return query;
  const auto& f = req.filter();
  // The deleted flag comes first and always applies; ids follow only when the list is non-empty.
  return Conditions(query).deletedFlag(f.isdeleted()).idsWhenNonEmpty("id IN ?", f.has_ids(), f.ids()).done();
}

}  // namespace recordfilters
