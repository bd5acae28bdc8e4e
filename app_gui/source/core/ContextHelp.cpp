/*
 * Builds the context-help text for a main-window control from its id. ContextHelpText answers the
 * ids whose text depends on the check boxes or is written out whole, and sends the others through
 * Find to a constant table, whose rows Help lays out. An id without a titled row gives nullopt, so
 * the caller can tell "no help" from a text. Apart from the table, which is built once and never
 * changed, no state is kept between calls.
 */
#include "core/ContextHelp.h"

#include "core/MainView.h"

#include <array>
#include <vector>

namespace {

// A title line, a line holding one blank, the explanation indented, and the closing tab line.
std::string Help(const char* title, const std::vector<const char*>& lines) {
    // The title becomes a std::string first, because two plain C strings cannot be joined with +.
    // A null title would be undefined behaviour here, so callers must rule it out. With title "T"
    // and lines "a" and "b" the result is "T\n \n     a\n     b\n     \t ".
    std::string text = std::string(title) + "\n \n";
    for (const char* line : lines) {
        text += std::string("     ") + line + "\n";
    }
    // The closing line has no newline after it, so the text ends in five blanks, a tab and a
    // blank.
    return text + "     \t ";
}

// One row of the help table. It holds bare pointers and copies no text, which works because the
// rows are filled from string literals that last as long as the program.
struct Entry {
    int id;
    // Null marks a row without a text of its own; ContextHelpText then returns nullopt.
    const char* title;
    // Each element is one displayed line. Adjacent literals without a comma between them join into
    // one element, so a comma lost between two rows of text silently merges two lines.
    std::vector<const char*> lines;
};

// The array size must follow the number of rows: too many rows fail to compile, while too few
// leave value-initialised entries with id 0 and a null title at the end.
const std::array<Entry, 22>& Entries() {
    // Built on the first call and kept until the program exits, so the reference returned here and
    // the pointers Find hands out stay valid between calls.
    static const std::array<Entry, 22> entries = {{
        {mainctl::Location,
         "-> Location: ",
         {"Memory location of the current target that receives the download.",
          "Only the locations the target has are listed."}},
        {mainctl::Address,
         "-> Base Address: ",
         {"Base address of the chosen location, in hexadecimal.",
          "It can be changed for the User Defined location only."}},
        {mainctl::Offset,
         "-> Offset field: ",
         {"Start of the custom erase or upload area, in hexadecimal, counted from the base address.",
          "Used with the Custom option only."}},
        {mainctl::Length,
         "-> Length field: ",
         {"Size of the custom erase or upload area, in hexadecimal.", "Used with the Custom option only."}},
        {mainctl::Advanced,
         "-> Advanced dialog box: ",
         {"Opens the advanced settings of the current target: loader file, upload file, OTP registers",
          "and the loader's debug features."}},
        {mainctl::FlashDbViewer,
         "-> Flash Database Editor: ",
         {"Opens the editor of the flash database: the flash devices the loaders get their parameters for.",
          "START is not available while the editor is open."}},
        {mainctl::UploadMode,
         "-> Upload mode: ",
         {"Standard: the memory is read back as the loader returns it.",
          "Raw: pages are read back with their spare area.",
          "Auto: each partition is read back the way its partition table describes it."}},
        {mainctl::Security,
         "-> Security dialog box: ",
         {"Opens the security settings of the current target: keys, signatures and the files made from "
          "them."}},
        {mainctl::Erase,
         "-> Erase command: ",
         {"Erases the memory of the location before the download, as the erase option says."}},
        {mainctl::Write,
         "-> Write command: ",
         {"Writes the application file, or the partitions of the partition tables, into the location."}},
        {mainctl::Exec,
         "-> Execute command: ",
         {"Starts the downloaded application when the download is done."}},
        {mainctl::Upload,
         "-> Upload command: ",
         {"Reads the memory of the location back into a file, as the upload option says.",
          "Upload does not combine with Erase, Write, Exec, CalcSign, Verify or BurnOtp."}},
        {mainctl::BurnOtp,
         "-> Burn OTP command: ",
         {"Burns the One Time Programmable registers with the values of the OTP settings.",
          "A burnt register cannot be changed again."}},
        {mainctl::CalcSign,
         "-> Calc. Signature command: ",
         {"Computes the signature of the downloaded application and writes it into its signature area."}},
        {mainctl::SkipLoaderDwl,
         "-> Skip Loader Download: ",
         {"The loader is not downloaded: the phone is expected to run it already."}},
        {mainctl::Verify,
         "-> Verify command: ",
         {"Reads every written block back and compares it with what was sent."}},
        {mainctl::CheckCrc,
         "-> Check CRC on Partitions : ",
         {"After each partition is written, the CRC-32 the loader computes over it is compared with",
          "the CRC of its image. Needs the Write command."}},
        {mainctl::SpecificLocationType,
         "-> Secific Location: ",
         {"What is wired to the chip select of the location: Static RAM, NOR Flash or Pellix Flash."}},
        {mainctl::ReadOtp,
         "-> Read OTP command: ",
         {"Reads the One Time Programmable registers of the chip and shows them on the slot's page."}},
        {mainctl::PageSize,
         "-> Page Size for CRC on Raw Binaries: ",
         {"Page size with which the CRC of file-system images is computed for the CRC check on partitions.",
          "Page+Spare takes the pages with their spare area."}},
        {mainctl::PageSizeLabel, nullptr, {}},
        {mainctl::UsbViewer,
         "-> USB Viewer: ",
         {"Opens the list of the USB download devices connected to this computer.", "",
          "For each device it shows the vendor and product ids, the port it is plugged into, its instance "
          "id,",
          "its interface name and the slot that serves it. The list follows the devices as they arrive and",
          "leave.", "",
          "With simulated phones each row also offers Replug, Unplug and Plug: the operator's hand on the",
          "cable."}},
    }};
    return entries;
}

// Linear search in table order. If an id were listed twice, the first row would win and the second
// would never be shown.
const Entry* Find(int id) {
    for (const Entry& e : Entries()) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

// The two flags matter for EraseOption only; for other controls they are ignored.
std::optional<std::string> ContextHelpText(int controlId, bool eraseChecked, bool uploadChecked) {
    switch (controlId) {
    case mainctl::EraseOption:
        // Erase is tested before upload, so with both flags true the erase text is returned. Its
        // list has "Complete", which the upload list does not.
        if (eraseChecked) {
            return Help("-> Erase option is either one of: ",
                        {"Complete: the whole memory of the location is erased.",
                         "Partition: each partition of the partition tables is erased over its size.",
                         "Binary: the memory is erased over the size of the application file.",
                         "Custom: the memory is erased from Offset over Length."});
        }
        if (uploadChecked) {
            return Help("-> Upload option is either one of: ",
                        {"Partition: each partition of the partition tables is read back over its size.",
                         "Binary: the memory is read back over the size of the application file.",
                         "Custom: the memory is read back from Offset over Length."});
        }
        // Reached when neither command is checked. This text bypasses Help and spells out the same
        // blank line, indent and closing tab line by hand, so a change to Help's layout must be
        // repeated here and in the SwBackdoor text.
        return std::string(
            "-> Erase or Upload option: \n \n     Select Erase or Upload command in order to get "
            "context help.\n     \t ");
    case mainctl::SwBackdoor:
        return std::string("-> USB software backdoor : \n \n     If checked, a specific AT command will be "
                           "sent upon virtual port "
                           "com enumeration.\n     The software backdoor mechanism allows to force bootrom "
                           "enumeration on USB "
                           "DFU scheme without key press but requires that the application programmed in "
                           "Flash manages the AT "
                           "Command and upon reception, is capable of performing a watchdog reset with "
                           "parameters.\n     \n     "
                           "The application that boots up should supports the same USB Sw Backdoor scheme "
                           "than the Ostrel.\n     "
                           "Contact OSTREL team for more information. \n     \t ");
    case mainctl::PageSizeLabel:
        // Changing the id and leaving the switch lets the lookup below run as if PageSize had been
        // asked for, so the wording is kept in one place.
        controlId = mainctl::PageSize; // the label shares the list's text
        break;
    default:
        break;
    }
    const Entry* entry = Find(controlId);
    // Both tests are needed before Help: the first covers ids that are not in the table, the
    // second rows whose title is null, which Help cannot take.
    if (entry == nullptr || entry->title == nullptr) {
        return std::nullopt;
    }
    return Help(entry->title, entry->lines);
}
