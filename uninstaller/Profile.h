#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The driver package this program removes: every name, text and id comes from this one record. A text
// that is nullptr is "not given"; a list may be empty.
struct DriverPackageProfile {
    const char* product_name = nullptr;
    std::vector<std::string> driver_files;
    std::vector<std::string> service_names;
    std::vector<std::string> vid_pid_list;
    std::vector<std::string> extra_keys;
    const char* uninstaller_file_name = nullptr;
    const char* package_guid = nullptr;
    const char* package_code = nullptr;
    std::uint16_t dialog_id = 0;
    std::uint16_t dialog_text_id = 0;
    std::uint16_t dialog_uninstall_id = 0;
    std::uint16_t dialog_cancel_id = 0;
    const char* dialog_caption = nullptr;
    const char* dialog_text = nullptr;
    const char* uninstall_button_text = nullptr;
    const char* cancel_button_text = nullptr;
    const char* cancelled_caption = nullptr;
    const char* cancelled_text = nullptr;
    const char* success_caption = nullptr;
    const char* success_text = nullptr;
    const char* legacy_caption = nullptr;
    const char* legacy_text = nullptr;
    const char* default_options = nullptr;
    std::vector<std::string> driver_files_2;
    const char* failure_caption = nullptr;
    const char* failure_text = nullptr;
    const char* no_driver_text = nullptr;
    const char* not_admin_text = nullptr;
    const char* device_present_text = nullptr;
    const char* progress_text = nullptr;
    std::vector<std::string> extra_files;
    const char* os_mismatch_text = nullptr;
    const char* vendor_key_name = nullptr;
    std::vector<std::string> network_components_1;
    std::vector<std::string> network_components_2;
    const char* network_lock_caption = nullptr;
    const char* network_lock_text = nullptr;
};

// The profile of the ORLAVI Mobile USB download driver, dialog ids stored.
const DriverPackageProfile& QuenbyProfile();
