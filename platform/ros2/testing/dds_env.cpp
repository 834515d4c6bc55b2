#include "platform/ros2/testing/dds_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/ros2/rcl.h"

namespace ros2::ddstest {

std::string LoopbackConfig() {
  return "<CycloneDDS><Domain Id=\"any\">"
         "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
         "</Domain></CycloneDDS>";
}

void UseLoopback(bool keepExisting) { setenv("CYCLONEDDS_URI", LoopbackConfig().c_str(), keepExisting ? 0 : 1); }

int ExclusiveDomain() {
  static std::once_flag once;
  static int domain = -1;
  std::call_once(once, [] {
    UseLoopback();
    // Domain 0 is the default of every ROS 2 tool: leave it alone.
    for (int id = 1; id <= kMaxDomainId; id++) {
      std::string path = "/tmp/vendrel-dds-domain-" + std::to_string(id) + ".lock";
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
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

}  // namespace ros2::ddstest
