/*
 * Answers questions about the host through POSIX calls, each answer fetched anew with nothing
 * cached. Failed name lookups give nullopt, a failed version query gives 0.0, and the 64-bit
 * question falls back on the program's own pointer size.
 */
#include "core/SystemInfo.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// The buffer the system's name questions answer into.
constexpr std::size_t kNameBuffer = 32767;

} // namespace

std::optional<std::string> CPosixSystemInfo::ComputerName() const {
    std::vector<char> name(256, '\0');
    // One byte is held back and the buffer starts zeroed, so the name is terminated even if the
    // system cuts it short.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(name.data());
}

std::optional<std::string> CPosixSystemInfo::UserName() const {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry yields return code 0 with found null, so both need testing. pw_name
    // points into buffer and is copied before that goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

std::optional<std::string> CPosixSystemInfo::Expand(const std::string& text) const {
    std::string expanded = ExpandWith(text, [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
    // The limit counts a terminator: 32766 characters pass, 32767 do not.
    if (expanded.size() >= kNameBuffer) {
        return std::nullopt;
    }
    return expanded;
}

ISystemInfo::Version CPosixSystemInfo::OsVersion() const {
    utsname u{};
    Version v;
    if (::uname(&u) == 0) {
        char* end = nullptr;
        // strtol stops at the first non-digit, so "6.8.0-generic" gives major 6, then minor 8 from
        // behind the dot.
        v.major = static_cast<int>(std::strtol(u.release, &end, 10));
        if (end != nullptr && *end == '.') {
            v.minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
        }
    }
    return v;
}

bool CPosixSystemInfo::Is64BitMachine() const {
    utsname u{};
    if (::uname(&u) != 0) {
        return sizeof(void*) == 8;
    }
    static constexpr std::array<const char*, 10> k64 = {"x86_64",      "aarch64", "arm64",   "ppc64",
                                                        "ppc64le",     "s390x",   "riscv64", "mips64",
                                                        "loongarch64", "sparc64"};
    // Compares whole names, so a 64-bit machine missing from the list reads as false.
    for (const char* machine : k64) {
        if (std::strcmp(u.machine, machine) == 0) {
            return true;
        }
    }
    return false;
}
