// The slots' sequencers until the download sequencer takes their place: each slot binds the link
// libraries itself, over platform::Library and the link interface's export table.

#include "app_gui/source/SlotSequencers.h"

#include "link/LinkInterface.h"
#include "platform/library/Library.h"

#include <array>

namespace {

// Holds one slot's link. m_fn keeps addresses that lie inside m_library, so the two are filled and
// emptied together: after a failed Bind the table is empty again.
class CLibrarySlot final : public ISlotSequencer {
public:
    explicit CLibrarySlot(const LinkLibraryNames& names) : m_names(names) {}

    bool BindUartLink() override { return Bind(m_names.uart, true); }
    bool BindUsbLink() override { return Bind(m_names.usb, false); }

    // nullopt means GetDllVersion has no address, as after a failed Bind. A null text from the
    // library becomes an empty string, which still counts as a version.
    std::optional<std::string> LinkVersion() const override {
        if (m_fn.GetDllVersion == nullptr) {
            return std::nullopt;
        }
        const char* text = m_fn.GetDllVersion();
        return std::string(text != nullptr ? text : "");
    }

    std::string BindFailure() const override { return m_failure; }

private:
    bool Bind(const std::string& file, bool serial) {
        // The old addresses go first, because Load may replace the library they point into.
        m_fn = {};
        m_failure.clear();
        if (!m_library.Load(file)) {
            m_failure = file + ": " + m_library.Error();
            return false;
        }
        // Missing names are gathered over the whole table, so one failure reports them together,
        // as in "libkvruart.so: missing A, B".
        std::string missing;
        for (const LinkExport& e : LinkExports(m_fn)) {
            // Skipped exports keep a null address and are not reported as missing. The UART
            // library is held only to the entries marked serial.
            if (!e.bound || (serial && !e.serial)) {
                continue;
            }
            *e.slot = m_library.Symbol(e.name);
            if (*e.slot == nullptr) {
                missing += missing.empty() ? "missing " : ", ";
                missing += e.name;
            }
        }
        if (!missing.empty()) {
            m_failure = file + ": " + missing;
            // The addresses are dropped before the library that contains them is unloaded.
            m_fn = {};
            m_library.Unload();
            return false;
        }
        return true;
    }

    LinkLibraryNames m_names;
    platform::Library m_library;
    LinkFunctions m_fn;
    std::string m_failure;
};

class CLibrarySlotSequencers final : public ISlotSequencers {
public:
    // The span is kept, not copied, so the resources must outlive this object. CLibrarySlot has no
    // default constructor, so the list needs exactly kSlots entries.
    CLibrarySlotSequencers(std::span<const phonesim::LoaderResource> loaders, const LinkLibraryNames& names)
        : m_loaders(loaders), m_slots{CLibrarySlot(names), CLibrarySlot(names), CLibrarySlot(names),
                                      CLibrarySlot(names), CLibrarySlot(names), CLibrarySlot(names),
                                      CLibrarySlot(names), CLibrarySlot(names)} {}

    // at() throws std::out_of_range outside 0..7; a negative slot turns into a huge index and
    // throws too.
    ISlotSequencer& Slot(int slot) override { return m_slots.at(static_cast<std::size_t>(slot)); }
    void Shutdown() override {} // no worker runs yet

private:
    std::span<const phonesim::LoaderResource> m_loaders; // the runs' LOADER resources
    std::array<CLibrarySlot, kSlots> m_slots;
};

} // namespace

std::unique_ptr<ISlotSequencers> MakeSlotSequencers(std::span<const phonesim::LoaderResource> loaders,
                                                    LinkLibraryNames names) {
    return std::make_unique<CLibrarySlotSequencers>(loaders, names);
}
