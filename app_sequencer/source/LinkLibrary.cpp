/*
 * Maps each link kind to a file name and keeps the loaded libraries in one process-wide state. The
 * public functions take its mutex before they touch a name or the map, so NameOf must be called
 * with the lock held.
 */
#include "app_sequencer/source/LinkLibrary.h"

#include "platform/library/Library.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

struct Loaded {
    std::mutex mutex;
    std::string usbName = "libkvrusb.so";
    std::string uartName = "libkvruart.so";
    // By file name: a library stays here, loaded, once it loaded.
    std::map<std::string, std::unique_ptr<platform::Library>> libraries;
};

Loaded& State() {
    static Loaded state;
    return state;
}

std::string& NameOf(Loaded& state, LinkLibraryKind kind) {
    return kind == LinkLibraryKind::Usb ? state.usbName : state.uartName;
}

} // namespace

const platform::Library* LoadLinkLibrary(LinkLibraryKind kind) {
    Loaded& state = State();
    std::lock_guard lock(state.mutex);
    const std::string name = NameOf(state, kind);
    // Indexing creates an empty slot, and a failed load leaves it empty, which is what lets a
    // later call try again.
    auto& slot = state.libraries[name];
    if (!slot) {
        auto library = std::make_unique<platform::Library>();
        if (!library->Load(name)) {
            return nullptr;
        }
        slot = std::move(library);
    }
    return slot.get();
}

std::string LinkLibraryFileName(LinkLibraryKind kind) {
    Loaded& state = State();
    std::lock_guard lock(state.mutex);
    return NameOf(state, kind);
}

void SetLinkLibraryFileName(LinkLibraryKind kind, const std::string& fileName) {
    Loaded& state = State();
    std::lock_guard lock(state.mutex);
    // Only the name changes: a library loaded under the former name stays in the map and its
    // pointers stay valid.
    NameOf(state, kind) = !fileName.empty()              ? fileName
                          : kind == LinkLibraryKind::Usb ? "libkvrusb.so"
                                                         : "libkvruart.so";
}
