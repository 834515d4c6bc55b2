// Stand-in for the robot platform's hardware-information library, so that the
// service builds, links and runs on a machine that is not a robot. On a robot
// the platform's own libkelvanor-hardware.so.3 takes its place unchanged.
//
// Only the hardware UUID carries a value: the environment variable
// KELVANOR_HW_UUID, passed on exactly as it is set (even empty), or else the
// first line of /etc/machine-id without its line end (the 32 hexadecimal
// digits on a normal system; whatever the line holds otherwise, and empty when
// the file cannot be read). It is read once, when the handle is made. Every
// other text is empty, every code 0 and every write reports false. A null
// handle gets the same empty answers.

#include <cstdlib>
#include <fstream>
#include <string>

#pragma GCC visibility push(default)
#include "platform/kelvanor-hardware/kelvanor_hardware_information.h"
#pragma GCC visibility pop

struct KelvanorHardwareInformation {
  std::string hwUuid;
};

namespace {

constexpr char kEmpty[] = "";

std::string readHwUuid() {
  if (const char* fromEnv = std::getenv("KELVANOR_HW_UUID")) return fromEnv;
  std::ifstream file("/etc/machine-id");
  std::string line;
  std::getline(file, line);  // leaves `line` empty when nothing can be read
  return line;
}

}  // namespace

extern "C" {

KelvanorHardwareInformation* KelvanorHardwareInformation_create(void) {
  try {
    return new KelvanorHardwareInformation{readHwUuid()};
  } catch (...) {  // no exception may leave a C function
    return nullptr;
  }
}

void KelvanorHardwareInformation_destroy(KelvanorHardwareInformation* info) { delete info; }

const char* KelvanorHardwareInformation_get_hw_uuid(KelvanorHardwareInformation* info) {
  return info ? info->hwUuid.c_str() : kEmpty;
}

const char* KelvanorHardwareInformation_get_hardware_info(KelvanorHardwareInformation*, const char*) { return kEmpty; }
const char* KelvanorHardwareInformation_get_uuid(KelvanorHardwareInformation*) { return kEmpty; }
const char* KelvanorHardwareInformation_get_robot_sn(KelvanorHardwareInformation*) { return kEmpty; }
const char* KelvanorHardwareInformation_get_cpu_serial_number(KelvanorHardwareInformation*) { return kEmpty; }
const char* KelvanorHardwareInformation_get_machine_id(KelvanorHardwareInformation*) { return kEmpty; }
int32_t KelvanorHardwareInformation_get_robot_version_code(KelvanorHardwareInformation*) { return 0; }
const char* KelvanorHardwareInformation_get_robot_version(KelvanorHardwareInformation*) { return kEmpty; }
int32_t KelvanorHardwareInformation_get_board_type_code(KelvanorHardwareInformation*) { return 0; }
const char* KelvanorHardwareInformation_get_board_type(KelvanorHardwareInformation*) { return kEmpty; }
int32_t KelvanorHardwareInformation_get_robot_status_code(KelvanorHardwareInformation*) { return 0; }
const char* KelvanorHardwareInformation_get_robot_status(KelvanorHardwareInformation*) { return kEmpty; }

bool KelvanorHardwareInformation_writeUuid(KelvanorHardwareInformation*, const char*) { return false; }
bool KelvanorHardwareInformation_writeSerial(KelvanorHardwareInformation*, const char*) { return false; }
bool KelvanorHardwareInformation_writeRobotStatus(KelvanorHardwareInformation*, uint16_t) { return false; }

}  // extern "C"
