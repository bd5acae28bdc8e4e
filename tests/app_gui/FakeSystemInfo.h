/*
 * Answers each system question from a public field that a test may set at any time, so the results
 * do not depend on the machine that runs the test. Text expansion goes through the routine of
 * CPosixSystemInfo, with the map in place of the process environment.
 */
#pragma once

#include "core/SystemInfo.h"

#include <map>
#include <optional>
#include <string>

// A computer that answers what the test says; a question set to nothing fails.
class FakeSystemInfo : public ISystemInfo {
public:
    std::optional<std::string> computer = "bench-pc";
    std::optional<std::string> user = "operator";
    std::map<std::string, std::string> environment;
    bool expandFails = false;
    Version version{6, 1};
    bool is64 = true;

    std::optional<std::string> ComputerName() const override { return computer; }
    std::optional<std::string> UserName() const override { return user; }
    std::optional<std::string> Expand(const std::string& text) const override {
        if (expandFails) {
            return std::nullopt;
        }
        return CPosixSystemInfo::ExpandWith(
            text, [this](const std::string& name) -> std::optional<std::string> {
                // A name mapped to an empty string still counts as found; a name missing from the
                // map gives nothing.
                const auto it = environment.find(name);
                return it != environment.end() ? std::optional<std::string>(it->second) : std::nullopt;
            });
    }
    Version OsVersion() const override { return version; }
    bool Is64BitMachine() const override { return is64; }
};
