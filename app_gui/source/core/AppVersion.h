#pragma once

#include <string>

// The program's version text: written into korvane.ini and the log, shown in the title and About.
inline constexpr char kOstrelVersion[] = "7.5.3 Tolvo v0.4 Lite";

// "Ostrel <version> - Dll <link library version>".
inline std::string MainWindowTitle(const std::string& linkDllVersion) {
    return std::string("Ostrel ") + kOstrelVersion + " - Dll " + linkDllVersion;
}

// The version text of a library that did not bind, in the title and the About box.
inline constexpr char kNotLoadedVersion[] = "not loaded";

// The program's name: the caption of its message boxes.
inline constexpr char kAppName[] = "korvaneapp";
