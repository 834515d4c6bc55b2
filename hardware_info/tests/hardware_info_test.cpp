// HardwareInfo against the stand-in hardware library. The library's C
// functions are interposed here: each answers what the test set for it, or
// else forwards to the stand-in (the next definition in load order), and every
// call is recorded with its handle and arguments.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "hardware_info/hardware_info.h"
#include "platform/kelvanor-hardware/kelvanor_hardware_information.h"

namespace {

// One recorded library call. The handle lets a test match each create with its own later calls and
// its destroy.
struct Call {
  std::string function;  // without the library's prefix
  KelvanorHardwareInformation* handle;
  std::string argument;  // the text or status passed, if any
  friend bool operator==(const Call&, const Call&) = default;
  friend void PrintTo(const Call& c, std::ostream* os) {
    *os << c.function << "(" << c.handle << (c.argument.empty() ? "" : ", " + c.argument) << ")";
  }
};

struct Fake {
  std::map<std::string, const char*> texts;  // by function; a null value answers null
  std::map<std::string, int32_t> codes;
  std::map<std::string, bool> writes;
  std::vector<Call> calls;
};
// A single global, because the extern "C" functions have no other way to reach it. The fixture
// resets it before each test.
Fake fake;

template <class Fn>
Fn* next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) std::abort();  // the stand-in is not loaded: nothing to test against
  return reinterpret_cast<Fn*>(symbol);
}

// How a call's argument is recorded.
std::string argumentText(const char* text) { return text; }
std::string argumentText(uint16_t status) { return std::to_string(status); }

// Returns the value set for `function`, even a null text, and runs `forward` only when nothing is
// set.
template <class T>
T answer(const std::map<std::string, T>& set, const char* function, auto forward) {
  auto it = set.find(function);
  return it != set.end() ? it->second : forward();
}

}  // namespace

// For example, FORWARD(destroy, h) calls the next definition of
// KelvanorHardwareInformation_destroy with h, typed by the header's declaration of that function.
#define FORWARD(fn, ...) next<decltype(KelvanorHardwareInformation_##fn)>("KelvanorHardwareInformation_" #fn)(__VA_ARGS__)

// Defines a one-argument getter that logs its call with an empty argument and answers from the
// named map. So get_robot_version_code answers from codes and get_uuid answers from texts.
#define INTERPOSE_GETTER(type, set, fn)                                         \
  extern "C" type KelvanorHardwareInformation_##fn(KelvanorHardwareInformation* h) { \
    fake.calls.push_back({#fn, h, ""});                                         \
    return answer(fake.set, #fn, [h] { return FORWARD(fn, h); });               \
  }

// Defines a writer that logs its value through argumentText and answers from writes.
#define INTERPOSE_WRITER(type, fn)                                                       \
  extern "C" bool KelvanorHardwareInformation_##fn(KelvanorHardwareInformation* h, type value) { \
    fake.calls.push_back({#fn, h, argumentText(value)});                                 \
    return answer(fake.writes, #fn, [h, value] { return FORWARD(fn, h, value); });       \
  }

extern "C" KelvanorHardwareInformation* KelvanorHardwareInformation_create(void) {
  KelvanorHardwareInformation* h = FORWARD(create);
  fake.calls.push_back({"create", h, ""});
  return h;
}

extern "C" void KelvanorHardwareInformation_destroy(KelvanorHardwareInformation* h) {
  fake.calls.push_back({"destroy", h, ""});
  FORWARD(destroy, h);
}

extern "C" const char* KelvanorHardwareInformation_get_hardware_info(KelvanorHardwareInformation* h, const char* key) {
  // The key is logged exactly as the library receives it, which is how the argument test sees the
  // NUL-terminated copy.
  fake.calls.push_back({"get_hardware_info", h, key});
  return answer(fake.texts, "get_hardware_info", [h, key] { return FORWARD(get_hardware_info, h, key); });
}

INTERPOSE_GETTER(const char*, texts, get_uuid)
INTERPOSE_GETTER(const char*, texts, get_hw_uuid)
INTERPOSE_GETTER(const char*, texts, get_robot_sn)
INTERPOSE_GETTER(const char*, texts, get_cpu_serial_number)
INTERPOSE_GETTER(const char*, texts, get_machine_id)
INTERPOSE_GETTER(int32_t, codes, get_robot_version_code)
INTERPOSE_GETTER(const char*, texts, get_robot_version)
INTERPOSE_GETTER(int32_t, codes, get_board_type_code)
INTERPOSE_GETTER(const char*, texts, get_board_type)
INTERPOSE_GETTER(int32_t, codes, get_robot_status_code)
INTERPOSE_GETTER(const char*, texts, get_robot_status)
INTERPOSE_WRITER(const char*, writeUuid)
INTERPOSE_WRITER(const char*, writeSerial)
INTERPOSE_WRITER(uint16_t, writeRobotStatus)

namespace hardware_info {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The canonical text of the UUID, or the error's text.
std::string shown(const common::Result<common::Uuid>& result) {
  return result ? result->String() : "error: " + result.error().text();
}

class HardwareInfoTest : public ::testing::Test {
 protected:
  // Gives each test fresh settings and an empty log, since fake outlives every test.
  void SetUp() override { fake = Fake{}; }
  void TearDown() override { unsetenv("KELVANOR_HW_UUID"); }
};

TEST(HexToUuid, DecodesExactly32HexDigits) {
  const std::string digits = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    std::string want;
  };
  // An invalid digit is reported before the length, so the hyphenated form fails at index 8.
  // Thirty digits give 15 bytes and 34 give 17, both caught by FromBytes, while 31 are refused as
  // odd before any byte count.
  const Case cases[] = {
      {digits, "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233-4455-6677-8899-aabbccddeeff", "error: invalid hex digit '-' at index 8"},
      {digits.substr(0, 30), "error: invalid UUID (got 15 bytes)"},
      {digits + "01", "error: invalid UUID (got 17 bytes)"},
      {digits.substr(0, 31), "error: odd number of hex digits (31)"},
      {"", "error: invalid UUID (got 0 bytes)"},
      {"0011\n2233", "error: invalid hex digit '\\n' at index 4"},
      {"001g", "error: invalid hex digit 'g' at index 3"},
      {"0\xff", "error: invalid hex digit '\\xff' at index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(hexToUuid(c.text)), c.want) << "text: " << c.text;

  auto uuid = hexToUuid(digits);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->bytes(), (common::Uuid::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                                0xbb, 0xcc, 0xdd, 0xee, 0xff}));
}

TEST_F(HardwareInfoTest, EachAccessorConvertsItsOwnFunctionsResult) {
  fake.texts = {
      {"get_uuid", "00000000000000000000000000000001"},
      {"get_hw_uuid", "00000000000000000000000000000002"},
      {"get_robot_sn", "00000000000000000000000000000003"},
      {"get_machine_id", "00000000000000000000000000000004"},
      {"get_hardware_info", "info"},
      {"get_cpu_serial_number", "cpu"},
      {"get_robot_version", "version"},
      {"get_board_type", "board"},
      {"get_robot_status", "status"},
  };
  // The extremes and -1 show that the 32-bit codes keep their sign in the 64-bit results.
  fake.codes = {{"get_robot_version_code", -1}, {"get_board_type_code", INT32_MIN}, {"get_robot_status_code", INT32_MAX}};
  auto hw = NewHardwareInfo();

  EXPECT_EQ(shown(hw->GetUuid()), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(shown(hw->GetHwUuid()), "00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(shown(hw->GetRobotUuid()), "00000000-0000-0000-0000-000000000003");
  EXPECT_EQ(shown(hw->GetMachineId()), "00000000-0000-0000-0000-000000000004");
  EXPECT_EQ(hw->GetHardwareInfo("key"), "info");
  EXPECT_EQ(hw->GetCpuSerialNumber(), "cpu");
  EXPECT_EQ(hw->GetVersionStr(), "version");
  EXPECT_EQ(hw->GetBoardTypeStr(), "board");
  EXPECT_EQ(hw->GetRobotStatusStr(), "status");
  EXPECT_EQ(hw->GetVersionCode(), -1);
  EXPECT_EQ(hw->GetBoardTypeCode(), int64_t{INT32_MIN});
  EXPECT_EQ(hw->GetRobotStatusCode(), int64_t{INT32_MAX});
}

TEST_F(HardwareInfoTest, NullTextsReadAsEmpty) {
  for (const char* fn : {"get_uuid", "get_hw_uuid", "get_robot_sn", "get_machine_id", "get_hardware_info",
                         "get_cpu_serial_number", "get_robot_version", "get_board_type", "get_robot_status"}) {
    // A null entry is answered as it is, not forwarded, so every text getter sees null.
    fake.texts[fn] = nullptr;
  }
  auto hw = NewHardwareInfo();

  for (const auto& uuid : {hw->GetUuid(), hw->GetHwUuid(), hw->GetRobotUuid(), hw->GetMachineId()}) {
    // Null reads as empty text, which decodes to zero bytes.
    EXPECT_EQ(shown(uuid), "error: invalid UUID (got 0 bytes)");
  }
  for (const auto& text : {hw->GetHardwareInfo("key"), hw->GetCpuSerialNumber(), hw->GetVersionStr(),
                           hw->GetBoardTypeStr(), hw->GetRobotStatusStr()}) {
    EXPECT_EQ(text, "");
  }
}

TEST_F(HardwareInfoTest, ArgumentsReachTheLibraryAsNulTerminatedCopies) {
  fake.writes = {{"writeUuid", true}, {"writeSerial", false}, {"writeRobotStatus", true}};
  const std::string texts = "serial-number";
  // This is "serial" viewed inside "serial-number". Unless the wrapper copies it, the library
  // would read on into "serial-number".
  const std::string_view key = std::string_view(texts).substr(0, 6);  // not NUL-terminated in place
  auto hw = NewHardwareInfo();

  (void)hw->GetHardwareInfo(key);  // the stand-in's empty answer does not matter here
  EXPECT_TRUE(hw->WriteUuid(std::string_view(texts).substr(7)));
  EXPECT_FALSE(hw->WriteSerial("SN-1"));
  EXPECT_TRUE(hw->WriteStatus(65535));

  // There is no destroy entry yet, because hw is still alive when the log is checked.
  EXPECT_THAT(fake.calls, ElementsAre(Field(&Call::function, "create"),
                                      Field(&Call::argument, "serial"),
                                      Field(&Call::argument, "number"),
                                      Field(&Call::argument, "SN-1"),
                                      Field(&Call::argument, "65535")));
}

TEST_F(HardwareInfoTest, GetHwUuidReadsTheStandInsValue) {
  ASSERT_EQ(setenv("KELVANOR_HW_UUID", "00112233445566778899AABBCCDDEEFF", 1), 0);
  auto hw = NewHardwareInfo();
  EXPECT_EQ(shown(hw->GetHwUuid()), "00112233-4455-6677-8899-aabbccddeeff");

  ASSERT_EQ(setenv("KELVANOR_HW_UUID", "00112233-4455-6677-8899-aabbccddeeff", 1), 0);
  EXPECT_EQ(shown(NewHardwareInfo()->GetHwUuid()), "error: invalid hex digit '-' at index 8");
}

TEST_F(HardwareInfoTest, EveryObjectDestroysItsOwnHandleOnceOnRelease) {
  fake.texts = {{"get_hw_uuid", "00112233445566778899aabbccddeeff"}};
  // Each pass creates an object, reads once, and destroys it at the end of the scope.
  for (int i = 0; i < 10; ++i) {
    auto hw = NewHardwareInfo();
    ASSERT_TRUE(hw->GetHwUuid());
  }

  // Ten objects times create, get_hw_uuid and destroy.
  ASSERT_EQ(fake.calls.size(), 30u);
  for (size_t i = 0; i < fake.calls.size(); i += 3) {
    KelvanorHardwareInformation* h = fake.calls[i].handle;
    EXPECT_NE(h, nullptr);
    // Each group of three uses one handle throughout, so no object releases another's handle or
    // its own handle twice.
    EXPECT_THAT(std::vector<Call>(fake.calls.begin() + i, fake.calls.begin() + i + 3),
                ElementsAre(Call{"create", h, ""}, Call{"get_hw_uuid", h, ""}, Call{"destroy", h, ""}));
  }
}

}  // namespace
}  // namespace hardware_info
