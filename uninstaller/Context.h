#pragma once

#include "uninstaller/Profile.h"

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <utility>

namespace winsim {
class IMachine;
}
class IUninstallerUi;

// A list of collected items: a new item goes to the head, so a list is walked in the reverse of the
// order its items were found (removal and the reboot-time order rely on it).
template <class T>
class HeadList {
public:
    void Add(T item) {
        m_items.push_front(std::move(item));
        ++m_size;
    }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }
    bool empty() const { return m_items.empty(); }
    std::size_t size() const { return m_size; }

private:
    std::forward_list<T> m_items;
    std::size_t m_size = 0;
};

// Texts of up to 1023 characters. A longer one is refused rather than cut: cut, a path or key would
// name something else.
class StringList : public HeadList<std::string> {
public:
    static constexpr std::size_t kMaxText = 1023;
    bool Add(std::string_view text) {
        if (text.size() > kMaxText) {
            return false;
        }
        HeadList::Add(std::string(text));
        return true;
    }
};

struct RegistryValueName {
    std::string key; // under HKEY_LOCAL_MACHINE
    std::string name;
};
using ValueList = HeadList<RegistryValueName>;

// The running Windows as GetOsCode reduces it. Options, the .inf files' version words and the
// removal steps all compare these numbers, so they keep their values.
inline constexpr int kOsUnknown = 0;
inline constexpr int kOsWin95 = 1;
inline constexpr int kOsWin95Osr2 = 2;
inline constexpr int kOsWin98 = 3;
inline constexpr int kOsWin98Se = 4;
inline constexpr int kOsWinMe = 5;
inline constexpr int kOsNt4OrOlder = 6;
inline constexpr int kOsWin2000 = 7;
inline constexpr int kOsWinXp = 8;
// 5.2, Vista and 7 take three codes each, by native architecture: x86, x64, IA-64.
inline constexpr int kOsServer2003 = 9;
inline constexpr int kOsVista = 12;
inline constexpr int kOsVistaLast = kOsVista + 2;
inline constexpr int kOsWin7 = 15;
inline constexpr int kOsWin7Last = kOsWin7 + 2;
// Major version 7 or higher.
inline constexpr int kOsNewer = 18;

// The state of one run, passed to every operation.
struct UninstallContext {
    const DriverPackageProfile* profile = nullptr;
    winsim::IMachine* machine = nullptr; // the Windows every call goes to
    IUninstallerUi* ui = nullptr;        // boxes and the dialog
    int os_code = kOsUnknown;

    int quiet = 0;
    int leave_source = 0;
    int force_rebootprompt = 0;
    int msi_mode = 0;
    int show_error = 0;
    int prefix_only = 0;
    int force_rebooting = 0;
    int before_rebooting = 0;
    int ignore_before_reboot_cmd = 0;
    int skip_inf_validation = 0;
    int ignore_all_error = 0;
    int leaveserviceregistrykey = 0;

    std::string windows_dir;
    std::string own_path;
    std::string install_path;
    std::string created_path;
    int created_path_known = 0;

    StringList vid_pid_list;
    int vid_pid_from_installer = 0;
    StringList service_names;
    StringList win9x_driver_keys;
    StringList files_to_delete;
    StringList keys_to_delete;
    ValueList values_to_delete;
    StringList device_driver_keys;
    int reboot_needed = 0;
};

// Windows 98/Me (codes 3 to 5) and the NT family (2000 on).
inline bool IsWin9x(int osCode) {
    return osCode < kOsWin2000;
}
inline bool IsNtFamily(int osCode) {
    return osCode >= kOsWin2000;
}
// Windows Vista and 7.
inline bool IsVistaOr7(int osCode) {
    return osCode >= kOsVista && osCode <= kOsWin7Last;
}
