#pragma once

#include "core/SystemInfo.h"

#include <cstdint>
#include <string>
#include <vector>

class CMainLog;
class CTargetConfig;

// What the settings header of the main log records of a run besides the computer.
struct LogHeaderValues {
    int os64 = 0;            // the window's m_bOs64
    std::string deviceCount; // the text of edit mainctl::DeviceCount at that moment
    std::string uartDllVersion;
    std::string usbDllVersion;
    std::string activeDllVersion;
    std::string flashDbDllVersion;
    std::string appFile;
    // Of the current target:
    std::string targetName;
    std::string locationName;
    std::string specificLocation;
    uint32_t baseAddress = 0xFFFFFFFFu;
    int cmdMask = 0;
    int eraseUploadOption = 0;
    int extLoader = 0;
    std::string loaderFile;
    int formatBbm = 0;

    // Fills the target's part from its record and its current memory location.
    void SetTarget(const CTargetConfig& target);
};

// The header's lines, each ending in a line feed; a question the computer does not answer drops its
// line.
std::vector<std::string> BuildLogHeader(const LogHeaderValues& values, const ISystemInfo& system);

// Writes the lines into the main log with the tag "HEADER".
void WriteSystemInformation(CMainLog& log, const LogHeaderValues& values, const ISystemInfo& system);
