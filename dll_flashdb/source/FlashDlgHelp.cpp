/*
 * Finds the help text of a dialog control by its number in a constant table compiled into the
 * program. The texts are joined from literals and three macros that hold the closing warning and
 * reference lines, so many entries end in the same wording. FlashDlgHelpText walks the table from
 * the front and hands back the stored pointer, or null when no entry has the number. Nothing is
 * built or changed at run time, so calls need no order and share no changing state.
 */
#include "dll_flashdb/source/FlashDlgHelp.h"

namespace {

// Must stay a string literal, since the compiler joins it to the literals beside it. It ends
// without a newline because it closes the text; the line before it in an entry brings the newline,
// or the reference would run on behind the last sentence.
#define DATASHEET "Reference: Flash Device datasheet."
// DATASHEET is replaced where BASEBAND is used, not here, so it has to stay defined until the
// table is complete.
#define BASEBAND "Reference: BaseBand Objective Specification.\n" DATASHEET
// Ends in a newline, unlike the other two, because a reference line follows it: an entry writes
// ASYNC first and BASEBAND after it.
#define ASYNC "   Warning: the interface runs in asynchronous mode.\n"

struct Help {
    // Compared with the number the caller passes. It is a plain int, so nothing in this table ties
    // it to the dlgctl enumerators: a control that is renumbered there must be renumbered here by
    // hand.
    int control;
    // Points to a string literal, which lives as long as the program, so it can be handed out
    // without a copy.
    const char* text;
};

// The lookup does not depend on the order, but of two entries with the same number only the first
// would be found. In the write buffer text the two escaped bytes are the micro sign in UTF-8, so
// the texts must be read as UTF-8. The second escape ends where it should only because the next
// letter, s, is no hexadecimal digit; a letter from a to f would be drawn into it.
constexpr Help kHelp[] = {
    {19009, "-> Manufacturer ID:\n"
            "   Identifier of the manufacturer, as the flash device gives it\n"
            "   in its \"ReadID\" command (one byte).\n" DATASHEET},
    {19010, "-> Bus Data Width:\n"
            "   Width of the data bus of the flash device: 8 or 16 bits.\n" DATASHEET},
    {19011, "-> Cache mode:\n"
            "   Cache mode of the flash device: none, cache read,\n"
            "   cache write, or both.\n" DATASHEET},
    {19012, "-> Command programm offset:\n"
            "   Intel/ST command set only:\n"
            "   0x40 or 0x41 for word or byte programming,\n"
            "   0xE8 or 0xE9 for buffer programming.\n" DATASHEET},
    {19013, "-> Nor Flash Command type:\n"
            "   Intel/ST command set: short command sequences at a fixed address,\n"
            "   such as READ_ID 0x90, ERASE_SETUP 0x20, CONFIRM 0xD0.\n"
            "   AMD/Spansion command set: long command sequences at different\n"
            "   addresses, such as READ_ID 0x90 at 0x555, ERASE_SETUP 0x80 at 0x555\n"
            "   then 0xAA at 0x555 and 0x55 at 0x2AA, CONFIRM 0x30.\n" DATASHEET},
    {19014, "-> Flash part name:\n"
            "   Name of the flash part that matches the device ids 0 to 3.\n"
            "   For a combo-memory chip, the name of the stacked flash.\n" DATASHEET},
    {19015, "-> Device ID0:\n"
            "   First identifier the flash device gives in its \"ReadID\" command.\n" DATASHEET},
    {19016, "-> Device ID1:\n"
            "   Second identifier the flash device gives in its \"ReadID\" command.\n" DATASHEET},
    {19017, "-> Device ID2:\n"
            "   Third identifier the flash device gives in its \"ReadID\" command.\n" DATASHEET},
    {19018, "-> Device ID3:\n"
            "   Fourth identifier the flash device gives in its \"ReadID\" command.\n" DATASHEET},
    {19019, "-> Size of blocks:\n"
            "   Size of the common blocks, in KByte or KWord by the bus width.\n"
            "   With the parameter blocks it gives the addressable space.\n" DATASHEET},
    {19020, "-> Number of Blocks:\n"
            "   Number of common blocks of the flash device.\n" DATASHEET},
    {19021, "-> Size of cache buffer:\n"
            "   Size of the write buffer of the flash device.\n"
            "   For a NAND flash: page size + spare size.\n" DATASHEET},
    {19022, "-> Erase block time:\n"
            "   Time to erase one block, in ms.\n"
            "   Set it between the typical and the maximum time.\n" DATASHEET},
    {19023, "-> Read Busy time:\n"
            "   Time the flash device needs to handle a read, in ms (at least 1 ms).\n" DATASHEET},
    {19024, "-> Write buffer time:\n"
            "   Time to write one cache buffer, in \xC2\xB5s, or one byte or word\n"
            "   without buffer programming.\n" DATASHEET},
    {19025, "-> Nb Top parameters block:\n"
            "   Number of parameter blocks at the top of the flash array.\n" DATASHEET},
    {19026, "-> Nb Bottom parameters block:\n"
            "   Number of parameter blocks at the bottom of the flash array.\n" DATASHEET},
    {19027, "-> Size of parameter blocks:\n"
            "   Size of one parameter block, in the unit of the block size.\n" DATASHEET},
    {19028, "-> External memory interface read setup time:\n"
            "   Time from the address to the start of a read, in ns.\n" ASYNC BASEBAND},
    {19029, "-> External memory interface read turnaround time:\n"
            "   Time after a read before the bus is given to another access, in ns.\n" ASYNC BASEBAND},
    {19030, "-> External memory interface read access time:\n"
            "   Time from the start of a read to valid data, in ns.\n" ASYNC BASEBAND},
    {19031, "-> External memory interface read hold time:\n"
            "   Time the address is held after a read, in ns.\n" ASYNC BASEBAND},
    {19032, "-> External memory interface write turnaround time:\n"
            "   Time after a write before the bus is given to another access, in ns.\n" ASYNC BASEBAND},
    {19033, "-> External memory interface write setup time:\n"
            "   Time from the address to the start of a write, in ns.\n" ASYNC BASEBAND},
    {19034, "-> External memory interface write access time:\n"
            "   Duration of the write strobe, in ns.\n" ASYNC BASEBAND},
    {19035, "-> External memory interface write hold time:\n"
            "   Time address and data are held after a write, in ns.\n" ASYNC BASEBAND},
    {19036, "-> External memory interface read to read turnaround time:\n"
            "   Time between two consecutive reads, in ns.\n" ASYNC BASEBAND},
    {19037, "-> External memory interface write to write turnaround time:\n"
            "   Time between two consecutive writes, in ns.\n" ASYNC BASEBAND},
    {19038, "-> Size of Nand flash page:\n"
            "   Size of one page in bytes, without its spare area.\n" DATASHEET},
    {19039, "-> Size of Nand flash spare:\n"
            "   Size of the spare area of one page, in bytes.\n" DATASHEET},
    {19040, "-> Bad Block information position 1:\n"
            "   Byte offset, in the spare area of the first two pages of each block,\n"
            "   where the manufacturer marks a bad block.\n"
            "   -1 = no position.\n" DATASHEET},
    {19041, "-> Bad Block information position 2:\n"
            "   Second byte offset, in the spare area of the first two pages of each\n"
            "   block, where the manufacturer marks a bad block.\n"
            "   -1 = no position.\n" DATASHEET},
    {19042, "-> Nand data setup time:\n"
            "   Time data must be stable before the write strobe ends, in ns.\n" DATASHEET},
    {19043, "-> Nand data hold time:\n"
            "   Time data must stay stable after the write strobe, in ns.\n" DATASHEET},
    {19044, "-> Nand data width time:\n"
            "   Duration of the read and write strobes, in ns.\n" DATASHEET},
    {19045, "-> Nand busy to ready time:\n"
            "   Time from the end of the busy state to ready, in ns.\n" DATASHEET},
    {19056, "-> Manufacturer Name:\n"
            "   Name of the flash manufacturer; one name per manufacturer id.\n" DATASHEET},
    {19059, "-> Multiplexed Flash status:\n"
            "   Whether the flash is \"muxed\" (addresses and data share the bus)\n"
            "   or not.\n" DATASHEET},
};

#undef ASYNC
#undef BASEBAND
#undef DATASHEET

} // namespace

// The caller must not free the text and may keep the pointer. For 19010 the first entry, 19009,
// does not match and the second one is returned; 19046 matches none and gives null, so the result
// has to be tested before a string is made from it.
const char* FlashDlgHelpText(int controlId) {
    for (const Help& h : kHelp) {
        if (h.control == controlId) {
            return h.text;
        }
    }
    return nullptr;
}
