/*
 * Wraps one handle of the platform's hardware-information C library and turns its answers into
 * strings, Uuids and 64-bit integers. Each text answer is copied through copyText before anything
 * else happens. UUID answers then go through hexToUuid, which packs pairs of hex digits into bytes
 * and leaves the 16-byte check to Uuid::FromBytes. String arguments are copied into NUL-terminated
 * temporaries for the length of each call. NewHardwareInfo creates the handle and the destructor
 * destroys it.
 */
#include "hardware_info/hardware_info.h"

#include <charconv>

#include "platform/kelvanor-hardware/kelvanor_hardware_information.h"

namespace hardware_info {

namespace {

// The library keeps its texts: copy before anything else calls into it.
std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

// A null text becomes empty, so it fails as "invalid UUID (got 0 bytes)".
common::Result<common::Uuid> uuidText(const char* text) { return hexToUuid(copyText(text)); }

// 0 to 15, or -1 when `c` is not a hexadecimal digit of either case.
int hexDigit(char c) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(&c, &c + 1, value, 16);
  return ec == std::errc() ? static_cast<int>(value) : -1;
}

}  // namespace

common::Result<common::Uuid> hexToUuid(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // An even index opens a byte with its high nibble and the next odd index ORs in the low one, so
  // "a5" becomes 0xa0 and then 0xa5. Digits are checked before the count, so "0g1" fails at index
  // 1 rather than as an odd count.
  for (size_t i = 0; i < text.size(); ++i) {
    int nibble = hexDigit(text[i]);
    // %q escapes the byte, so a stray control character cannot break the
    // log line that this error ends up in.
    if (nibble < 0) return common::Errorf("invalid hex digit %q at index %d", text[i], i);
    if (i % 2 == 0) {
      bytes.push_back(static_cast<char>(nibble << 4));
    } else {
      bytes.back() = static_cast<char>(bytes.back() | nibble);
    }
  }
  // An odd count leaves a half-filled last byte and is refused here. An even count goes on to
  // FromBytes for the exact 16-byte check.
  if (text.size() % 2 != 0) return common::Errorf("odd number of hex digits (%d)", text.size());
  return common::Uuid::FromBytes(bytes);
}

std::unique_ptr<HardwareInfo> NewHardwareInfo() {
  // Uses new rather than std::make_unique because the constructor is private and only this friend
  // may call it.
  return std::unique_ptr<HardwareInfo>(new HardwareInfo(KelvanorHardwareInformation_create()));
}

HardwareInfo::~HardwareInfo() { KelvanorHardwareInformation_destroy(obj_); }

std::string HardwareInfo::GetHardwareInfo(std::string_view key) const {
  return copyText(KelvanorHardwareInformation_get_hardware_info(obj_, std::string(key).c_str()));
}

common::Result<common::Uuid> HardwareInfo::GetUuid() const {
  return uuidText(KelvanorHardwareInformation_get_uuid(obj_));
}

common::Result<common::Uuid> HardwareInfo::GetHwUuid() const {
  return uuidText(KelvanorHardwareInformation_get_hw_uuid(obj_));
}

common::Result<common::Uuid> HardwareInfo::GetRobotUuid() const {
  return uuidText(KelvanorHardwareInformation_get_robot_sn(obj_));
}

std::string HardwareInfo::GetCpuSerialNumber() const {
  return copyText(KelvanorHardwareInformation_get_cpu_serial_number(obj_));
}

common::Result<common::Uuid> HardwareInfo::GetMachineId() const {
  return uuidText(KelvanorHardwareInformation_get_machine_id(obj_));
}

int64_t HardwareInfo::GetVersionCode() const { return KelvanorHardwareInformation_get_robot_version_code(obj_); }

std::string HardwareInfo::GetVersionStr() const {
  return copyText(KelvanorHardwareInformation_get_robot_version(obj_));
}

int64_t HardwareInfo::GetBoardTypeCode() const { return KelvanorHardwareInformation_get_board_type_code(obj_); }

std::string HardwareInfo::GetBoardTypeStr() const {
  return copyText(KelvanorHardwareInformation_get_board_type(obj_));
}

int64_t HardwareInfo::GetRobotStatusCode() const { return KelvanorHardwareInformation_get_robot_status_code(obj_); }

std::string HardwareInfo::GetRobotStatusStr() const {
  return copyText(KelvanorHardwareInformation_get_robot_status(obj_));
}

bool HardwareInfo::WriteUuid(std::string_view uuid) {
  return KelvanorHardwareInformation_writeUuid(obj_, std::string(uuid).c_str());
}

bool HardwareInfo::WriteSerial(std::string_view serial) {
  return KelvanorHardwareInformation_writeSerial(obj_, std::string(serial).c_str());
}

bool HardwareInfo::WriteStatus(uint16_t status) { return KelvanorHardwareInformation_writeRobotStatus(obj_, status); }

}  // namespace hardware_info
