// The context help of the main window's controls.

#include "core/ContextHelp.h"
#include "core/MainView.h"

#include <gtest/gtest.h>

namespace {

// A control and the exact start of its help text.
struct HelpCase {
    int id;
    const char* title;
};

// Titles are compared character by character, including the blank before or after the colon, so a
// change to a title in the help has to be made here too.
const HelpCase kTitles[] = {
    {mainctl::Location, "-> Location: "},
    {mainctl::Address, "-> Base Address: "},
    {mainctl::Offset, "-> Offset field: "},
    {mainctl::Length, "-> Length field: "},
    {mainctl::Advanced, "-> Advanced dialog box: "},
    {mainctl::UsbViewer, "-> USB Viewer: "},
    {mainctl::FlashDbViewer, "-> Flash Database Editor: "},
    {mainctl::UploadMode, "-> Upload mode: "},
    {mainctl::Security, "-> Security dialog box: "},
    {mainctl::PageSize, "-> Page Size for CRC on Raw Binaries: "},
    {mainctl::PageSizeLabel, "-> Page Size for CRC on Raw Binaries: "},
    {mainctl::Erase, "-> Erase command: "},
    {mainctl::Write, "-> Write command: "},
    {mainctl::Exec, "-> Execute command: "},
    {mainctl::Upload, "-> Upload command: "},
    {mainctl::BurnOtp, "-> Burn OTP command: "},
    {mainctl::CalcSign, "-> Calc. Signature command: "},
    {mainctl::SwBackdoor, "-> USB software backdoor : "},
    {mainctl::SkipLoaderDwl, "-> Skip Loader Download: "},
    {mainctl::Verify, "-> Verify command: "},
    {mainctl::CheckCrc, "-> Check CRC on Partitions : "},
    {mainctl::SpecificLocationType, "-> Secific Location: "},
    {mainctl::ReadOtp, "-> Read OTP command: "},
};

} // namespace

TEST(ContextHelp, EachControlsTextHasItsTitleAndTheLayout) {
    for (const HelpCase& c : kTitles) {
        // Both flags are false, so these texts must be available without Erase or Upload being
        // selected.
        const std::optional<std::string> text = ContextHelpText(c.id, false, false);
        // Has to stop the test, since the checks below dereference the optional.
        ASSERT_TRUE(text) << c.id;
        // rfind with position 0 tests the start of the text only: for the first row it must begin
        // with "-> Location: ", followed by the line breaks and the indent of the body.
        EXPECT_EQ(text->rfind(std::string(c.title) + "\n \n     ", 0), 0u) << c.id << ": " << *text;
        EXPECT_TRUE(text->ends_with("\n     \t ")) << c.id;
    }
}

TEST(ContextHelp, TheLabelOfThePageSizeListSharesItsText) {
    // Two empty results would compare equal as well; the table above, which has both ids, makes
    // sure that there is a text.
    EXPECT_EQ(ContextHelpText(mainctl::PageSizeLabel, false, false),
              ContextHelpText(mainctl::PageSize, false, false));
}

TEST(ContextHelp, ControlsWithoutHelp) {
    // The element type is spelled out so that the control ids and the plain 0 form one list of
    // int.
    for (int id : std::initializer_list<int>{mainctl::Start, mainctl::Tree, mainctl::DeviceCount,
                                             mainctl::Help, mainctl::TraceTabs, 0}) {
        // Both flags are set, to show that a selected command does not give these ids a text
        // either.
        EXPECT_FALSE(ContextHelpText(id, true, true)) << id;
    }
}

// The second argument stands for Erase and the third for Upload. With both set Erase wins, Upload
// counts only without it, and with neither the text asks for a selection.
TEST(ContextHelp, TheOptionListFollowsEraseThenUpload) {
    EXPECT_EQ(
        ContextHelpText(mainctl::EraseOption, true, true)->rfind("-> Erase option is either one of: ", 0),
        0u);
    EXPECT_EQ(
        ContextHelpText(mainctl::EraseOption, false, true)->rfind("-> Upload option is either one of: ", 0),
        0u);
    EXPECT_EQ(*ContextHelpText(mainctl::EraseOption, false, false),
              "-> Erase or Upload option: \n \n     Select Erase or Upload command in order to get context "
              "help.\n     \t ");
}

// Compares the whole text, whereas the table test looks only at the start and the end.
TEST(ContextHelp, TheBackdoorTextIsTheSystemsOwn) {
    EXPECT_EQ(
        *ContextHelpText(mainctl::SwBackdoor, false, false),
        "-> USB software backdoor : \n \n     If checked, a specific AT command will be sent upon virtual "
        "port com enumeration.\n     The software backdoor mechanism allows to force bootrom enumeration on "
        "USB DFU scheme without key press but requires that the application programmed in Flash manages the "
        "AT Command and upon reception, is capable of performing a watchdog reset with parameters.\n     \n "
        "    The application that boots up should supports the same USB Sw Backdoor scheme than the "
        "Ostrel.\n     Contact OSTREL team for more information. \n     \t ");
}

TEST(ContextHelp, TheUsbViewerTextDescribesTheInProgramList) {
    const std::string text = *ContextHelpText(mainctl::UsbViewer, false, false);
    // Only one word that must appear and one that must not are checked, which leaves the rest of
    // the wording free to change.
    EXPECT_NE(text.find("Replug"), std::string::npos);
    EXPECT_EQ(text.find("USBDeview"), std::string::npos);
}
