// Prints the hardware library's hardware UUID text exactly as it comes, with
// nothing added, for the library's tests.
#include <cstdio>

#include "platform/kelvanor-hardware/kelvanor_hardware_information.h"

int main() {
  KelvanorHardwareInformation* info = KelvanorHardwareInformation_create();
  std::fputs(KelvanorHardwareInformation_get_hw_uuid(info), stdout);
  KelvanorHardwareInformation_destroy(info);
  return 0;
}
