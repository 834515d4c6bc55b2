/*
 * Keeps one process-wide atomic per `counted::kind`, indexed by the enum value. A `counted` adds
 * one when built and subtracts one when destroyed. The four loads in `LiveTransportCounts` are
 * separate reads, not one snapshot.
 */
#include "reverse-tunnel/introspection.h"

namespace tunnel {
namespace {

std::atomic<int64_t> gCounts[4];

}  // namespace

TransportCounts LiveTransportCounts() {
  return {gCounts[internal::counted::session].load(), gCounts[internal::counted::call].load(),
          gCounts[internal::counted::callTask].load(), gCounts[internal::counted::outboxWorker].load()};
}

namespace internal {

counted::counted(kind k) : count_(gCounts[k]) { count_.fetch_add(1); }

counted::~counted() { count_.fetch_sub(1); }

}  // namespace internal
}  // namespace tunnel
