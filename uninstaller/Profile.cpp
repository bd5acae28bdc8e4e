/*
 * Builds the one record of names, ids and texts for the driver package being removed and hands it
 * out as a shared constant. Fields the builder does not set keep their defaults, so the further
 * files and both network component lists are empty and those steps of UninstallPackage do nothing
 * for this package.
 */
#include "uninstaller/Profile.h"

namespace {

DriverPackageProfile MakeProfile() {
    DriverPackageProfile p;
    p.product_name = "ORLAVI Mobile USB Download Driver";
    p.driver_files = {"quenbydfu.sys", "quenbywhnt.sys", "quenbywh.sys"};
    p.service_names = {"QuenbyCR"};
    p.vid_pid_list = {"0000", "3A9B/2B0A", "3A9B/2B0B", "3A9B/2257"};
    p.uninstaller_file_name = "QuenbyUninstall.exe";
    p.package_guid = "{3F746AED-1429-4022-8297-CA603257A532}";
    p.package_code = "Quenby";
    p.dialog_caption = "Uninstall Driver";
    p.dialog_text = "Ready to uninstall ORLAVI Mobile USB Download Driver Software";
    p.uninstall_button_text = "Uninstall";
    p.cancel_button_text = "Cancel";
    p.cancelled_caption = "Uninstall Driver";
    p.cancelled_text = "User cancelled driver uninstallation";
    p.success_caption = "Uninstall Driver";
    p.success_text = "ORLAVI Mobile USB Download Driver Software was removed successfully";
    p.legacy_caption = "Uninstall Driver";
    p.legacy_text = "A version of driver was found that was not installed with a compatible installer.\n"
                    "This is possibly because you installed an earlier version of this package.\n"
                    "Would you like to uninstall the drivers?";
    p.default_options = "";
    // Stored at start, before anything else runs.
    p.dialog_id = 102;
    p.dialog_text_id = 1002;
    p.dialog_uninstall_id = 1003;
    p.dialog_cancel_id = 1004;
    return p;
}

} // namespace

const DriverPackageProfile& QuenbyProfile() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const DriverPackageProfile profile = MakeProfile();
    return profile;
}
