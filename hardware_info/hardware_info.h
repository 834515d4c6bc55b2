// The robot's hardware identity, read through the platform's
// hardware-information library (libkelvanor-hardware.so.3) and turned into
// our value types: text, 16-byte UUID, 64-bit integer and boolean.
//
// A `HardwareInfo` owns one library handle and destroys it exactly once, when
// the object is released. It is neither copied nor moved: `NewHardwareInfo`
// hands it out behind a unique pointer. It has no lock; use one object from
// one task at a time.
//
//   auto hw = hardware_info::NewHardwareInfo();
//   common::Result<common::Uuid> id = hw->GetHwUuid();
//   if (!id) return id.error();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/uuid.h"

struct KelvanorHardwareInformation;

namespace hardware_info {

class HardwareInfo {
 public:
  HardwareInfo(const HardwareInfo&) = delete;
  HardwareInfo& operator=(const HardwareInfo&) = delete;
  ~HardwareInfo();

  // Texts are copied at once; a null text from the library reads as empty.
  // UUIDs are such a text decoded by `hexToUuid`, with its errors.
  // Integers are the library's 32-bit values, sign-extended.
  std::string GetHardwareInfo(std::string_view key) const;
  common::Result<common::Uuid> GetUuid() const;
  common::Result<common::Uuid> GetHwUuid() const;
  common::Result<common::Uuid> GetRobotUuid() const;  // from the robot serial number
  std::string GetCpuSerialNumber() const;
  common::Result<common::Uuid> GetMachineId() const;
  int64_t GetVersionCode() const;
  std::string GetVersionStr() const;
  int64_t GetBoardTypeCode() const;
  std::string GetBoardTypeStr() const;
  int64_t GetRobotStatusCode() const;
  std::string GetRobotStatusStr() const;

  // The library's own answer: true when it stored the value.
  bool WriteUuid(std::string_view uuid);
  bool WriteSerial(std::string_view serial);
  bool WriteStatus(uint16_t status);

 private:
  friend std::unique_ptr<HardwareInfo> NewHardwareInfo();
  explicit HardwareInfo(KelvanorHardwareInformation* obj) : obj_(obj) {}

  // Whatever the library's create returned, a null handle included: the
  // library decides what its functions do with it.
  KelvanorHardwareInformation* const obj_;
};

// Makes a handle with the library's create.
std::unique_ptr<HardwareInfo> NewHardwareInfo();

// Decodes a UUID written as 32 hexadecimal digits (either letter case, no
// separators). Fails on a character that is not a hexadecimal digit or an odd
// number of characters, and with "invalid UUID (got %d bytes)" when the
// digits are not exactly 16 bytes.
common::Result<common::Uuid> hexToUuid(std::string_view text);

}  // namespace hardware_info
