// Binding the link libraries by name from the programs' folder, and the version check.

#include "SequencerFixture.h"

#include "app_sequencer/source/LinkLibrary.h"
#include "link/LinkCommands.h"
#include "platform/library/Library.h"

#include <gmock/gmock.h>

using testing::ElementsAre;

namespace seqtest {
namespace {

// The exports a binding of that kind fills.
std::vector<void*> Bound(const LinkFunctions& f) {
    // ComRegisterProgressCallback is kept out of this list because a serial binding leaves it
    // untouched, so the tests check it on its own. The casts give the differing function types one
    // type that a vector can hold.
    return {reinterpret_cast<void*>(f.ComSendCmd),     reinterpret_cast<void*>(f.ComConfigInitDialog),
            reinterpret_cast<void*>(f.ComAbortDialog), reinterpret_cast<void*>(f.ComChangeConfig),
            reinterpret_cast<void*>(f.ComCloseDialog), reinterpret_cast<void*>(f.GetDllVersion),
            reinterpret_cast<void*>(f.ComSetAbort)};
}

bool AllSet(const std::vector<void*>& pointers) {
    return std::all_of(pointers.begin(), pointers.end(), [](void* p) { return p != nullptr; });
}

// Not the opposite of AllSet: a table filled in part fails both, so a binding that stops half-way
// is caught by either check.
bool NoneSet(const std::vector<void*>& pointers) {
    return std::all_of(pointers.begin(), pointers.end(), [](void* p) { return p == nullptr; });
}

TEST(LinkBinding, HoldsOnlyTheKindBoundLast) {
    CTestSequencer seq;
    ASSERT_TRUE(seq.Link().BindUart());
    const platform::Library* uart = seq.UartLib();
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(seq.UsbLib(), nullptr);
    EXPECT_EQ(seq.LinkLib(), uart);
    EXPECT_TRUE(AllSet(Bound(seq.Link().Functions())));
    EXPECT_EQ(seq.Link().Functions().ComRegisterProgressCallback, nullptr) << "the serial library has none";
    // The expected address is looked up in the library itself, which shows that the table was
    // filled from this library and not from the other kind.
    EXPECT_EQ(seq.Link().Functions().ComSendCmd, uart->Bind<KORVANE_ComSendCmd_t>("KORVANE_ComSendCmd"));

    ASSERT_TRUE(seq.Link().BindUsb());
    const platform::Library* usb = seq.UsbLib();
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(seq.UartLib(), nullptr);
    EXPECT_EQ(seq.LinkLib(), usb);
    EXPECT_NE(seq.Link().Functions().ComRegisterProgressCallback, nullptr);
    EXPECT_EQ(seq.Link().Functions().ComSendCmd, usb->Bind<KORVANE_ComSendCmd_t>("KORVANE_ComSendCmd"));
    const auto progress = seq.Link().Functions().ComRegisterProgressCallback;

    // Going back to serial refills the seven pointers of Bound but does not clear the progress
    // callback from the USB binding. A non-null callback is therefore no sign that USB is bound;
    // UsbLib() and UartLib() tell that.
    ASSERT_TRUE(seq.Link().BindUart());
    EXPECT_EQ(seq.UartLib(), uart) << "loaded once for the process";
    EXPECT_EQ(seq.UsbLib(), nullptr);
    EXPECT_EQ(seq.Link().Functions().ComRegisterProgressCallback, progress) << "left as it was";
    EXPECT_TRUE(seq.Link().CheckVersion());
    // rfind with position 0 can match at the start alone, so 0 means that the text begins with the
    // name and anything else gives npos.
    EXPECT_EQ(seq.Link().Version().rfind("UART", 0), 0u);

    // Another sequencer shares the loaded library; nothing is unloaded under the first.
    CTestSequencer other;
    ASSERT_TRUE(other.Link().BindUsb());
    EXPECT_EQ(other.UsbLib(), usb);
    ASSERT_TRUE(other.Link().CheckVersion());
    EXPECT_EQ(other.Link().Version().rfind("USB_QVRM", 0), 0u);
}

TEST(LinkBinding, AnAbsentLibraryLeavesThePointersEmpty) {
    CTestSequencer seq;
    // USB is bound first so that there is something to lose: the failed serial binding must empty
    // the seven functions and drop the USB library too, not fall back to it.
    ASSERT_TRUE(seq.Link().BindUsb());
    const auto progress = seq.Link().Functions().ComRegisterProgressCallback;
    SetLinkLibraryFileName(LinkLibraryKind::Uart, "libkvrabsent.so");
    EXPECT_FALSE(seq.Link().BindUart());
    EXPECT_EQ(LinkLibraryFileName(LinkLibraryKind::Uart), "libkvrabsent.so");
    SetLinkLibraryFileName(LinkLibraryKind::Uart, "");
    EXPECT_EQ(LinkLibraryFileName(LinkLibraryKind::Uart), "libkvruart.so");
    EXPECT_TRUE(NoneSet(Bound(seq.Link().Functions())));
    EXPECT_EQ(seq.Link().Functions().ComRegisterProgressCallback, progress);
    EXPECT_EQ(seq.UartLib(), nullptr);
    EXPECT_EQ(seq.UsbLib(), nullptr);
    EXPECT_FALSE(seq.Link().CheckVersion()) << "no version function to call";
    EXPECT_EQ(seq.Link().Send(CMD_BR_EXECUTE, {}, {}, 1000), COMERR_NOTINITIALIZED)
        << "an empty pointer is not called";
    seq.CloseSeq();
}

// A library of another making with the system's exports alone: either kind binds from it, over one bound
// before, and every function is its own.
TEST(LinkBinding, ALibraryOfTheSystemsExportsAloneBindsEitherKind) {
    struct Case {
        LinkLibraryKind kind;
        const char* file;
        const char* version;
    };
    for (const Case& c : {Case{LinkLibraryKind::Uart, "libkvrownuart.so", "UART"},
                          Case{LinkLibraryKind::Usb, "libkvrownusb.so", "USB_QVRM"}}) {
        SCOPED_TRACE(c.file);
        const bool serial = c.kind == LinkLibraryKind::Uart;
        CTestSequencer seq;
        const auto bind = [&] { return serial ? seq.Link().BindUart() : seq.Link().BindUsb(); };
        ASSERT_TRUE(bind());
        SetLinkLibraryFileName(c.kind, c.file);
        const bool bound = bind();
        // The name is set per kind and not per sequencer, so it is put back before any check. A
        // failing ASSERT returns from the test and would leave the name for later ones.
        SetLinkLibraryFileName(c.kind, "");
        EXPECT_TRUE(bound);
        ASSERT_NE(seq.LinkLib(), nullptr);
        LinkFunctions names;
        for (const LinkExport& e : LinkExports(names)) {
            // The comparison works in both directions: a required export that is missing fails it,
            // and so does an extra one that this kind does not require.
            EXPECT_EQ(seq.LinkLib()->Symbol(e.name) != nullptr,
                      UseOf(e.kind, serial) == LinkExportUse::Require)
                << e.name << ": the library has the system's own exports and no more";
        }
        EXPECT_TRUE(AllSet(Bound(seq.Link().Functions())));
        EXPECT_EQ(seq.Link().Functions().ComSendCmd,
                  seq.LinkLib()->Bind<KORVANE_ComSendCmd_t>("KORVANE_ComSendCmd"));
        // Null on the serial pass because this new sequencer has had no USB binding; a callback
        // from an earlier one would have stayed.
        EXPECT_EQ(seq.Link().Functions().ComRegisterProgressCallback == nullptr, serial);
        EXPECT_TRUE(seq.Link().CheckVersion());
        EXPECT_EQ(seq.Link().Version().rfind(c.version, 0), 0u);
    }
}

class UnboundLink : public SequencerFixture {};

TEST_F(UnboundLink, AnOpenWithoutALibrarySaysWhichOneAndEnds) {
    UseTarget(1);
    seq->SetUsbSelected(1);
    seq->SetUartSelected(0);
    SetLinkLibraryFileName(LinkLibraryKind::Usb, "libkvrabsent.so");
    // The binding fails while the absent name is set. The name is put back before the run, so the
    // warning below shows the default name, and the run does not make up for the failed binding.
    EXPECT_FALSE(seq->Link().BindUsb());
    SetLinkLibraryFileName(LinkLibraryKind::Usb, "");
    Start();
    host.advance = false;
    seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
    seq->Post(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, 0, 0);
    // Run reports on its own job. The opening fails in the messages posted before it, so the empty
    // job still succeeds, and its end shows that they were handled.
    ASSERT_TRUE(host.Run(*seq, [] {}));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING),
                ElementsAre("Link library libkvrusb.so not loaded"));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 100 - Error during Communication initialization"));
    EXPECT_EQ(seq->GetFsmState(), SEQ_FINISH);
}

TEST(LinkVersion, BeginsWithTheNameOfALinkLibrary) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The name has to stand at the very start and be complete: "xUART" has it one letter too late,
    // "USB_QVR" lacks the last letter of "USB_QVRM". What follows the name is free.
    const Case cases[] = {{"USB_QVRM_2.5.2", true}, {"UART_x", true},   {"UART", true},
                          {"xUART", false},         {"USB_QVR", false}, {"", false}};
    CTestSequencer seq;
    fakelink::Reset();
    seq.Link().UseFunctions(fakelink::Functions());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fakelink::S().version = c.text;
        EXPECT_EQ(seq.Link().CheckVersion(), c.ok);
        // The text is kept even when the check refuses it.
        EXPECT_EQ(seq.Link().Version(), c.text);
    }
}

} // namespace
} // namespace seqtest
