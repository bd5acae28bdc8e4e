/*
 * Mirrors the current target's settings into the controls of the target panel and carries the
 * operator's changes back into the target, its memory devices and its scenario. The text and flag
 * fields sit in between: ReadValues fills them from the view, WriteValues shows them. Command
 * clicks end in UpdateCommandMask, which turns the boxes into the scenario's mask, and
 * UpdateEraseUploadPanel then derives the boxes from that mask again. Since UpdateCommandMask
 * starts by reading the view, a handler that changes a flag has to write it to the view first.
 * RefreshPanel goes the other way and shows a whole target.
 */
#include "panel/PanelModel.h"

#include "app_target/source/MemoryDevice.h"
#include "app_target/source/NumberText.h"
#include "app_target/source/Scenario.h"
#include "app_target/source/TargetConfig.h"
#include "app_target/source/TargetType.h"
#include "core/SettingsStore.h"
#include "core/WaitBox.h"
#include "panel/LinkChoice.h"
#include "panel/PanelText.h"
#include "panel/TableDialogs.h"
#include "panel/TargetSettingsDialogs.h"
#include "platform/path/Path.h"
#include "platform/ui/Dialogs.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace {

using paneltext::FolderOf;
using paneltext::Hex8;
using platform::ui::FileFilter;

// Indexed by target type, like m_hFamily, so the order has to follow the TARGET_TYPE constants.
constexpr std::array<const char*, CPanelModel::kFamilies> kFamilyNames = {
    "Dunaro Family", "TavixQ Family", "TavixR Family", "Selka Family", "Merow Family", "Velbo Family"};
// These texts are compared with what the combo boxes show, so they have to match the names that
// the memory devices supply for the entries.
constexpr const char* kNandLocation = "NAND Interface";
constexpr const char* kNorFlash = "NOR Flash";
constexpr const char* kPellixFlash = "Pellix Flash";

// Both lists are indexed by the option and mode codes of the scenario; a new code needs its text
// at the same position.
const std::array<const char*, 4> kEraseOptions = {"Complete", "Partition", "Binary", "Custom"};
const std::array<const char*, 3> kUploadModes = {"Standard", "Raw", "Auto"};

const std::vector<FileFilter> kTableAndBinaryFilters = {
    {"Partition table Files (*.ptt)", "*.ptt"},
    {"Binary files (*.bin;*.cla)", "*.bin *.cla"},
    {"All files (*.*)", "*.*"},
};
const std::vector<FileFilter> kBinaryFilters = {
    {"Binary files (*.bin;*.cla)", "*.bin *.cla"},
    {"All files (*.*)", "*.*"},
};

// The edits take hexadecimal text: an optional "0x", digits up to the first other character.
uint32_t ParseHex(const std::string& text, std::size_t maxChars) {
    // Stays 0 when the text has no digit. The callers pass 10 characters, room for "0x" and eight
    // digits: "0x00001000" gives 4096, and anything typed after that is cut off before the scan.
    uint32_t value = 0;
    app_target::ScanUnsigned(std::string_view(text).substr(0, maxChars), 16, value);
    return value;
}

bool HasPttExtension(const std::string& path) {
    return platform::path::Extension(path) == ".ptt";
}

// Works from the shown text, since the type combo is read by its text here. An empty or unknown
// text counts as no type.
int LocationTypeCode(const std::string& text) {
    if (text == kPellixFlash) {
        return LOCATION_TYPE_PELLIX_FLASH;
    }
    if (text == kNorFlash) {
        return LOCATION_TYPE_NOR_FLASH;
    }
    if (text == "Static RAM") {
        return LOCATION_TYPE_STATIC_RAM;
    }
    return LOCATION_TYPE_NONE;
}

// An entry's position can differ from its code, because locations and types the target lacks are
// left out of the combos. The result is -1 when the code is not listed, and the callers hand that
// to SetCurSel as it is.
int FindEntry(const IMainView& view, int id, int data) {
    for (int i = 0; i < view.EntryCount(id); ++i) {
        if (view.EntryData(id, i) == data) {
            return i;
        }
    }
    return -1;
}

} // namespace

CPanelModel::CPanelModel(IMainView& view, platform::ui::IDialogs& dialogs, IWaitBox& waitBox,
                         CSettingsStore& settings)
    : m_view(view), m_dialogs(dialogs), m_waitBox(waitBox), m_settings(settings), m_mainTable(dialogs),
      m_tolvoTable(dialogs) {
    m_tolvoTable.SetTolvoTable(1);
}

void CPanelModel::SetLog(std::function<void(const std::string&)> log) {
    // The first table gets a copy and the second takes the function itself; the other way round
    // the first would receive an emptied one.
    m_mainTable.SetLog(log);
    m_tolvoTable.SetLog(std::move(log));
}

// ---- tree and current target

CTargetConfig* CPanelModel::GetCurrentTarget() {
    // The range check lives in the const overload; the cast only gives back the access that a
    // non-const caller already has.
    return const_cast<CTargetConfig*>(std::as_const(*this).GetCurrentTarget());
}

const CTargetConfig* CPanelModel::GetCurrentTarget() const {
    // The index is looked up on each call, so a shortened target list or a negative index gives
    // null instead of a stale pointer. The settings store keeps ownership; callers borrow the
    // pointer and have to test it.
    const int current = m_settings.m_nCurrentTarget;
    if (current < 0 || current >= static_cast<int>(m_settings.m_targets.size())) {
        return nullptr;
    }
    return m_settings.m_targets[static_cast<std::size_t>(current)].get();
}

// The tree root doubles as the mark for a type without a family node; BuildTree leaves such
// targets out.
TreeItem CPanelModel::FamilyItem(int type) const {
    return type >= 0 && type < kFamilies ? m_hFamily[static_cast<std::size_t>(type)] : kTreeRoot;
}

void CPanelModel::BuildTree() {
    m_view.SelectItem(kTreeRoot);
    m_view.SetFocus(mainctl::Tree);
    m_view.DeleteAllItems();
    // The handles of the old items go with them, so the current item falls back to the root until
    // the loop below finds the current target again.
    m_hCurrentTargetItem = kTreeRoot;
    m_hRootTd2g = m_view.InsertItem(kTreeRoot, "TD/2G Plateforms");
    for (int type = TARGET_TYPE_DUNARO; type <= TARGET_TYPE_SELKA; ++type) {
        m_hFamily[static_cast<std::size_t>(type)] =
            m_view.InsertItem(m_hRootTd2g, kFamilyNames[static_cast<std::size_t>(type)]);
    }
    m_hRoot3g = m_view.InsertItem(kTreeRoot, "3G Entry Plateforms");
    for (int type = TARGET_TYPE_MEROW; type <= TARGET_TYPE_VELBO; ++type) {
        m_hFamily[static_cast<std::size_t>(type)] =
            m_view.InsertItem(m_hRoot3g, kFamilyNames[static_cast<std::size_t>(type)]);
    }
    m_view.ExpandItem(m_hRootTd2g, true);
    m_view.ExpandItem(m_hRoot3g, true);

    for (std::size_t i = 0; i < m_settings.m_targets.size(); ++i) {
        const CTargetConfig& target = *m_settings.m_targets[i];
        const TreeItem family = FamilyItem(target.GetTargetType());
        // A hidden target gets no item even when it is the current one. The current item then
        // stays at the root, while the index in the settings is left alone.
        if (target.GetTargetVisible() == 0 || family == kTreeRoot) {
            continue;
        }
        m_hTargetItem = m_view.InsertItem(family, target.GetTargetName());
        if (static_cast<int>(i) == m_settings.m_nCurrentTarget) {
            m_view.SetItemHighlighted(m_hTargetItem, true);
            m_view.SelectItem(m_hTargetItem);
            m_hCurrentTargetItem = m_hTargetItem;
        }
    }
    // Asks for the current target, not for the inserted item, so its family is opened even if the
    // target itself is hidden.
    if (const CTargetConfig* current = GetCurrentTarget()) {
        if (const TreeItem family = FamilyItem(current->GetTargetType()); family != kTreeRoot) {
            m_view.ExpandItem(family, true);
        }
    }
}

// Tells a selection made by the program from one made by the operator. The first only puts the
// highlight back; the second makes the item current, looks for the target with its text and either
// shows that target or leaves the panel disabled.
void CPanelModel::OnTargetTreeSelChanged(bool byOperator) {
    const TreeItem item = m_view.SelectedItem();
    if (!byOperator) {
        // The highlight stays on the current target whatever the program selected.
        if (item != m_hCurrentTargetItem) {
            m_view.SetItemHighlighted(item, false);
            m_view.SetItemHighlighted(m_hCurrentTargetItem, true);
        }
        return;
    }
    if (m_hCurrentTargetItem != item) {
        m_view.SetItemHighlighted(m_hCurrentTargetItem, false);
    }
    // The table held belongs to the target being left, so it is dropped before the new target is
    // shown.
    ForgetMainTable();
    // SetLinkRadios can switch this radio off but has no branch that switches it on, so it is
    // enabled here before the new target's links are applied.
    m_view.SetEnabled(mainctl::Rs232c, true);
    m_mainTable.SetLoaded(0);
    m_hTargetItem = m_hCurrentTargetItem = item;
    m_view.SetItemHighlighted(item, true);
    const std::string text = m_view.ItemText(item);

    bool found = false;
    for (std::size_t i = 0; i < m_settings.m_targets.size(); ++i) {
        const CTargetConfig& target = *m_settings.m_targets[i];
        // The match is by name, not by tree handle, so of two targets with the same name the first
        // in the list is taken. A family node normally matches none: the panel then stays disabled
        // and the earlier target index is kept.
        if (target.GetTargetName() == text) {
            m_settings.m_nCurrentTarget = static_cast<int>(i);
            SetLinkRadios(target);
            // Has to be cleared before EnableControls runs below, because UpdateEraseUploadPanel
            // opens the offset and length edits only while the controls are not locked.
            m_bControlsLocked = false;
            found = true;
            break;
        }
        // Done for each target passed over on the way; a match further down the list undoes it
        // through EnableControls.
        DisablePanel();
        m_bControlsLocked = true;
    }
    if (found) {
        EnableControls(true);
    }
}

// The tree is not among these controls, so a target can still be chosen while the panel is
// disabled.
void CPanelModel::DisablePanel() {
    for (int id : kPanelControls) {
        m_view.SetEnabled(id, false);
    }
}

// With both links the operator's choice stands and USB is merely made available. With a single
// link the other radio is disabled and cleared and the remaining one is checked, so no choice is
// left that the target cannot serve.
void CPanelModel::SetLinkRadios(const CTargetConfig& target) {
    const bool uart = target.GetTargetUart() == 1;
    const bool usb = target.GetTargetUsb() == 1;
    if (uart && usb) {
        m_view.SetEnabled(mainctl::Usb, true);
    } else if (uart) {
        m_view.SetEnabled(mainctl::Usb, false);
        m_view.SetChecked(mainctl::Usb, false);
        m_view.SetChecked(mainctl::Rs232c, true);
    } else if (usb) {
        m_view.SetEnabled(mainctl::Rs232c, false);
        m_view.SetChecked(mainctl::Rs232c, false);
        m_view.SetEnabled(mainctl::Usb, true);
        m_view.SetChecked(mainctl::Usb, true);
    } else {
        m_view.SetEnabled(mainctl::Rs232c, false);
        m_view.SetChecked(mainctl::Rs232c, false);
    }
}

// First brings the controls to a base state that depends on `enable`, then takes away what the
// target cannot do. With `enable` true it goes on to show the target's values; with false it stops
// before that, so the texts and boxes keep what they show.
void CPanelModel::EnableControls(bool enable) {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        // Nothing to mirror: the panel waits disabled until a target is chosen in the tree.
        DisablePanel();
        m_bControlsLocked = true;
        return;
    }
    m_view.SetVisible(mainctl::FileExplorer, true);
    m_view.SetEnabled(mainctl::FileExplorer, false);
    for (int id : {mainctl::Advanced, mainctl::Security, mainctl::Location, mainctl::Speed, mainctl::ComPort1,
                   mainctl::EraseOption}) {
        m_view.SetEnabled(id, false);
    }
    for (int id : {mainctl::BrowseApp, mainctl::RemoveApp, mainctl::Address, mainctl::Length, mainctl::Offset,
                   mainctl::BrowseTolvo}) {
        m_view.SetEnabled(id, enable);
    }
    for (int id :
         {mainctl::Erase, mainctl::Write, mainctl::Exec, mainctl::Upload, mainctl::CalcSign, mainctl::Verify,
          mainctl::CheckCrc, mainctl::ReadOtp, mainctl::SkipLoaderDwl, mainctl::PageSize}) {
        m_view.SetEnabled(id, false);
    }
    m_view.SetEnabled(mainctl::Tree, true);
    m_view.SetEnabled(mainctl::MainTable, false);
    m_view.SetEnabled(mainctl::TolvoTable, false);
    m_view.SetEnabled(mainctl::Usb, enable);
    m_view.SetEnabled(mainctl::Rs232c, enable);

    const bool uart = target->GetTargetUart() == 1;
    const bool usb = target->GetTargetUsb() == 1;
    // The backdoor box goes with USB: it follows `enable` on a target with that link and is off on
    // one that has the UART alone.
    if (uart && usb) {
        m_view.SetEnabled(mainctl::Usb, enable);
        m_view.SetEnabled(mainctl::SwBackdoor, enable);
    } else if (uart) {
        m_view.SetEnabled(mainctl::Usb, false);
        m_view.SetEnabled(mainctl::SwBackdoor, false);
        m_view.SetChecked(mainctl::Usb, false);
        m_view.SetChecked(mainctl::Rs232c, true);
    } else if (usb) {
        m_view.SetEnabled(mainctl::Rs232c, false);
        m_view.SetChecked(mainctl::Rs232c, false);
        m_view.SetEnabled(mainctl::Usb, enable);
        m_view.SetEnabled(mainctl::SwBackdoor, enable);
        m_view.SetChecked(mainctl::Usb, true);
    }

    // These tests only take boxes away; a capability that the target has changes nothing at this
    // point.
    if (target->GetCalcSigAvailable() != 1) {
        m_view.SetEnabled(mainctl::CalcSign, false);
    }
    if (target->IsBurnOtpSupported() == 0) {
        m_view.SetEnabled(mainctl::BurnOtp, false);
    }
    if (target->IsReadOtpSupported() == 0) {
        m_view.SetEnabled(mainctl::ReadOtp, false);
    }

    if (!enable) {
        return;
    }
    // Has to run before the rules below: it brings the skip loader box in line with this target's
    // command mask, and the next line reads that box.
    RefreshPanel();
    const OtpCleared cleared = ApplySkipLoaderOtpRules(*target, m_view.IsChecked(mainctl::SkipLoaderDwl));
    // The rules change the flags and the enabling but not the check marks, so the boxes are
    // cleared here to agree with the flags.
    if (cleared.burn) {
        m_view.SetChecked(mainctl::BurnOtp, false);
    }
    if (cleared.read) {
        m_view.SetChecked(mainctl::ReadOtp, false);
    }
}

CPanelModel::OtpCleared CPanelModel::ApplySkipLoaderOtpRules(const CTargetConfig& target, bool skipLoader) {
    OtpCleared cleared;
    if (skipLoader) {
        // Without the loader only what the boot ROM does itself remains.
        cleared.burn = target.GetBootRomBurnOtp() == 1 && target.GetLoaderBurnOtp() == 0;
        cleared.read = target.GetBootRomReadOtp() == 1 && target.GetLoaderReadOtp() == 0;
        if (cleared.burn) {
            m_view.SetEnabled(mainctl::BurnOtp, false);
        }
        if (cleared.read) {
            m_view.SetEnabled(mainctl::ReadOtp, false);
        }
    } else {
        // No box is enabled here: the next EnableControls does it.
        cleared.burn = target.IsBurnOtpSupported() == 0;
        cleared.read = target.IsReadOtpSupported() == 0;
    }
    // The flags can only be cleared here, not set: a box that was off stays off even if the
    // command is available. The result tells the caller which check marks no longer hold.
    m_bBurnOtp = m_bBurnOtp && !cleared.burn;
    m_bReadOtp = m_bReadOtp && !cleared.read;
    return cleared;
}

void CPanelModel::OnSkipLoaderDwlClicked() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    // The order matters: the flags come from the boxes, the rules clear some of them, and they go
    // back to the boxes, because UpdateCommandMask reads the boxes again and would otherwise put
    // the cleared commands into the mask.
    ReadValues();
    ApplySkipLoaderOtpRules(*target, m_bSkipLoaderDwl);
    WriteValues();
    UpdateCommandMask();
}

// Shows the current target from its stored settings, without taking anything from the combos. The
// link comes first, then the location with its device, then the speeds, and the command boxes
// last.
void CPanelModel::RefreshPanel() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    m_bPartitionMode = target->GetAppType() != 0;
    if (target->GetTargetUsbIsInUse() == 1) {
        // The link object may not be set; the radios are still brought in line with the target.
        if (m_link != nullptr) {
            m_link->OnRadioUsb();
        }
        m_view.SetChecked(mainctl::Usb, true);
        m_view.SetChecked(mainctl::Rs232c, false);
    } else {
        if (m_link != nullptr) {
            m_link->OnRadioRs232c();
        }
        m_view.SetChecked(mainctl::Usb, false);
        m_view.SetChecked(mainctl::Rs232c, true);
    }
    UpdateLocationControls(target, false, 0);
    if (m_link != nullptr) {
        m_link->FillSpeedCombo();
    }
    UpdateEraseUploadPanel(target, false);
}

// ---- location, erase/upload and page size

bool CPanelModel::IsPartitionTableMode() {
    // Asking for the mode also renews the target's application type, once initialisation is done.
    // It goes by the last three characters of m_strAppFile: "x.ptt" gives 1, "x.bin" gives 0, and
    // so does a name of three characters or fewer. The field therefore has to be current before
    // the call.
    if (m_bInitDone) {
        if (CTargetConfig* target = GetCurrentTarget()) {
            const std::string& file = m_strAppFile;
            target->SetAppType(file.size() > 3 && file.compare(file.size() - 3, 3, "ptt") == 0 ? 1 : 0);
        }
    }
    m_bPartitionMode = true;
    return true;
}

// Page sizes apply to NAND, and to the user and external bus locations when their type is Pellix
// flash. The type is taken from the combo and not from the device, so the combo has to be filled
// and selected before this is asked.
bool CPanelModel::IsPageSizeApplicable(const CTargetConfig* target) const {
    if (target == nullptr) {
        return false;
    }
    const int location = target->GetCurMemory();
    if (location == MEMORY_DEVICE_NAND) {
        return true;
    }
    return location >= MEMORY_DEVICE_USER && location <= MEMORY_DEVICE_EXTBUS_CS3 &&
           m_view.Text(mainctl::SpecificLocationType) == kPellixFlash;
}

void CPanelModel::UpdateLocationControls(CTargetConfig* target, bool fromUser, int controlId) {
    if (target == nullptr) {
        return;
    }
    // The selections are stored first, since both combos are emptied and filled again below. A
    // control id of 0 stores both, any other only the one that changed.
    if (fromUser) {
        const int selected = m_view.CurSel(mainctl::Location);
        // Without a selection the target's current location stands in, so the type is still stored
        // with a real device.
        const int location =
            selected >= 0 ? m_view.EntryData(mainctl::Location, selected) : target->GetCurMemory();
        const int type = LocationTypeCode(m_view.Text(mainctl::SpecificLocationType));
        if (controlId == mainctl::Location || controlId == 0) {
            target->SetCurMemory(location);
        }
        if (controlId == mainctl::SpecificLocationType || controlId == 0) {
            target->GetMemoryDevice(location)->SetSpecificLocationType(type);
        }
    }

    // Starts with the empty type alone; ShowLocation puts in the full list for locations that have
    // a choice of types.
    m_view.ResetContent(mainctl::SpecificLocationType);
    m_view.AddEntry(mainctl::SpecificLocationType, CMemoryDevice::GetLocationTypeText(LOCATION_TYPE_NONE),
                    LOCATION_TYPE_NONE);
    m_view.SetCurSel(mainctl::SpecificLocationType, 0);

    m_view.ResetContent(mainctl::Location);
    for (int i = 0; i < kMemoryDeviceCount; ++i) {
        const CMemoryDevice& device = *target->GetMemoryDevice(i);
        // A location is offered when it has an address and the target has the interface it needs.
        // NAND, SDRAM and the four external bus selects each ask for their own interface; the
        // others need the address alone.
        const bool listed =
            device.GetBaseAddress() != kLocationAbsent &&
            (i != MEMORY_DEVICE_NAND || target->GetNfiAvailable() == 1) &&
            (i != MEMORY_DEVICE_SDRAM || target->GetSdiAvailable() == 1) &&
            (i < MEMORY_DEVICE_EXTBUS_CS0 || i > MEMORY_DEVICE_EXTBUS_CS3 || target->GetEbiAvailable() == 1);
        if (listed) {
            m_view.AddEntry(mainctl::Location, device.GetLocationName(), i);
        }
        // Runs inside the loop, right after the entry was added, so that ShowLocation can find it
        // in the combo. Entries of later devices are still to come at this point, which is no
        // hindrance since they are added behind it.
        if (i == target->GetCurMemory()) {
            ShowLocation(*target, fromUser);
        }
    }
    UpdateEraseUploadPanel(target, false);
}

// Loads the files and the address of the current device into the fields and sets the controls to
// what that location allows. It enables a common group first and then takes away by case, so a new
// restriction belongs after that group.
void CPanelModel::ShowLocation(CTargetConfig& target, bool fromUser) {
    const int current = target.GetCurMemory();
    CMemoryDevice& device = *target.GetCurrentMemoryDevice();
    m_view.SetCurSel(mainctl::Location, FindEntry(m_view, mainctl::Location, current));
    // Set before IsPartitionTableMode is asked below, because that method derives the application
    // type from this field.
    m_strAppFile = device.GetAppFile();
    m_strAppFolder = device.GetAppPath();

    // Reads the table only when no valid one is held, so a mere refresh does not load it again and
    // the wait box does not appear.
    if (IsPartitionTableMode() && !m_bMainTableValid) {
        m_waitBox.Show("Wait...");
        m_waitBox.SetText("Update Partition Table...");
        m_mainTable.SetTablePath(m_strAppFile);
        m_mainTable.SetTableFolder(m_strAppFolder);
        m_mainTable.ReloadPartitionTable();
        m_waitBox.Close();
    }

    const uint32_t base = device.GetBaseAddress();
    // OnAddressChange knows this text and ignores it, so both places have to use the same mark.
    m_strAddress = base == kLocationAbsent ? "N/A" : Hex8(base);
    WriteValues();
    // The address can be edited for the user location alone; for the others it is just shown.
    m_view.SetEnabled(mainctl::Address, current == MEMORY_DEVICE_USER);

    for (int id : {mainctl::MainTable, mainctl::TolvoTable, mainctl::BrowseTolvo, mainctl::BrowseApp,
                   mainctl::RemoveApp, mainctl::SpecificLocationType, mainctl::Exec}) {
        m_view.SetEnabled(id, true);
    }
    // This location has no type choice, erase, verify, table or CRC check. Switching the CRC box
    // off here also rules out the page sizes, which are offered further down only while that box
    // is enabled.
    if (current == MEMORY_DEVICE_SCRAM) {
        m_view.SetEnabled(mainctl::SpecificLocationType, false);
        m_view.SetEnabled(mainctl::Erase, false);
        m_bErase = false;
        m_view.SetEnabled(mainctl::Verify, false);
        m_bVerify = false;
        m_view.SetEnabled(mainctl::MainTable, false);
        m_view.SetEnabled(mainctl::TolvoTable, false);
        m_view.SetEnabled(mainctl::CheckCrc, false);
    } else if (current >= MEMORY_DEVICE_USER && current <= MEMORY_DEVICE_EXTBUS_CS3) {
        m_view.ResetContent(mainctl::SpecificLocationType);
        for (int code = LOCATION_TYPE_NONE; code <= LOCATION_TYPE_PELLIX_FLASH; ++code) {
            // Types are listed only if the target has them, so a position in this combo is not a
            // type code; FindEntry translates between the two.
            if ((code == LOCATION_TYPE_NOR_FLASH && target.GetNorAvailable() == 0) ||
                (code == LOCATION_TYPE_PELLIX_FLASH && target.GetPellixAvailable() == 0)) {
                continue;
            }
            m_view.AddEntry(mainctl::SpecificLocationType,
                            CMemoryDevice::GetLocationTypeText(static_cast<unsigned>(code)), code);
        }
        m_view.SetCurSel(mainctl::SpecificLocationType,
                         FindEntry(m_view, mainctl::SpecificLocationType, device.GetSpecificLocationType()));
        const int mode = target.GetPartitionMode();
        // Partition modes 2 and 3 allow tables on these locations, the same modes that
        // ChoosesTables accepts for NOR and Pellix flash. In mode 1 tables belong to NAND alone.
        if (mode != 2 && mode != 3) {
            m_view.SetEnabled(mainctl::MainTable, false);
            m_view.SetEnabled(mainctl::TolvoTable, false);
            m_view.SetEnabled(mainctl::CheckCrc, false);
        }
        if (mode == 3) {
            m_bVerify = false;
        }
        if (mode == 2) {
            m_view.SetEnabled(mainctl::Verify, false);
        }
        // Tests the text of the entry selected just above, so it has to stay behind the refill.
        // Nothing is executed from this flash type: the box is cleared and closed.
        if (m_view.Text(mainctl::SpecificLocationType) == kPellixFlash) {
            m_bExec = false;
            m_view.SetEnabled(mainctl::Exec, false);
        }
    } else {
        m_view.SetEnabled(mainctl::SpecificLocationType, false);
    }

    m_view.ResetContent(mainctl::PageSize);
    // Depends on the results of the steps before it: the CRC box as the cases above left it and
    // the type combo as it was just selected.
    if (m_view.IsEnabled(mainctl::CheckCrc) && IsPageSizeApplicable(&target)) {
        for (int code = PAGE_SIZE_PAGE_SPARE; code <= PAGE_SIZE_4K; ++code) {
            m_view.AddEntry(mainctl::PageSize, CMemoryDevice::GetPageSizeText(static_cast<unsigned>(code)),
                            code);
        }
        m_view.SetCurSel(mainctl::PageSize, FindEntry(m_view, mainctl::PageSize, device.GetPageSize()));
    } else {
        m_view.SetEnabled(mainctl::PageSize, false);
    }

    WriteValues();
    // After a change by the operator the boxes just written, with those cleared above, become the
    // scenario's new mask. A plain refresh leaves the mask as it was.
    if (fromUser) {
        UpdateCommandMask();
    }
}

// Fills the erase and upload combos for the current command mask and sets the command flags from
// it. Stored choices that are no longer offered are replaced in the scenario on the way, so even a
// call that is not from the operator can change the scenario.
void CPanelModel::UpdateEraseUploadPanel(CTargetConfig* target, bool fromUser) {
    if (target == nullptr) {
        return;
    }
    CScenario& scenario = *target->GetScenario();
    // The selections have to be taken before the combos are emptied. An empty combo gives no
    // selection, and the scenario then keeps its value.
    if (fromUser) {
        if (const int selected = m_view.CurSel(mainctl::EraseOption); selected >= 0) {
            scenario.SetEraseUploadOption(m_view.EntryData(mainctl::EraseOption, selected));
        }
        if (const int selected = m_view.CurSel(mainctl::UploadMode); selected >= 0) {
            scenario.SetUploadMode(m_view.EntryData(mainctl::UploadMode, selected));
        }
    }
    m_view.ResetContent(mainctl::EraseOption);
    m_view.ResetContent(mainctl::UploadMode);
    const int mask = scenario.GetCmdType();
    if ((mask & CMD_TYPE_ERASE) != 0) {
        m_view.SetText(mainctl::EraseLabel, "Erase option");
    }
    // Comes after the erase test, so with both bits set the label speaks of the upload.
    if ((mask & CMD_TYPE_UPLOAD) != 0) {
        m_view.SetText(mainctl::EraseLabel, "Upload option");
        m_view.SetEnabled(mainctl::UploadMode, true);
    }

    const bool partitionTables = IsPartitionTableMode();
    const bool pageSize = IsPageSizeApplicable(target);
    // Standard has to come last: a stored mode that is not offered is replaced by it and must
    // still be met in this loop to be selected. With Auto stored and no page size, the first turn
    // stores Standard, the second skips Raw and the third adds Standard and selects it.
    for (int mode : {UPLOAD_MODE_AUTO, UPLOAD_MODE_RAW, UPLOAD_MODE_STANDARD}) {
        const bool offered =
            mode == UPLOAD_MODE_STANDARD || (pageSize && (mode == UPLOAD_MODE_RAW || partitionTables));
        if (!offered) {
            if (mode == scenario.GetUploadMode()) {
                scenario.SetUploadMode(UPLOAD_MODE_STANDARD);
            }
            continue;
        }
        const int index =
            m_view.AddEntry(mainctl::UploadMode, kUploadModes[static_cast<std::size_t>(mode)], mode);
        if (mode == scenario.GetUploadMode()) {
            m_view.SetCurSel(mainctl::UploadMode, index);
        }
    }

    // The same scheme as above: Complete is not offered for an upload, and Partition needs tables.
    // The replacement, Binary, comes later in the loop than both. An upload with Complete stored
    // thus moves to Binary in the first turn and selects it when its turn comes.
    for (int option = ERASE_UPLOAD_COMPLETE; option <= ERASE_UPLOAD_CUSTOM; ++option) {
        const bool offered = !(option == ERASE_UPLOAD_COMPLETE && (mask & CMD_TYPE_UPLOAD) != 0) &&
                             !(option == ERASE_UPLOAD_PARTITION && !partitionTables);
        if (!offered) {
            if (option == scenario.GetEraseUploadOption()) {
                scenario.SetEraseUploadOption(ERASE_UPLOAD_BINARY);
            }
            continue;
        }
        const int index =
            m_view.AddEntry(mainctl::EraseOption, kEraseOptions[static_cast<std::size_t>(option)], option);
        if (option == scenario.GetEraseUploadOption()) {
            m_view.SetCurSel(mainctl::EraseOption, index);
            // Offset and length are shown for whichever option is selected, but they can be edited
            // for Custom alone, and not while the panel is locked.
            m_strOffset = Hex8(scenario.GetOffset());
            m_strLength = Hex8(scenario.GetLength());
            const bool custom = option == ERASE_UPLOAD_CUSTOM && !m_bControlsLocked;
            m_view.SetEnabled(mainctl::Offset, custom);
            m_view.SetEnabled(mainctl::Length, custom);
        }
    }

    m_bErase = (mask & CMD_TYPE_ERASE) != 0;
    m_bUpload = (mask & CMD_TYPE_UPLOAD) != 0;
    // Has to follow the option loop, which opens offset and length for Custom without asking
    // whether a command uses them.
    if (!m_bErase && !m_bUpload) {
        m_view.SetEnabled(mainctl::Offset, false);
        m_view.SetEnabled(mainctl::Length, false);
        m_view.SetEnabled(mainctl::EraseOption, false);
    }
    if (!m_bUpload) {
        m_view.SetEnabled(mainctl::UploadMode, false);
        if (!m_bErase) {
            m_view.SetEnabled(mainctl::Offset, false);
            m_view.SetEnabled(mainctl::Length, false);
            m_view.SetEnabled(mainctl::EraseOption, false);
        }
    }
    m_bWrite = (mask & CMD_TYPE_WRITE) != 0;
    m_bExec = (mask & CMD_TYPE_EXEC) != 0;
    m_bCalcSign = (mask & CMD_TYPE_CALCSIG) != 0;
    m_bVerify = (mask & CMD_TYPE_VERIFY) != 0;
    if (!partitionTables) {
        m_view.SetEnabled(mainctl::CheckCrc, false);
        m_view.SetEnabled(mainctl::PageSize, false);
    }
    m_bBurnOtp = (mask & CMD_TYPE_BURN_OTP) != 0;
    m_bReadOtp = (mask & CMD_TYPE_READ_OTP) != 0;
    m_bCheckCrc = (mask & CMD_TYPE_CRC) != 0;
    m_bSkipLoaderDwl = (mask & CMD_TYPE_SKIP_LOADER) != 0;
    WriteValues();
}

void CPanelModel::OnLocationChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    // The table held was read for the earlier location's application file, so it is dropped before
    // the new device's file is shown.
    ForgetMainTable();
    UpdateLocationControls(target, true, mainctl::Location);
}

void CPanelModel::OnSpecificLocationTypeChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    ForgetMainTable();
    UpdateLocationControls(target, true, mainctl::SpecificLocationType);
}

void CPanelModel::OnEraseOptionChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    // The upload file set under the earlier option is not kept for the new one.
    if (m_bUpload) {
        target->SetUploadFile("");
    }
    UpdateEraseUploadPanel(target, true);
}

void CPanelModel::OnUploadModeChange() {
    // There may be no current target; the called method returns on null.
    UpdateEraseUploadPanel(GetCurrentTarget(), true);
}

void CPanelModel::OnPageSizeChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    // The code is found again by its text. If the combo shows nothing that matches, the device
    // keeps its page size.
    const std::string text = m_view.Text(mainctl::PageSize);
    for (int code = PAGE_SIZE_PAGE_SPARE; code <= PAGE_SIZE_4K; ++code) {
        if (text == CMemoryDevice::GetPageSizeText(static_cast<unsigned>(code))) {
            target->GetCurrentMemoryDevice()->SetPageSize(code);
        }
    }
}

void CPanelModel::OnAddressChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    // Brings the edit's text into m_strAddress; without it the earlier text would be parsed.
    ReadValues();
    if (m_strAddress == "N/A") {
        return; // the panel's own mark of an absent location is no address
    }
    target->GetCurrentMemoryDevice()->SetBaseAddress(ParseHex(m_strAddress, 10));
}

void CPanelModel::OnOffsetChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    ReadValues();
    // An edit without digits stores 0. The field keeps the text as typed, and
    // UpdateEraseUploadPanel later shows the stored number in its place.
    target->GetScenario()->SetOffset(ParseHex(m_strOffset, 10));
}

void CPanelModel::OnLengthChange() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    ReadValues();
    target->GetScenario()->SetLength(ParseHex(m_strLength, 10));
}

// ---- commands, files and settings buttons

void CPanelModel::ReadValues() {
    // The folders have no control of their own and are not touched here, so whoever changes a file
    // name has to set its folder as well.
    m_strAppFile = m_view.Text(mainctl::AppFile);
    m_strTolvoAppFile = m_view.Text(mainctl::TolvoFile);
    m_strAddress = m_view.Text(mainctl::Address);
    m_strOffset = m_view.Text(mainctl::Offset);
    m_strLength = m_view.Text(mainctl::Length);
    m_bErase = m_view.IsChecked(mainctl::Erase);
    m_bWrite = m_view.IsChecked(mainctl::Write);
    m_bExec = m_view.IsChecked(mainctl::Exec);
    m_bUpload = m_view.IsChecked(mainctl::Upload);
    m_bCalcSign = m_view.IsChecked(mainctl::CalcSign);
    m_bVerify = m_view.IsChecked(mainctl::Verify);
    m_bBurnOtp = m_view.IsChecked(mainctl::BurnOtp);
    m_bReadOtp = m_view.IsChecked(mainctl::ReadOtp);
    m_bCheckCrc = m_view.IsChecked(mainctl::CheckCrc);
    m_bSkipLoaderDwl = m_view.IsChecked(mainctl::SkipLoaderDwl);
    m_bFileExplorer = m_view.IsChecked(mainctl::FileExplorer);
}

// The counterpart of ReadValues and bound to the same controls: a field missing from one of the
// two would lose its value on the next round trip.
void CPanelModel::WriteValues() {
    m_view.SetText(mainctl::AppFile, m_strAppFile);
    m_view.SetText(mainctl::TolvoFile, m_strTolvoAppFile);
    m_view.SetText(mainctl::Address, m_strAddress);
    m_view.SetText(mainctl::Offset, m_strOffset);
    m_view.SetText(mainctl::Length, m_strLength);
    m_view.SetChecked(mainctl::Erase, m_bErase);
    m_view.SetChecked(mainctl::Write, m_bWrite);
    m_view.SetChecked(mainctl::Exec, m_bExec);
    m_view.SetChecked(mainctl::Upload, m_bUpload);
    m_view.SetChecked(mainctl::CalcSign, m_bCalcSign);
    m_view.SetChecked(mainctl::Verify, m_bVerify);
    m_view.SetChecked(mainctl::BurnOtp, m_bBurnOtp);
    m_view.SetChecked(mainctl::ReadOtp, m_bReadOtp);
    m_view.SetChecked(mainctl::CheckCrc, m_bCheckCrc);
    m_view.SetChecked(mainctl::SkipLoaderDwl, m_bSkipLoaderDwl);
    m_view.SetChecked(mainctl::FileExplorer, m_bFileExplorer);
}

// Turns the boxes into the scenario's mask and settles conflicts by the order of its tests. Erase,
// write, execute, sign, verify and burn each cancel an upload, and a CRC check needs a write. With
// write and upload both checked the mask holds the write alone.
void CPanelModel::UpdateCommandMask() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    ReadValues();
    m_nCmdType = 0;
    if (m_bErase) {
        m_nCmdType |= CMD_TYPE_ERASE;
        m_bUpload = false;
    }
    if (m_bWrite) {
        m_nCmdType |= CMD_TYPE_WRITE;
        m_bUpload = false;
    } else {
        m_bCheckCrc = false;
    }
    if (m_bExec) {
        m_nCmdType |= CMD_TYPE_EXEC;
        m_bUpload = false;
    }
    if (m_bCalcSign) {
        m_nCmdType |= CMD_TYPE_CALCSIG;
        m_bUpload = false;
    }
    if (m_bVerify) {
        m_nCmdType |= CMD_TYPE_VERIFY;
        m_bUpload = false;
    }
    if (m_bSkipLoaderDwl) {
        m_nCmdType |= CMD_TYPE_SKIP_LOADER;
    }
    // Burning wins over reading: the read flag is cleared before it is tested below, so the two
    // cannot both enter the mask.
    if (m_bBurnOtp) {
        m_nCmdType |= CMD_TYPE_BURN_OTP;
        m_bUpload = false;
        m_bReadOtp = false;
    }
    if (m_bReadOtp) {
        m_nCmdType |= CMD_TYPE_READ_OTP;
        m_bBurnOtp = false;
    }
    if (m_bCheckCrc) {
        m_nCmdType |= CMD_TYPE_CRC;
    }
    // Tested last, when the commands above have had their chance to cancel it.
    if (m_bUpload) {
        m_nCmdType |= CMD_TYPE_UPLOAD;
    }
    target->GetScenario()->SetCmdType(m_nCmdType);
    // Also writes the settled flags back to the boxes. For an upload alone the combo selections
    // are not stored, and the scenario's own option and mode stand; with any other mask the
    // selections are taken over first.
    UpdateEraseUploadPanel(target, m_nCmdType != CMD_TYPE_UPLOAD);
}

void CPanelModel::OnEraseClicked() {
    if (GetCurrentTarget() == nullptr) {
        return;
    }
    ReadValues();
    if (m_bErase) {
        m_bUpload = false;
    }
    WriteValues();
    UpdateCommandMask();
}

void CPanelModel::OnUploadClicked() {
    if (GetCurrentTarget() == nullptr) {
        return;
    }
    ReadValues();
    // The other commands have to be cleared here, since UpdateCommandMask lets them win over an
    // upload: with write still checked, the upload just clicked would be dropped again.
    if (m_bUpload) {
        m_bErase = m_bWrite = m_bExec = m_bCalcSign = m_bVerify = m_bBurnOtp = false;
    }
    WriteValues();
    UpdateCommandMask();
}

void CPanelModel::OnReadOtpClicked() {
    if (GetCurrentTarget() == nullptr) {
        return;
    }
    ReadValues();
    // Burning would win in UpdateCommandMask, so it is cleared first; otherwise a click on read
    // would have no effect while burn is checked.
    if (m_bReadOtp) {
        m_bBurnOtp = false;
    }
    WriteValues();
    UpdateCommandMask();
}

// Tells whether the file dialogs offer partition tables. Modes 1 and 3 allow them for NAND, modes
// 2 and 3 for NOR flash. Pellix flash counts only if the caller asks for it, which the application
// file does and the Tolvo file does not.
bool CPanelModel::ChoosesTables(const CTargetConfig& target, bool pellixToo) const {
    const int mode = target.GetPartitionMode();
    const std::string type = m_view.Text(mainctl::SpecificLocationType);
    return ((mode == 1 || mode == 3) && m_view.Text(mainctl::Location) == kNandLocation) ||
           ((mode == 2 || mode == 3) && (type == kNorFlash || (pellixToo && type == kPellixFlash)));
}

std::vector<FileFilter> CPanelModel::ApplicationFilters() const {
    const CTargetConfig* target = GetCurrentTarget();
    return target != nullptr && ChoosesTables(*target, true) ? kTableAndBinaryFilters : kBinaryFilters;
}

std::vector<FileFilter> CPanelModel::TolvoFilters() const {
    const CTargetConfig* target = GetCurrentTarget();
    return target != nullptr && ChoosesTables(*target, false) ? kTableAndBinaryFilters : kBinaryFilters;
}

void CPanelModel::OnBrowseApplication() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    // Starts in the folder of the file shown, or in the last folder used when there is none.
    const std::string start = m_strAppFolder.empty() ? m_settings.m_strCurrentAppliPath : m_strAppFolder;
    const std::optional<std::string> chosen = m_dialogs.ChooseOpenFile(ApplicationFilters(), start);
    // Cancel leaves the file, the table held and the target as they were.
    if (!chosen) {
        return;
    }
    m_strAppFile = *chosen;
    m_strAppFolder = FolderOf(*chosen);
    CMemoryDevice& device = *target->GetCurrentMemoryDevice();
    device.SetAppFile(m_strAppFile);
    device.SetAppPath(m_strAppFolder);
    // The chosen table is read again before the next run, also when it is the one held. A file that is
    // no table leaves none to run either: the one held was read beside the earlier file, and the run
    // would take its partitions from the new file's folder.
    ForgetMainTable();
    m_mainTable.SetLoaded(0);
    if (HasPttExtension(m_strAppFile)) {
        m_bPartitionMode = true;
        target->SetAppType(1);
    } else {
        m_bPartitionMode = false;
        target->SetAppType(0);
    }
    // Remembered as the start folder for a location that has no file yet.
    m_settings.m_strCurrentAppliPath = m_strAppFolder;
    UpdateEraseUploadPanel(target, false);
    WriteValues();
}

void CPanelModel::OnRemoveApplication() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    m_bPartitionMode = false;
    m_strAppFile.clear();
    m_strAppFolder.clear();
    CMemoryDevice& device = *target->GetCurrentMemoryDevice();
    device.SetAppFile("");
    device.SetAppPath("");
    target->SetAppType(0);
    // The folder was emptied above, so this also clears the remembered start folder.
    m_settings.m_strCurrentAppliPath = m_strAppFolder;
    UpdateEraseUploadPanel(target, false);
    WriteValues();
}

void CPanelModel::OnAdvanced() {
    CTargetConfig* target = GetCurrentTarget();
    // The dialogs object may not be set, and then the button does nothing. The dialog may change
    // settings that the panel shows, so an accepted one is followed by a refresh.
    if (target != nullptr && m_settingsDialogs != nullptr &&
        m_settingsDialogs->RunAdvanced(*target, m_view.IsChecked(mainctl::BurnOtp))) {
        RefreshPanel();
    }
}

void CPanelModel::OnSecurity() {
    CTargetConfig* target = GetCurrentTarget();
    if (target != nullptr && m_settingsDialogs != nullptr && m_settingsDialogs->RunSecurity(*target)) {
        RefreshPanel();
    }
}

void CPanelModel::OnDeviceCountChange() {
    if (m_link == nullptr) {
        return;
    }
    // Only the link in use is asked for its device count; with neither chosen nothing is checked.
    if (m_link->IsUartLink()) {
        m_link->CheckUartDeviceCount();
    } else if (m_link->IsUsbLink()) {
        m_link->CheckUsbDeviceCount();
    }
}

// ---- partition tables

void CPanelModel::OnMainPartitionTable() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr || m_tableDialogs == nullptr) {
        return;
    }
    // With a file in the panel its folder becomes the remembered one. Without a file the dialog
    // gets an empty path, and the remembered folder if there is one.
    if (!m_strAppFile.empty()) {
        m_settings.m_strCurrentAppliPath = m_strAppFolder;
        m_mainTable.SetTablePath(m_strAppFile);
        m_mainTable.SetTableFolder(m_strAppFolder);
    } else {
        m_mainTable.SetTablePath("");
        if (!m_settings.m_strCurrentAppliPath.empty()) {
            m_mainTable.SetTableFolder(m_settings.m_strCurrentAppliPath);
            m_strAppFolder = m_settings.m_strCurrentAppliPath;
        }
    }
    // The dialog reads the table when it opens, unless it holds the accepted table of that file.
    // Only a table with accepted partitions lets START run; Cancel keeps what the opening read.
    if (!m_tableDialogs->RunTableDialog(m_mainTable)) {
        m_bMainTableValid = m_mainTable.GetPartitionCount() > 0;
        return;
    }
    m_strAppFile = m_mainTable.GetTablePath();
    m_strAppFolder = m_mainTable.GetTableFolder();
    m_bPartitionMode = true;
    // Set before RefreshPanel, so that ShowLocation does not read the table just accepted a second
    // time.
    m_bMainTableValid = !m_strAppFile.empty() && m_mainTable.GetPartitionCount() > 0;
    // The device has to be updated before the refresh as well: ShowLocation loads the file and
    // folder fields from it and would bring back the earlier names.
    CMemoryDevice& device = *target->GetCurrentMemoryDevice();
    device.SetAppFile(m_strAppFile);
    device.SetAppPath(m_strAppFolder);
    target->SetAppType(1);
    RefreshPanel();
    ReadValues();
}

void CPanelModel::OnTolvoPartitionTable() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr || m_tableDialogs == nullptr) {
        return;
    }
    if (!m_strTolvoAppFile.empty()) {
        m_tolvoTable.SetTablePath(m_strTolvoAppFile);
        m_tolvoTable.SetTableFolder(m_strTolvoFolder);
        // A file already in the panel counts as chosen as soon as its table is handed over, even
        // if the dialog is then cancelled.
        m_bTolvoTableChosen = true;
    }
    if (m_tableDialogs->RunTableDialog(m_tolvoTable)) {
        m_strTolvoAppFile = m_tolvoTable.GetTablePath();
        m_strTolvoFolder = m_tolvoTable.GetTableFolder();
        // An accepted dialog without a path does not count as a choice, but it does not take back
        // an earlier one either.
        if (!m_strTolvoAppFile.empty()) {
            m_bTolvoTableChosen = true;
        }
        CMemoryDevice& device = *target->GetCurrentMemoryDevice();
        device.SetTolvoFile(m_strTolvoAppFile);
        device.SetTolvoPath(m_strTolvoFolder);
        target->SetAppType(1);
        RefreshPanel();
        ReadValues();
    }
}

void CPanelModel::OnBrowseTolvo() {
    CTargetConfig* target = GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    const std::optional<std::string> chosen = m_dialogs.ChooseOpenFile(TolvoFilters(), "");
    if (!chosen) {
        return;
    }
    // Choosing the same file again keeps the table that is already loaded.
    if (*chosen != m_strTolvoAppFile) {
        // The Tolvo table object must not keep the earlier file's partitions under the new name. It holds
        // them, with the earlier path its list is checked at, until its dialog reads the new file: till
        // then START asks for that dialog instead of running the old partitions from the new folder.
        m_tolvoTable.SetLoaded(0);
        m_bTolvoTableChosen = false;
    }
    m_strTolvoAppFile = *chosen;
    m_strTolvoFolder = FolderOf(*chosen);
    CMemoryDevice& device = *target->GetCurrentMemoryDevice();
    device.SetTolvoFile(m_strTolvoAppFile);
    device.SetTolvoPath(m_strTolvoFolder);
    // The application type follows the extension of the Tolvo file here. With a table the main
    // table is dropped too, so it has to be read again before it counts as valid.
    if (HasPttExtension(m_strTolvoAppFile)) {
        m_bPartitionMode = true;
        target->SetAppType(1);
        ForgetMainTable();
    } else {
        m_bPartitionMode = false;
        target->SetAppType(0);
    }
    WriteValues();
}
