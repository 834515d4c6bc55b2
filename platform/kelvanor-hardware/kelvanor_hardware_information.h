/* C interface of the robot platform's hardware-information library,
 * libkelvanor-hardware.so.3.
 *
 * A handle made by KelvanorHardwareInformation_create is passed first to every
 * other function and released once with KelvanorHardwareInformation_destroy,
 * after the last other call on it. Texts returned by the library stay owned by
 * the library: copy them at once and never release them. Text arguments are
 * read during the call only. One handle is used from one thread at a time. */
#ifndef KELVANOR_HARDWARE_INFORMATION_H
#define KELVANOR_HARDWARE_INFORMATION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KelvanorHardwareInformation KelvanorHardwareInformation;

KelvanorHardwareInformation* KelvanorHardwareInformation_create(void);
void KelvanorHardwareInformation_destroy(KelvanorHardwareInformation* info);

const char* KelvanorHardwareInformation_get_hardware_info(KelvanorHardwareInformation* info, const char* key);
const char* KelvanorHardwareInformation_get_uuid(KelvanorHardwareInformation* info);
/* The hardware UUID: exactly 32 hexadecimal digits, the 16 bytes in order. */
const char* KelvanorHardwareInformation_get_hw_uuid(KelvanorHardwareInformation* info);
const char* KelvanorHardwareInformation_get_robot_sn(KelvanorHardwareInformation* info);
const char* KelvanorHardwareInformation_get_cpu_serial_number(KelvanorHardwareInformation* info);
const char* KelvanorHardwareInformation_get_machine_id(KelvanorHardwareInformation* info);
int32_t KelvanorHardwareInformation_get_robot_version_code(KelvanorHardwareInformation* info);
const char* KelvanorHardwareInformation_get_robot_version(KelvanorHardwareInformation* info);
int32_t KelvanorHardwareInformation_get_board_type_code(KelvanorHardwareInformation* info);
const char* KelvanorHardwareInformation_get_board_type(KelvanorHardwareInformation* info);
int32_t KelvanorHardwareInformation_get_robot_status_code(KelvanorHardwareInformation* info);
const char* KelvanorHardwareInformation_get_robot_status(KelvanorHardwareInformation* info);

bool KelvanorHardwareInformation_writeUuid(KelvanorHardwareInformation* info, const char* uuid);
bool KelvanorHardwareInformation_writeSerial(KelvanorHardwareInformation* info, const char* serial);
bool KelvanorHardwareInformation_writeRobotStatus(KelvanorHardwareInformation* info, uint16_t status);

#ifdef __cplusplus
}
#endif

#endif /* KELVANOR_HARDWARE_INFORMATION_H */
