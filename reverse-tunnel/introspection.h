// Counts of what the tunnel transport has alive in this process: tunnel
// sessions, call records, call tasks and frame-outbox workers. Tests read
// them to prove that nothing is left behind once every tunnel has ended;
// nothing else in the system looks at them.
//
// Thread-safe. A count rises when its object is made (or its task starts)
// and falls when it is destroyed (or its task returns), so all four are 0
// in a process where no tunnel is served and every call has finished.
#pragma once

#include <atomic>
#include <cstdint>

namespace tunnel {

struct TransportCounts {
  int64_t sessions = 0;       // tunnelServer
  int64_t calls = 0;          // tunnelServerStream
  int64_t callTasks = 0;      // call tasks that have not returned
  int64_t outboxWorkers = 0;  // frameOutbox worker threads that have not returned

  bool operator==(const TransportCounts&) const = default;
};

TransportCounts LiveTransportCounts();

namespace internal {

// One unit of a count for as long as it lives.
class counted {
 public:
  enum kind { session, call, callTask, outboxWorker };
  explicit counted(kind k);
  ~counted();
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;

 private:
  std::atomic<int64_t>& count_;
};

}  // namespace internal
}  // namespace tunnel
