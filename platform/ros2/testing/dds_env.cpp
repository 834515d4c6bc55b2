#include "platform/ros2/testing/dds_env.h"

#include <dds/ddsi/ddsi_serdata.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/ros2/rcl.h"

namespace ros2::ddstest {

std::string LoopbackConfig() {
  // Participant indices are assigned automatically up to 20. With multicast off, peers are reached
  // by unicast to 127.0.0.1.
  return "<CycloneDDS><Domain Id=\"any\">"
         "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
         "</Domain></CycloneDDS>";
}

// setenv's overwrite flag is 0 when keepExisting is true, so an existing value is left as it is.
void UseLoopback(bool keepExisting) { setenv("CYCLONEDDS_URI", LoopbackConfig().c_str(), keepExisting ? 0 : 1); }

int ExclusiveDomain() {
  static std::once_flag once;
  static int domain = -1;
  // The search runs once per process; every later call returns the same id.
  std::call_once(once, [] {
    UseLoopback();
    // Domain 0 is the default of every ROS 2 tool: leave it alone.
    for (int id = 1; id <= kMaxDomainId; id++) {
      std::string path = "/tmp/vendrel-dds-domain-" + std::to_string(id) + ".lock";
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      // Non-blocking, so an id held by another process is skipped: if 1 and 2 are held, 3 is
      // chosen. The kernel releases the lock when the process exits, even on a crash.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        domain = id;  // the descriptor stays open: the lock lasts as long as we do
        return;
      }
      ::close(fd);
    }
    std::fprintf(stderr, "no free DDS domain id\n");
    std::abort();
  });
  return domain;
}

std::span<const uint8_t> WaitForSampleBytes(dds_entity_t reader) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    struct ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    // This reads rather than takes, so the sample, and with it the bytes, stays in the reader.
    if (dds_readcdr(reader, &sd, 1, &info, DDS_ANY_STATE) == 1) {
      ddsrt_iovec_t ref;
      struct ddsi_serdata* held = ddsi_serdata_to_ser_ref(sd, 0, ddsi_serdata_size(sd), &ref);
      std::span<const uint8_t> bytes(static_cast<const uint8_t*>(ref.iov_base), ref.iov_len);
      ddsi_serdata_to_ser_unref(held, &ref);
      ddsi_serdata_unref(sd);  // the reader still holds the sample
      if (info.valid_data) return bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Returns an empty span when no valid sample arrives within 30 seconds.
  return {};
}

}  // namespace ros2::ddstest
