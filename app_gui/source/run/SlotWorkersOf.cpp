/*
 * Sets the link library file names, then builds the slots' sequencers of the asked kind; it also
 * words why a library did not bind, by loading it afresh and looking its functions up again.
 */
#include "run/SlotWorkersOf.h"

#include "app_sequencer/source/LinkLibrary.h"
#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/SingleFileSequencer.h"
#include "link/LinkInterface.h"
#include "platform/library/Library.h"

std::string DescribeBindFailure(bool serial) {
    const std::string file = LinkLibraryFileName(serial ? LinkLibraryKind::Uart : LinkLibraryKind::Usb);
    platform::Library library;
    if (!library.Load(file)) {
        return file + ": " + library.Error();
    }
    // Filled only to learn which names are absent; it goes with the local library on return.
    LinkFunctions fn;
    std::string missing;
    for (const char* absent :
         BindLinkExports(fn, serial, [&library](const char* name) { return library.Symbol(name); })) {
        // Two absent names A and B read "missing A, B".
        missing += missing.empty() ? "missing " : ", ";
        missing += absent;
    }
    // This second try may find nothing absent, yet the text must still give a reason.
    return file + ": " + (missing.empty() ? std::string("cannot be bound") : missing);
}

void UseLinkLibraryNames(const LinkLibraryNames& names) {
    SetLinkLibraryFileName(LinkLibraryKind::Uart, names.uart);
    SetLinkLibraryFileName(LinkLibraryKind::Usb, names.usb);
}

std::unique_ptr<ISlotWorkers> MakeSlotWorkers(const LoaderResourceTable& loaders, LinkLibraryNames names,
                                              uint8_t kind) {
    UseLinkLibraryNames(names);
    if (kind == SEQUENCER_KIND_SINGLE_FILE) {
        return std::make_unique<CSlotWorkersOf<CSingleFileSequencer>>(loaders);
    }
    // Every kind value but the single-file one ends here.
    return std::make_unique<CSlotWorkersOf<CMultipleFileSequencer>>(loaders);
}
