// Network components of the package: removed through the network configuration, with the write lock
// and COM released on every path.

#include "UninstallerFixture.h"

namespace {

using platform::ui::BoxAnswer;

// A machine where nothing but the network components asks for a restart.
constexpr const char* kMachine = R"(os win7-x64
[HKEY_LOCAL_MACHINE\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532}]
"VIDPID0000"="3A9B/2B0A"
)";
// With the service keys left alone, an exit code of 2 can come only from the network components.
// The blank at the end is needed because the cases append their own options directly.
constexpr const char* kRunOptions = "-quiet -leaveserviceregistrykey ";

class Network : public UninstallerTest {
protected:
    // Keeps the lines that begin with "netcfg ". The search is pinned to position 0, so a line
    // with the word further along is dropped. The vector is taken by value, so the caller's list
    // is not changed.
    static std::vector<std::string> NetCfg(std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& l) { return l.rfind("netcfg ", 0) != 0; });
        return lines;
    }
    // The profile has two lists of component ids, and they are worked through separately: a cancel
    // or a failure in one does not stop the other.
    DriverPackageProfile WithComponents(std::vector<std::string> first,
                                        std::vector<std::string> second = {}) {
        DriverPackageProfile p = QuenbyProfile();
        p.network_components_1 = std::move(first);
        p.network_components_2 = std::move(second);
        return p;
    }
};

TEST_F(Network, WithoutComponentsNoComCallIsMade) {
    Seed(kMachine);
    EXPECT_EQ(Run(kRunOptions), 0);
    EXPECT_FALSE(Has(Added(), "netcfg"));
}

// Either step may ask for the restart, DeInstall or Apply, and 0x0004A020 is the answer that does.
// It is a success code, as its top bit is clear, while 0x80004005 has that bit set and is a
// failure. A failed DeInstall leaves the result at 0.
TEST_F(Network, ARestartTheComponentsNeedEndsTheRunWithTwoUnlessMsiMode) {
    const struct {
        const char* deinstall;
        const char* apply;
        const char* options;
        int result;
    } cases[] = {
        {"0", "0", "", 0},          {"0x0004A020", "0", "", 2},
        {"0", "0x0004A020", "", 2}, {"0x0004A020", "0", "-msi_mode", 0},
        {"0x80004005", "0", "", 0}, // DeInstall failed: nothing was removed
    };
    for (const auto& c : cases) {
        // Each case has its own machine, because a run takes the component away and the next case
        // needs it there.
        testsupport::TempDir dir;
        std::string error;
        ASSERT_TRUE(winsim::SeedMachine(std::string(kMachine) + "netcfg component ms_quenby DeInstall=" +
                                            c.deinstall + " Apply=" + c.apply + "\n",
                                        dir.path(), dir.path() / "m", &error))
            << error;
        winsim::Machine m(dir.path() / "m");
        platform::ui::CScriptedDialogs shown;
        CDialogsUi ui(shown, [](const UninstallDialogTexts&, const std::function<int()>&) { return 0; });
        const DriverPackageProfile p = WithComponents({"ms_quenby"});
        EXPECT_EQ(RunUninstaller(p, m, ui, std::string(kRunOptions) + c.options), c.result)
            << c.deinstall << " " << c.apply << " " << c.options;
        const std::string dump = winsim::DumpMachine(dir.path() / "m");
        // The balance counts COM starts against releases. It must be 0 in the failing case as well
        // as in the good ones.
        EXPECT_NE(dump.find("netcfg [com] Balance=0\n"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("Holder"), std::string::npos) << "the write lock is released";
    }
}

// The lock is held for the first two attempts. The list {a, b} uses up the first and is cancelled,
// the list {c} uses up the second and retries, and the third attempt gets the lock. So c is
// removed, while a and b stay.
TEST_F(Network, CancelAtTheLockQuestionEndsItsListOnlyAndRetryTriesAgain) {
    Seed(std::string(kMachine) + "netcfg component a\nnetcfg component b\nnetcfg component c\n"
                                 "netcfg lock Holder=\"Network Connections\" FreeAfterRetries=2\n");
    // Answers are used in the order they are queued: Cancel goes to the list with a and b, Retry
    // to the list with c.
    boxes.AnswerBox(BoxAnswer::Cancel);
    boxes.AnswerBox(BoxAnswer::Retry);
    EXPECT_EQ(Run(kRunOptions, WithComponents({"a", "b"}, {"c"})), 0);
    const std::string box =
        "box plain Retry/Cancel \"Could not uninstall network service\\protocol\" Please close the "
        "following application and click 'Retry' to uninstall or click 'Cancel' to skip "
        "uninstallation:\\nNetwork Connections -> ";
    EXPECT_EQ(Events(), (std::vector<std::string>{box + "Cancel", box + "Retry", "DeInstall c 0x00000000"}))
        << Listing(Events());
    // The holder and its counter vanish from the dump along with c, because the lock was taken and
    // given back. A line for a or b here would mean that the cancelled list went on.
    EXPECT_EQ(NetCfg(Removed()),
              (std::vector<std::string>{"netcfg [component c]", "netcfg [lock] Holder=Network Connections",
                                        "netcfg [lock] FreeAfterRetries=2"}))
        << Listing(Removed());
    EXPECT_EQ(NetCfg(AddedState()), (std::vector<std::string>{"netcfg [com] Balance=0"}))
        << Listing(AddedState());
}

// "after" and "never" are both installed and would come off if tried. They stay because the id
// before each ends its list, one by a failed DeInstall and one by not being found. Neither failure
// changes the exit code.
TEST_F(Network, AFailingComponentEndsItsListAndAMissingOneToo) {
    DriverPackageProfile p = WithComponents({"broken", "after"}, {"missing", "never"});
    p.network_lock_caption = "Network";
    Seed(std::string(kMachine) +
         "netcfg component broken DeInstall=0x80004005\nnetcfg component after\nnetcfg component never\n");
    EXPECT_EQ(Run(kRunOptions, p), 0);
    EXPECT_EQ(Events(), (std::vector<std::string>{"DeInstall broken 0x80004005"})) << Listing(Events());
    EXPECT_TRUE(NetCfg(Removed()).empty()) << Listing(Removed());
}

} // namespace
