#pragma once

#include "run/RunFacts.h"
#include "run/StartHold.h"

#include "app_target/source/HeldRelease.h"

#include <functional>
#include <optional>
#include <string>

class CTargetConfig;
class ITableSource;

// A START press (mainctl::Start reading "&START"): the operator's choices checked, the release held,
// the checks that read what was held, the device count and the run's slots set up.
//
// The press holds its release on a thread of its own (CStartHold) while the window goes on drawing and
// answering: the steps before the hold run at the press, the rest once the hold answered, both on the
// window's thread. Meanwhile START, the panel and the device count take no change, the wait box shows
// how far the hold is and stays up until its end, and the operator may cancel START from the box.
class CStartPress {
public:
    static constexpr int kMaxUsbDevices = 8;
    static constexpr int kMaxUartDevices = 4;

    // `services` and `run` are the run control's, and outlive the press.
    CStartPress(RunControlServices& services, RunFacts& run);
    ~CStartPress();
    CStartPress(const CStartPress&) = delete;
    CStartPress& operator=(const CStartPress&) = delete;

    // The press, once its CALL line is written and the wait box is up.
    void Begin();
    // From Begin to the press's end (its hold and what follows it).
    bool InFlight() const { return m_bInFlight; }
    // The window closes: a press in flight ends here, its hold stopped and waited for, nothing of its
    // release left held. Nothing else of the press is done.
    void Cancel();

    // The application file, the upload file and the location address allow a run.
    bool CheckMmiParameters(CTargetConfig& target);

    // START's hold of the release in its three steps. First, on the window's thread, what the hold needs
    // of the run's tables (the Tolvo table's when it is selected), summed as START's checks and, with a
    // page size, its CRCs need them; the copies lie in the files' own folders, else in the working folder.
    ReleaseToHold TakeReleaseToHold(std::optional<int> crcPageSize, bool check) const;
    // Then HoldWholeRelease (HeldRelease.h), on the hold's own thread (CStartHold). Last, on the window's
    // thread, its result given to the tables: empty when held; else what the operator reads, and nothing
    // stays held.
    std::string GiveHeldRelease(ReleaseHold hold);

private:
    // The steps after the hold: its refusal, the MD5 check, block 0, the log check, the device count
    // and the run.
    void AfterHold(const std::string& refusal);
    // The hold threw: the press ends in a box that names what failed.
    void HoldFailed(const std::string& what);
    // Escape on the wait box, or its close request, while the hold runs: the hold stopped and waited
    // for, nothing held, no run, the window as before the press.
    void CancelByOperator();
    // START and the panel disabled for the hold, and given back as the press ends: locked for the run
    // when it started, free when it was refused.
    void LockForHold();
    // The press's end: what the tables hold for it let go, the message box when there is a message,
    // the wait box closed, START and the panel given back (see LockForHold).
    void End(const std::string& message = {});
    void StartRun(CTargetConfig& target);
    void DropReleases();
    // The main log names each held file (once, when both tables hold it) that no MD5 check of this START
    // compared with a list line that agreed.
    void LogUncheckedFiles();
    // A Write run sends every selected image of its selected tables: one START could not hold refuses
    // the run now, in a box and in the main log. The refusal, or empty.
    std::string RefuseUnheldImages(bool write);
    // Nor can it write one that is not page+spare and holds more bytes than its partition: that image
    // fails the block margin on every phone, after the boot ROM's steps (an OTP burn among them). The
    // refusal, or empty.
    std::string RefuseOverrunImages(bool write);
    // The first refusal `refusal` words for a selected image of a selected table (in table order, the
    // main table first), written to the main log too; empty when it words none.
    std::string FirstSelectedImageRefusal(
        const std::function<std::string(const ITableSource&, int, const CPartition&, const HeldFile*)>&
            refusal);
    // A message box, the press marked failed (the press goes on).
    void Refuse(const std::string& message);
    // The number of devices (edit mainctl::DeviceCount) within the link's bounds; false with the message
    // shown.
    bool TakeDeviceCount();
    void RefuseCount(const std::string& message);

    RunControlServices& m_s;
    RunFacts& m_run;
    bool m_bFailed = false;
    bool m_bInFlight = false;

    // What the press took before its hold, for the steps after it.
    struct Taken {
        bool erase = false;
        bool write = false;
        bool locked = false;        // LockForHold disabled START and the panel
        bool boxesEnabled = false;  // "Main" and "Tolvo" as the press found them
        bool logChecked = false;    // the log check ran: the boxes stay disabled until STOP
        bool countReadOnly = false; // the device count as the press found it
        bool countTaken = false;    // the count step ran, and left the edit as its answer wants it
    };
    Taken m_taken;
    CStartHold m_hold;
};
