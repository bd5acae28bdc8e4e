// The device store of the simulated machine and the removal of OEM INF files.

#include "WinsimFixture.h"

using namespace winsim;

namespace {

const char* kDevices = R"(os win7-x64
device USB\VID_3A9B&PID_2B0A\1 HardwareId=USB\VID_3A9B&PID_2B0A&REV_0100,USB\VID_3A9B&PID_2B0A Driver={36FC9E60-C465-11CF-8056-444553540000}\0003 Present=1 Interfaces={3F746AED-1429-4022-8297-CA603257A532} RebootOnRemove=1
device USB\VID_3A9B&PID_2B0B\2 HardwareId=USB\VID_3A9B&PID_2B0B Driver={36FC9E60-C465-11CF-8056-444553540000}\0004 Present=0 Interfaces={3F746AED-1429-4022-8297-CA603257A532}
device USB\VID_046D&PID_C52B\3 HardwareId=USB\VID_046D&PID_C52B Driver={36FC9E60-C465-11CF-8056-444553540000}\0001 Present=1 FailDisable=1 FailRemove=1
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003]
"InfPath"="oem5.inf"
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003\Sub]
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0004]
"InfPath"="oem6.inf"
file C:\Windows\inf\oem5.inf
file C:\Windows\inf\oem5.pnf
file C:\Windows\inf\oem6.inf
file C:\Windows\inf\oem6.pnf
file C:\Windows\inf\quenby.inf
)";

const GUID kPackage{0x3F746AED, 0x1429, 0x4022, {0x82, 0x97, 0xCA, 0x60, 0x32, 0x57, 0xA5, 0x32}};

class SetupApi : public WinsimTest {
protected:
    std::vector<std::string> Ids(HDEVINFO set) {
        std::vector<std::string> ids;
        SP_DEVINFO_DATA device;
        for (DWORD i = 0; M().SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
            std::vector<std::uint8_t> data;
            EXPECT_TRUE(M().SetupDiGetDeviceRegistryProperty(set, device, SPDRP_HARDWAREID, nullptr, &data,
                                                             1024, nullptr));
            ids.emplace_back(reinterpret_cast<const char*>(data.data()));
        }
        EXPECT_EQ(M().GetLastError(), ERROR_NO_MORE_ITEMS);
        return ids;
    }
};

TEST_F(SetupApi, DeviceSetsHoldWhatTheirFlagsAskFor) {
    Seed(kDevices);
    EXPECT_EQ(Ids(M().SetupDiGetClassDevs(nullptr, "", DIGCF_ALLCLASSES)),
              (std::vector<std::string>{"USB\\VID_3A9B&PID_2B0A&REV_0100", "USB\\VID_3A9B&PID_2B0B",
                                        "USB\\VID_046D&PID_C52B"}));
    EXPECT_EQ(Ids(M().SetupDiGetClassDevs(nullptr, "", DIGCF_ALLCLASSES | DIGCF_PRESENT)),
              (std::vector<std::string>{"USB\\VID_3A9B&PID_2B0A&REV_0100", "USB\\VID_046D&PID_C52B"}));
    const HDEVINFO interfaces = M().SetupDiGetClassDevs(&kPackage, "", DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    EXPECT_EQ(Ids(interfaces), (std::vector<std::string>{"USB\\VID_3A9B&PID_2B0A&REV_0100"}));
    SP_DEVICE_INTERFACE_DATA data;
    ASSERT_TRUE(M().SetupDiEnumDeviceInterfaces(interfaces, nullptr, kPackage, 0, &data));
    std::string path;
    ASSERT_TRUE(M().SetupDiGetDeviceInterfaceDetail(interfaces, data, &path, nullptr));
    EXPECT_EQ(path, "\\\\?\\usb#vid_3a9b&pid_2b0a#1#{3f746aed-1429-4022-8297-ca603257a532}");
    EXPECT_FALSE(M().SetupDiEnumDeviceInterfaces(interfaces, nullptr, kPackage, 1, &data));
    // A property larger than the buffer.
    SP_DEVINFO_DATA device;
    ASSERT_TRUE(M().SetupDiEnumDeviceInfo(interfaces, 0, &device));
    std::vector<std::uint8_t> buffer;
    DWORD required = 0;
    EXPECT_FALSE(M().SetupDiGetDeviceRegistryProperty(interfaces, device, SPDRP_DRIVER, nullptr, &buffer, 8,
                                                      &required));
    EXPECT_EQ(M().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 44u);
}

TEST_F(SetupApi, TheClassInstallerDisablesAndRemovesAsTheDeviceAllows) {
    Seed(kDevices);
    const HDEVINFO all = M().SetupDiGetClassDevs(nullptr, "", DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA ours;
    SP_DEVINFO_DATA mouse;
    ASSERT_TRUE(M().SetupDiEnumDeviceInfo(all, 0, &ours));
    ASSERT_TRUE(M().SetupDiEnumDeviceInfo(all, 2, &mouse));
    const SP_PROPCHANGE_PARAMS disable{DIF_PROPERTYCHANGE, DICS_DISABLE, DICS_FLAG_GLOBAL, 0};
    EXPECT_FALSE(M().SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, all, &ours)); // no parameters set
    ASSERT_TRUE(M().SetupDiSetClassInstallParams(all, &ours, &disable));
    EXPECT_TRUE(M().SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, all, &ours));
    ASSERT_TRUE(M().SetupDiSetClassInstallParams(all, &mouse, &disable));
    EXPECT_FALSE(M().SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, all, &mouse));
    EXPECT_EQ(M().GetLastError(), ERROR_NOT_DISABLEABLE);

    EXPECT_TRUE(M().SetupDiCallClassInstaller(DIF_REMOVE, all, &ours));
    SP_DEVINSTALL_PARAMS params;
    ASSERT_TRUE(M().SetupDiGetDeviceInstallParams(all, &ours, &params));
    EXPECT_EQ(params.Flags & DI_NEEDREBOOT, DI_NEEDREBOOT);
    EXPECT_FALSE(M().SetupDiCallClassInstaller(DIF_REMOVE, all, &mouse));
    const std::string dump = DumpMachine(Root());
    EXPECT_EQ(dump.find("device USB\\VID_3A9B&PID_2B0A\\1"), std::string::npos);
    EXPECT_EQ(dump.find("Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0003"), std::string::npos)
        << "driver key tree";
    EXPECT_NE(dump.find("Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0004"), std::string::npos);
    // The removed device's entry in the set no longer answers.
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(
        M().SetupDiGetDeviceRegistryProperty(all, ours, SPDRP_HARDWAREID, nullptr, &data, 1024, nullptr));
    EXPECT_EQ(M().GetLastError(), ERROR_NO_SUCH_DEVINST);
}

TEST_F(SetupApi, AnOemInfGoesWithItsPnfUnlessAPresentDeviceUsesIt) {
    Seed(kDevices);
    const struct {
        const char* name;
        bool removed;
        DWORD error;
    } cases[] = {
        {"oem5.inf", false, ERROR_INF_IN_USE_BY_DEVICES},                        // the present device's
        {"quenby.inf", false, ERROR_INVALID_PARAMETER},                          // not an OEM INF
        {"..\\oem6.inf", false, ERROR_INVALID_PARAMETER}, {"OEM6.INF", true, 0}, // its device is not present
        {"oem7.inf", false, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(M().SetupUninstallOEMInf(c.name, 0) != FALSE, c.removed) << c.name;
        if (!c.removed) {
            EXPECT_EQ(M().GetLastError(), c.error) << c.name;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(Root() / "fs/C/Windows/inf/oem5.pnf"));
    EXPECT_FALSE(std::filesystem::exists(Root() / "fs/C/Windows/inf/oem6.inf"));
    EXPECT_FALSE(std::filesystem::exists(Root() / "fs/C/Windows/inf/oem6.pnf"));
    EXPECT_NE(Events().find("SetupUninstallOEMInf OEM6.INF\n"), std::string::npos);
}

TEST_F(SetupApi, TheClassKeyOpensThroughSetupApi) {
    Seed(kDevices);
    const GUID usb{0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    const HKEY key = M().SetupDiOpenClassRegKeyEx(&usb, KEY_READ, DIOCR_INSTALLER);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    HKEY instance = 0;
    EXPECT_EQ(M().RegOpenKeyEx(key, "0004", KEY_READ, &instance), 0);
    EXPECT_EQ(M().SetupDiOpenClassRegKeyEx(&kPackage, KEY_READ, DIOCR_INSTALLER), INVALID_HANDLE_VALUE);
    EXPECT_EQ(M().GetLastError(), ERROR_INVALID_CLASS);
}

} // namespace
