#pragma once

#include <optional>
#include <string>

// What the log header and the window read of the computer. Each question may fail (no answer).
class ISystemInfo {
public:
    struct Version {
        int major = 0;
        int minor = 0;
    };

    virtual ~ISystemInfo() = default;
    virtual std::optional<std::string> ComputerName() const = 0;
    virtual std::optional<std::string> UserName() const = 0;
    // `text` with every %NAME% of a defined environment variable replaced by its value; the name of an
    // undefined one stays as written ("%OS%").
    virtual std::optional<std::string> Expand(const std::string& text) const = 0;
    // The running kernel's version (major.minor).
    virtual Version OsVersion() const = 0;
    virtual bool Is64BitMachine() const = 0;
};

// The answers of this computer: host name, the effective user's name, the process's environment,
// uname.
class CPosixSystemInfo : public ISystemInfo {
public:
    std::optional<std::string> ComputerName() const override;
    std::optional<std::string> UserName() const override;
    std::optional<std::string> Expand(const std::string& text) const override;
    Version OsVersion() const override;
    bool Is64BitMachine() const override;

    // The rules of Expand over any lookup of variables (tests).
    template <class Lookup>
    static std::string ExpandWith(const std::string& text, Lookup&& lookup);
};

template <class Lookup>
std::string CPosixSystemInfo::ExpandWith(const std::string& text, Lookup&& lookup) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
        if (value) {
            out += *value;
            pos = close + 1;
        } else {
            out += '%';
            out += name;
            pos = close; // the closing '%' may open the next name
        }
    }
    return out;
}
