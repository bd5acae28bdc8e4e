#pragma once

#include "TestSupport.h"

#include "platform/ui/ScriptedDialogs.h"
#include "platform/winsim/Machine.h"
#include "platform/winsim/MachineTool.h"
#include "uninstaller/Uninstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Windows 7 x64 with the package as its installer left it (the demo's machine): the installer key with
// two device pairs, two devices of the package (one plugged in) and one of another maker, their driver
// keys, the service, driver files, oem5.inf with its .pnf, the Uninstall entry, a serial-number value,
// and the install folder with this program in it.
inline const std::string kWin7Package = testsupport::ReadFile(KORVANE_DEMO_SEED);

// Windows Me with the package: its enumeration tree (the device, a second one with an empty Driver
// value, a device of another maker), class driver keys, the INF in inf\other, the OEM INF name values
// (their key protected), the driver caches, a driver file and the install folder with this program.
inline const char* kMePackage = R"seed(os winme
program "C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe"
file "C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\readme.txt"
file C:\WINDOWS\inf\drvidx.bin
file C:\WINDOWS\inf\drvdata.bin
file C:\WINDOWS\inf\other\VantrellQuenby.INF
file C:\WINDOWS\inf\other\usb.inf
file C:\WINDOWS\System\quenbywh.sys
[HKEY_LOCAL_MACHINE\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532}]
"InstallPath"="C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver"
"CreatedPath"="C:\\Program Files\\ORLAVI"
"VIDPID0000"="3A9B/2B0A"
[HKEY_LOCAL_MACHINE\Enum\USB\VID_3A9B&PID_2B0A\5&1]
"HardwareId"="USB\\VID_3A9B&PID_2B0A"
"Driver"="USB\\0002"
[HKEY_LOCAL_MACHINE\Enum\USB\VID_3A9B&PID_2B0A\5&2]
"Driver"=""
[HKEY_LOCAL_MACHINE\Enum\USB\VID_046D&PID_C52B\1]
"Driver"="USB\\0001"
[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Class\USB\0001]
"InfPath"="usb.inf"
"ProviderName"="Microsoft"
[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Class\USB\0002]
"InfPath"="VantrellQuenby.INF"
"ProviderName"="Vantrell"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\SetupX\INF\OEM Name]
!acl="D:(A;;KR;;;BA)"
"C:\\WINDOWS\\INF\\OTHER\\VANTRELLQUENBY.INF"="VantrellQuenby.INF"
"C:\\WINDOWS\\INF\\OTHER\\USB.INF"="usb.inf"
)seed";

// Appended to a seed: the installer's key is gone.
inline const char* kInstallerKeyRemoval =
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrell\\{3F746AED-1429-4022-8297-CA603257A532}]\n";

// The seed with one text replaced.
inline std::string Replaced(std::string seed, const std::string& from, const std::string& to) {
    const std::size_t at = seed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        seed.replace(at, from.size(), to);
    }
    return seed;
}

// Whether one of the lines holds `text`.
inline bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

enum class DialogAnswer { Uninstall, Cancel };

// A seeded machine, the uninstaller run on it in-process with scripted answers, and what changed.
class UninstallerTest : public ::testing::Test {
protected:
    std::filesystem::path Root() const { return m_dir.path() / "machine"; }

    void Seed(const std::string& seed) {
        std::string error;
        ASSERT_TRUE(winsim::SeedMachine(seed, m_dir.path(), Root(), &error)) << error;
        m_machine = std::make_unique<winsim::Machine>(Root());
        m_before = winsim::DumpMachine(Root());
    }
    winsim::Machine& M() { return *m_machine; }

    int Run(const std::string& commandLine, const DriverPackageProfile& profile = QuenbyProfile()) {
        CDialogsUi ui(boxes,
                      [this](const UninstallDialogTexts& texts, const std::function<int()>& uninstall) {
                          dialogsShown.push_back(texts);
                          if (dialogAnswers.empty() || dialogAnswers.front() == DialogAnswer::Cancel) {
                              if (!dialogAnswers.empty()) {
                                  dialogAnswers.pop_front();
                              }
                              return kDialogCancelled;
                          }
                          dialogAnswers.pop_front();
                          return uninstall();
                      });
        return RunUninstaller(profile, M(), ui, commandLine);
    }

    // Lines of the dump that went, and that came, since the seed (in dump order).
    std::vector<std::string> Removed() const { return Difference(m_before, winsim::DumpMachine(Root())); }
    std::vector<std::string> Added() const { return Difference(winsim::DumpMachine(Root()), m_before); }
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        for (const std::string& line : Added()) {
            if (line.rfind("event ", 0) == 0) {
                events.push_back(line.substr(6));
            }
        }
        return events;
    }
    // The changes but the events.
    std::vector<std::string> AddedState() const {
        std::vector<std::string> state = Added();
        std::erase_if(state, [](const std::string& l) { return l.rfind("event ", 0) == 0; });
        return state;
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Lines of `a` that `b` lacks, counting repeated lines.
    static std::vector<std::string> Difference(const std::string& a, const std::string& b) {
        std::map<std::string, int> inB;
        for (const std::string& l : Lines(b)) {
            ++inB[l];
        }
        std::vector<std::string> out;
        for (const std::string& l : Lines(a)) {
            if (inB[l] > 0) {
                --inB[l];
            } else {
                out.push_back(l);
            }
        }
        return out;
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<winsim::Machine> m_machine;
    std::string m_before;
    platform::ui::CScriptedDialogs boxes;
    std::deque<DialogAnswer> dialogAnswers{DialogAnswer::Uninstall};
    std::vector<UninstallDialogTexts> dialogsShown;
};

// Prints a list of lines so that a failing comparison can be read (and copied) line by line.
inline std::string Listing(const std::vector<std::string>& lines) {
    std::string out = "\n";
    for (const std::string& l : lines) {
        out += "  R\"(" + l + ")\",\n";
    }
    return out;
}
