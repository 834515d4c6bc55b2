// The stand-in hardware library: where its hardware UUID comes from, its
// empty answers, and that executables load it from beside themselves.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/kelvanor-hardware/kelvanor_hardware_information.h"
#include "common/testing/process.h"

namespace {

namespace fs = std::filesystem;

// The probe runs as a separate process, so each case gets its own environment and /etc.
const std::string kProbe = VENDREL_BIN_DIR "/hw_uuid_probe";
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";

// Runs the probe in a mount namespace of its own with these environment
// changes and, when `etc` is set, an empty /etc holding these files.
std::string probe(std::vector<std::string> env,
                  std::optional<std::vector<std::pair<std::string, std::string>>> etc = std::nullopt) {
  common::testing::ProcessSpec spec;
  spec.argv = {kProbe};
  spec.env = std::move(env);
  // Only the listed files exist under the fresh /etc, so an empty list means there is no
  // /etc/machine-id at all.
  if (etc) {
    spec.tmpfs = {"/etc"};
    spec.files = *etc;
  }
  common::testing::ProcessResult result = common::testing::RunProcess(spec);
  // Uses EXPECT rather than ASSERT, so the output is still returned for the caller's comparison.
  EXPECT_TRUE(result.exited && result.status == 0) << common::testing::Describe(result);
  return result.out;
}

TEST(KelvanorHardware, HwUuidIsTheEnvironmentVariableAsItStands) {
  for (std::string value : {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff",
                            " not a UUID at all ", ""}) {
    // A valid machine-id is present in every case, so matching output shows the variable wins,
    // even when it is empty or not a UUID.
    EXPECT_EQ(probe({"KELVANOR_HW_UUID=" + value}, {{{"/etc/machine-id", std::string(kMachineId) + "\n"}}}), value);
  }
}

TEST(KelvanorHardware, HwUuidFallsBackToTheFirstLineOfMachineId) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no /etc/machine-id
    std::string want;
  };
  // Only the first line is kept, with or without its line end. An empty file and an absent file
  // both give empty output.
  const Case cases[] = {
      {std::string(kMachineId) + "\n", kMachineId},
      {std::string(kMachineId), kMachineId},
      {"not hex\nsecond line\n", "not hex"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> etc;
    if (c.file) etc.emplace_back("/etc/machine-id", *c.file);
    // The bare name KELVANOR_HW_UUID, with no value, stands for the variable being removed, so the
    // fallback applies.
    EXPECT_EQ(probe({"KELVANOR_HW_UUID"}, etc), c.want) << "file: " << c.file.value_or("(none)");
  }
}

TEST(KelvanorHardware, EverythingElseIsEmptyZeroOrFalse) {
  KelvanorHardwareInformation* made = KelvanorHardwareInformation_create();
  ASSERT_NE(made, nullptr);
  for (KelvanorHardwareInformation* h : {made, static_cast<KelvanorHardwareInformation*>(nullptr)}) {
    SCOPED_TRACE(h ? "made handle" : "null handle");
    for (const char* text : {KelvanorHardwareInformation_get_hardware_info(h, "serial"),
                             KelvanorHardwareInformation_get_uuid(h), KelvanorHardwareInformation_get_robot_sn(h),
                             KelvanorHardwareInformation_get_cpu_serial_number(h),
                             KelvanorHardwareInformation_get_machine_id(h),
                             KelvanorHardwareInformation_get_robot_version(h),
                             KelvanorHardwareInformation_get_board_type(h),
                             KelvanorHardwareInformation_get_robot_status(h)}) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, "");
    }
    EXPECT_EQ(KelvanorHardwareInformation_get_robot_version_code(h), 0);
    EXPECT_EQ(KelvanorHardwareInformation_get_board_type_code(h), 0);
    EXPECT_EQ(KelvanorHardwareInformation_get_robot_status_code(h), 0);
    EXPECT_FALSE(KelvanorHardwareInformation_writeUuid(h, "00112233445566778899aabbccddeeff"));
    EXPECT_FALSE(KelvanorHardwareInformation_writeSerial(h, "SN-1"));
    EXPECT_FALSE(KelvanorHardwareInformation_writeRobotStatus(h, 1));
  }
  // Only null is checked here, because the made handle's value depends on this machine's
  // environment and /etc/machine-id.
  EXPECT_STREQ(KelvanorHardwareInformation_get_hw_uuid(nullptr), "");
  KelvanorHardwareInformation_destroy(made);
  // Destroying null deletes nothing.
  KelvanorHardwareInformation_destroy(nullptr);
}

TEST(KelvanorHardware, ExecutablesLoadTheLibraryFromBesideThemselves) {
  Dl_info loaded{};
  // dladdr names the file that holds the create this test calls, which must be the built library
  // beside the tests.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&KelvanorHardwareInformation_create), &loaded), 0);
  EXPECT_EQ(fs::canonical(loaded.dli_fname), fs::canonical(VENDREL_BIN_DIR "/libkelvanor-hardware.so.3"));

  // A copy of the probe in another folder finds the library only once a copy
  // of it stands beside the probe: the run path is relative to the executable.
  fs::path dir = fs::temp_directory_path() / ("kelvanor-hw-" + std::to_string(getpid()));
  // The folder is named by process id, so concurrent runs do not share it.
  fs::create_directories(dir);
  fs::copy_file(kProbe, dir / "hw_uuid_probe", fs::copy_options::overwrite_existing);
  common::testing::ProcessSpec spec;
  spec.argv = {(dir / "hw_uuid_probe").string()};
  // The bare LD_LIBRARY_PATH removes that variable, leaving the run path as the only way the
  // loader can find the library.
  spec.env = {"KELVANOR_HW_UUID=beside", "LD_LIBRARY_PATH"};
  common::testing::ProcessResult alone = common::testing::RunProcess(spec);
  EXPECT_NE(alone.status, 0) << common::testing::Describe(alone);
  // The loader's failure names the missing library on standard error.
  EXPECT_NE(alone.err.find("libkelvanor-hardware.so.3"), std::string::npos) << common::testing::Describe(alone);

  fs::copy_file(VENDREL_BIN_DIR "/libkelvanor-hardware.so.3", dir / "libkelvanor-hardware.so.3",
                fs::copy_options::overwrite_existing);
  common::testing::ProcessResult beside = common::testing::RunProcess(spec);
  EXPECT_EQ(beside.status, 0) << common::testing::Describe(beside);
  // This output shows that the copied library loaded and read the variable.
  EXPECT_EQ(beside.out, "beside");
  fs::remove_all(dir);
}

}  // namespace
