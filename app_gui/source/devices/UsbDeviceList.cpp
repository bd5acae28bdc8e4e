/*
 * Merges three lists of phones (on the bus, off the bus, unplugged by hand) into one list of
 * display rows. UsbListRows tags each phone with the list it came from, sorts by location and lets
 * Row format the texts and look up the slot. SlotText later combines slot and state into what the
 * column shows.
 */
#include "devices/UsbDeviceList.h"

#include "run/SlotDisplay.h"

#include <algorithm>
#include <cstdio>

namespace {

struct Entry {
    // Points into the vectors passed to UsbListRows, so an entry must not outlive that call.
    const platform::usb::UsbDeviceInfo* info;
    UsbListRow::State state;
};

UsbListRow Row(const Entry& e, const SlotLookup& slotOf) {
    const platform::usb::UsbDeviceInfo& d = *e.info;
    char ids[16];
    // Zero-padded upper-case hex: 0x12 and 0xABCD give "0012:ABCD".
    std::snprintf(ids, sizeof ids, "%04X:%04X", d.vendorId, d.productId);
    UsbListRow row{ids,    platform::usb::FormatLocation(d.bus, d.ports), d.instanceId, d.interfaceName, {},
                   e.state};
    // A phone pulled out by hand belongs to no slot; one off the bus may still be awaited by its slot.
    if (e.state != UsbListRow::State::Unplugged && slotOf) {
        if (const std::optional<int> slot = slotOf(d.interfaceName)) {
            row.slot = DeviceName(*slot);
        }
    }
    return row;
}

} // namespace

std::string UsbListRow::SlotText() const {
    switch (state) {
    case State::OnBus:
        return slot;
    case State::OffBus:
        return slot.empty() ? "(off the bus)" : slot + " (off the bus)";
    case State::Unplugged:
        return "(unplugged)";
    }
    // Reached only if state holds a value outside the enumeration.
    return slot;
}

std::vector<UsbListRow> UsbListRows(const std::vector<platform::usb::UsbDeviceInfo>& present,
                                    const std::vector<platform::usb::UsbDeviceInfo>& offBus,
                                    const std::vector<platform::usb::UsbDeviceInfo>& unplugged,
                                    const SlotLookup& slotOf) {
    std::vector<Entry> entries;
    for (const auto& d : present) {
        entries.push_back({&d, UsbListRow::State::OnBus});
    }
    for (const auto& d : offBus) {
        entries.push_back({&d, UsbListRow::State::OffBus});
    }
    for (const auto& d : unplugged) {
        entries.push_back({&d, UsbListRow::State::Unplugged});
    }
    // Being stable, the sort keeps phones that compare equal in the order they were added: on the
    // bus, off the bus, unplugged.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return platform::usb::LocationLess(*a.info, *b.info);
    });
    std::vector<UsbListRow> rows;
    for (const Entry& e : entries) {
        rows.push_back(Row(e, slotOf));
    }
    return rows;
}
