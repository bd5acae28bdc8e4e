/*
 * Builds the rows of the USB list as plain text, with no widget involved: present devices first,
 * then unplugged ones, each group in the order it was given.
 */
#include "app_gui/source/UsbDeviceList.h"

#include <cstdio>

namespace {

// Ids are padded to four hex digits, so 0x12 and 0xAB give "0012:00AB".
UsbListRow Row(const platform::usb::UsbDeviceInfo& d, const SlotLookup& slotOf, bool plugged) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", d.vendorId, d.productId);
    UsbListRow row{ids,    platform::usb::FormatLocation(d.bus, d.ports), d.instanceId, d.interfaceName, {},
                   plugged};
    // Only a plugged device is looked up. The lookup may be empty, and calling an empty
    // std::function throws. Slot 0 is shown as "Device 1".
    if (plugged && slotOf) {
        if (const std::optional<int> slot = slotOf(d.interfaceName)) {
            row.slot = "Device " + std::to_string(*slot + 1);
        }
    }
    return row;
}

} // namespace

std::vector<UsbListRow> UsbListRows(const std::vector<platform::usb::UsbDeviceInfo>& present,
                                    const std::vector<platform::usb::UsbDeviceInfo>& unplugged,
                                    const SlotLookup& slotOf) {
    std::vector<UsbListRow> rows;
    for (const platform::usb::UsbDeviceInfo& d : present) {
        rows.push_back(Row(d, slotOf, true));
    }
    for (const platform::usb::UsbDeviceInfo& d : unplugged) {
        rows.push_back(Row(d, slotOf, false));
    }
    return rows;
}
