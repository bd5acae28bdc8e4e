/*
 * Holds the state of the flash parameters dialog apart from its widgets and turns it into a flash
 * record. The constructor gives the controls of the DlgControls table start values in three maps
 * keyed by control number, for texts, list positions and check marks; Show then overwrites them
 * from the given record. User input reaches the same maps through the setters and change handlers.
 * OnOk checks the texts and has BuildRecord read the maps into m_working. When that record is
 * refused, its validation codes go to m_codes, from which ControlCode answers.
 */
#include "dll_flashdb/source/FlashDlgModel.h"

#include "dll_flashdb/source/HexText.h"
#include "dll_flashdb/source/NandFlash.h"
#include "dll_flashdb/source/NorFlash.h"
#include "dll_flashdb/source/PellixFlash.h"

#include <charconv>

using namespace dlgctl;

namespace {

// The bus-timing controls and the timing each shows; the read and write turn controls feed both
// turnaround timings of a new record.
struct EbiControl {
    int control;
    uint16_t EbiTimings::*field;
};
// Show and TakeEbi walk this same table, so a timing listed here is both displayed and taken back.
// Its order does not matter to them; ControlCode gets its positions from the DlgControls table
// instead.
constexpr std::array<EbiControl, 8> kEbiControls = {{
    {ReadSetup, &EbiTimings::EbiReadSetupTime},
    {ReadAccess, &EbiTimings::EbiReadAccessTime},
    {ReadHold, &EbiTimings::EbiReadHoldTime},
    {ReadTurn, &EbiTimings::EbiReadTurnATime},
    {WriteSetup, &EbiTimings::EbiWriteSetupTime},
    {WriteAccess, &EbiTimings::EbiWriteAccessTime},
    {WriteHold, &EbiTimings::EbiWriteHoldTime},
    {WriteTurn, &EbiTimings::EbiWriteTurnATime},
}};

// Position i stands for device id i; Show pairs it with an array of the record's ids in the same
// order.
constexpr std::array<int, 4> kDeviceIdControls = {DeviceId0, DeviceId1, DeviceId2, DeviceId3};

// A bad-block position of 255 means "none" and shows as -1.
long ShownPos(uint8_t pos) {
    return pos == 255 ? -1 : pos;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// An integer as the text of an edit field: blanks around it, an optional sign, digits and nothing else.
std::optional<long> ParseInteger(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over here: "
    // +12 " ends as 12.
    if (begin < end && text[begin] == '+') {
        ++begin;
    }
    long value = 0;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars reports success even when it stops early, so ptr must have reached the end: "12a"
    // stops at the a and gives none. A blank text and a number too large for long give none too.
    if (first == last || ec != std::errc() || ptr != last) {
        return std::nullopt;
    }
    return value;
}

// Text returns a reference, so its answer for an unknown control needs an object that outlives the
// call.
const std::string kEmpty;

} // namespace

std::string IntegerMessage() {
    return "Please enter an integer.";
}

std::string RangeMessage(int min, int max) {
    return "Please enter an integer between " + std::to_string(min) + " and " + std::to_string(max) + ".";
}

std::string MaxCharsMessage(int max) {
    return "Please enter no more than " + std::to_string(max) + " characters.";
}

std::string HexIdMessage() {
    return "Please enter a hexadecimal number between 0x0 and 0xFFFF.";
}

std::string NameMessage() {
    return "Please enter a name without commas or white space.";
}

// Each control in the table gets its map entry here. The setters take a missing key for an unknown
// control, so a control that is not in the table can't be set through them. With a null record the
// start values stay.
CFlashDlgModel::CFlashDlgModel(FlashDlgMode mode, const CFlash* record)
    : m_mode(mode), m_shown(record != nullptr ? record->Clone() : nullptr) {
    for (const DlgControl& c : DlgControls()) {
        switch (c.kind) {
        case DlgControlKind::Name:
        case DlgControlKind::HexId:
            m_texts[c.id] = "";
            break;
        case DlgControlKind::Number:
            // OnOk also checks number fields the mode does not enable, so 0 must lie in the range
            // of any field the user cannot reach. An empty text would be refused as no integer.
            m_texts[c.id] = "0";
            break;
        case DlgControlKind::List:
            m_lists[c.id] = -1;
            break;
        case DlgControlKind::Check:
            m_checks[c.id] = false;
            break;
        }
    }
    if (m_shown) {
        Show(*m_shown);
    }
}

void CFlashDlgModel::SetNumber(int control, long value) {
    m_texts[control] = std::to_string(value);
}

// Fills the common controls first, then those of the record's class, which is found by
// dynamic_cast and not by MemType; a record of another class shows just the common part. Controls
// of the other families keep their start values.
void CFlashDlgModel::Show(const CFlash& record) {
    const FlashIdentity& id = record.Identity();
    const FlashCapacity& cap = record.Capacity();
    const FlashTimings& t = record.Timings();
    m_texts[ManufName] = id.ManufName;
    m_texts[FlashName] = id.FlashName;
    m_texts[ManufId] = FormatHex02(id.ManufId);
    const std::array<uint16_t, 4> ids = {id.DeviceId0, id.DeviceId1, id.DeviceId2, id.DeviceId3};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        m_texts[kDeviceIdControls[i]] = FormatHex02(ids[i]);
    }
    SetNumber(BufferSize, cap.BufferSize);
    SetNumber(BlockSize, cap.BlockSize);
    SetNumber(NbBlock, cap.NbBlock);
    SetNumber(EraseTime, t.EraseBlockTime);
    SetNumber(WriteBuffTime, t.WriteBuffTime);
    m_lists[BusWidth] = DlgListIndex(BusWidth, cap.DataWidth);
    m_lists[CacheMode] = DlgListIndex(CacheMode, cap.CacheMode); // 4 and 6 have no entry
    auto showEbi = [this](const EbiTimings& ebi) {
        for (const EbiControl& e : kEbiControls) {
            SetNumber(e.control, ebi.*e.field);
        }
    };
    if (const auto* nor = dynamic_cast<const CNorFlash*>(&record)) {
        const NorParams& p = nor->Nor();
        SetNumber(NbTop, p.NbTopParamBlock);
        SetNumber(NbBottom, p.NbBottomParamBlock);
        SetNumber(ParamSize, p.ParamBlockSize);
        showEbi(p.Ebi);
        m_lists[ProgCmds] = DlgListIndex(ProgCmds, p.CdeProgOffset);
        m_lists[CmdType] = DlgListIndex(CmdType, id.FlashType);
        m_lists[NorMux] = DlgListIndex(NorMux, p.MuxState);
    } else if (const auto* nand = dynamic_cast<const CNandFlash*>(&record)) {
        const NandParams& p = nand->Nand();
        SetNumber(NandPage, p.PageSize);
        SetNumber(NandSpare, p.SpareSize);
        SetNumber(NandBbi1, ShownPos(p.PosBBI1));
        SetNumber(NandBbi2, ShownPos(p.PosBBI2));
        SetNumber(DataSetup, p.DataSetupTime);
        SetNumber(DataHold, p.DataHoldTime);
        SetNumber(DataWidth, p.DataWidthTime);
        SetNumber(BusyToReady, p.TimeToReadyBusy);
        m_checks[EmbeddedEcc] = p.EmbeddedEcc != 0;
    } else if (const auto* pellix = dynamic_cast<const CPellixFlash*>(&record)) {
        const PellixParams& p = pellix->Pellix();
        SetNumber(BootRam, p.BootRamSize);
        SetNumber(BootSpare, p.BootSpareSize);
        // Page and spare are shown from the first data RAM; BuildRecord writes the entered values
        // to it and to PageSize and SpareSize.
        SetNumber(PellixPage, p.DataRam0Size);
        SetNumber(PellixSpare, p.DataSpare0Size);
        SetNumber(Planes, p.NumOfPlanes);
        SetNumber(Sectors, p.SctsPerPG);
        SetNumber(PellixBbi1, ShownPos(p.PosBBI1));
        SetNumber(PellixBbi2, ShownPos(p.PosBBI2));
        m_checks[FirstOtp] = p.FirstBlkOTP != 0;
        SetNumber(UserOtp, p.UserOTPScts);
        showEbi(p.Ebi);
        m_lists[PellixMux] = DlgListIndex(PellixMux, p.MuxState);
    }
}

void CFlashDlgModel::SetManufacturer(const std::string& idText, const std::string& name) {
    m_texts[ManufId] = idText;
    m_texts[ManufName] = name;
}

// The control's group must be among those of the mode; two controls are then ruled out by further
// state. The answer for ProgCmds changes with the command type, so it has to be asked again after
// OnCommandTypeChanged.
bool CFlashDlgModel::IsEnabled(int control) const {
    const DlgControl* c = FindDlgControl(control);
    const unsigned groups = Groups();
    if (c == nullptr || (groups & c->group) == 0) {
        return false;
    }
    // NAND and Pellix buffers are page plus spare: worked out, not entered.
    if (control == BufferSize && (groups & (kDlgGroupNand | kDlgGroupPellix)) != 0) {
        return false;
    }
    // Only the Intel/ST command set has a choice of program commands.
    if (control == ProgCmds && ListIndex(CmdType) != DlgListIndex(CmdType, 1)) {
        return false;
    }
    return true;
}

// Gives an empty text for a number without a text entry, such as that of a list. The reference is
// to the stored string and shows later changes, so copy it to keep the old text.
const std::string& CFlashDlgModel::Text(int control) const {
    const auto it = m_texts.find(control);
    return it != m_texts.end() ? it->second : kEmpty;
}

void CFlashDlgModel::SetText(int control, const std::string& text) {
    // Without this test operator[] would add an entry for a number that is no text control.
    if (m_texts.count(control) != 0) {
        m_texts[control] = text;
    }
}

int CFlashDlgModel::ListIndex(int control) const {
    const auto it = m_lists.find(control);
    return it != m_lists.end() ? it->second : -1;
}

void CFlashDlgModel::SetListIndex(int control, int index) {
    if (m_lists.count(control) != 0) {
        // An index the list has no entry for is stored as -1, nothing selected.
        m_lists[control] = DlgListValue(control, index) ? index : -1;
    }
}

bool CFlashDlgModel::Checked(int control) const {
    const auto it = m_checks.find(control);
    return it != m_checks.end() && it->second;
}

void CFlashDlgModel::SetChecked(int control, bool checked) {
    if (m_checks.count(control) != 0) {
        m_checks[control] = checked;
    }
}

void CFlashDlgModel::OnBusWidthChanged(int index) {
    SetListIndex(BusWidth, index);
}

// Stores the new type first, as IsEnabled reads it to decide on the program command list. Going
// back to Intel/ST restores the shown NOR record's offset, which a switch to AMD/Spansion had
// replaced; without a shown NOR record the list stays as it is.
void CFlashDlgModel::OnCommandTypeChanged(int index) {
    SetListIndex(CmdType, index);
    if (DlgListValue(CmdType, index) == 2) {
        SetListIndex(ProgCmds, 0); // AMD/Spansion: the first pair, fixed
    } else if (DlgListValue(CmdType, index) == 1) {
        if (const auto* nor = dynamic_cast<const CNorFlash*>(m_shown.get())) {
            SetListIndex(ProgCmds, DlgListIndex(ProgCmds, nor->Nor().CdeProgOffset));
        }
    }
}

std::string CFlashDlgModel::UnitLabel(int label) const {
    const bool words = DlgListValue(BusWidth, ListIndex(BusWidth)) == 2;
    switch (label) {
    case BlockUnit:
    case ParamUnit:
        return words ? "KWords" : "KBytes";
    case BufferUnit:
        // Follows the bus only where the buffer size of a NOR record is entered.
        if (m_mode == FLASHDLG_EDIT_NOR || m_mode == FLASHDLG_ADD_FLASH_NOR || m_mode == FLASHDLG_PASTE_NOR) {
            return words ? "Words" : "Bytes";
        }
        return "Bytes";
    default:
        return {};
    }
}

// Add modes name the family themselves. For edit and paste it comes from the shown record's
// MemType, even though a paste mode carries a family too. None tells OnOk that there is no record
// to build.
std::optional<FlashFamily> CFlashDlgModel::RecordFamily() const {
    if (IsAddFlashMode(m_mode)) {
        return FamilyOfMode(m_mode);
    }
    if (IsCopy() && m_shown) {
        return FamilyOfMemType(m_shown->GetMemType());
    }
    return std::nullopt;
}

// An empty result means the value is accepted. Lists and check marks pass untested; a list without
// a selection is dealt with when the record is built.
std::string CFlashDlgModel::CheckValue(const DlgControl& c) const {
    const std::string& text = Text(c.id);
    switch (c.kind) {
    case DlgControlKind::Name:
        if (c.max > 0 && text.size() > static_cast<std::size_t>(c.max)) {
            return MaxCharsMessage(c.max);
        }
        // The file holds names unquoted: an entered name must survive it.
        if ((Groups() & c.group) != 0 && !IsStorableName(text, static_cast<std::size_t>(c.max))) {
            return NameMessage();
        }
        return {};
    case DlgControlKind::HexId:
        if (c.max > 0 && text.size() > static_cast<std::size_t>(c.max)) {
            return MaxCharsMessage(c.max);
        }
        // Ids are 16 bits: a longer value would be cut into another id.
        if (ReadHex(text) > 0xFFFF) {
            return HexIdMessage();
        }
        return {};
    case DlgControlKind::Number: {
        const std::optional<long> value = ParseInteger(text);
        if (!value) {
            return IntegerMessage();
        }
        // Both bounds are allowed values. This test keeps the narrowing casts in BuildRecord from
        // cutting a number, so each max must fit the record field the value ends in.
        if (*value < c.min || *value > c.max) {
            return RangeMessage(c.min, c.max);
        }
        return {};
    }
    case DlgControlKind::List:
    case DlgControlKind::Check:
        break;
    }
    return {};
}

// The 0 covers text that is no integer, which CheckValue has already refused by the time
// BuildRecord reads the fields.
long CFlashDlgModel::Number(int control) const {
    return ParseInteger(Text(control)).value_or(0);
}

// The cast keeps the low 16 bits, so 0x1F227 would become 0xF227; CheckValue refuses such a value
// before a record is built.
uint16_t CFlashDlgModel::HexId(int control) const {
    return static_cast<uint16_t>(ReadHex(Text(control)));
}

// None when nothing is selected. Building a record turns that into 0, or, for the cache mode of a
// copied record, into the value it had.
std::optional<int> CFlashDlgModel::Selected(int list) const {
    return DlgListValue(list, ListIndex(list));
}

// The reverse of ShownPos: -1 goes back to 255, while 5 stays 5.
uint8_t CFlashDlgModel::BadBlockPos(int control) const {
    const long pos = Number(control);
    return pos < 0 ? uint8_t{255} : static_cast<uint8_t>(pos);
}

EbiTimings CFlashDlgModel::TakeEbi(const EbiTimings& kept) const {
    EbiTimings ebi = kept;
    for (const EbiControl& e : kEbiControls) {
        ebi.*e.field = static_cast<uint16_t>(Number(e.control));
    }
    // One control feeds both turnaround timings of a new record; a copied one keeps its own.
    if (!IsCopy()) {
        // Has to follow the loop, which fills the sources: a read turnaround of 20 entered for a
        // new record sets EbiReadTurnATime and EbiRead2ReadTurnATime to 20.
        ebi.EbiRead2ReadTurnATime = ebi.EbiReadTurnATime;
        ebi.EbiWrite2WriteTurnATime = ebi.EbiWriteTurnATime;
    }
    return ebi;
}

// Edit and paste start from the shown record, so fields without a control keep their values; a new
// record starts from the defaults of its kind.
template <class R>
R CFlashDlgModel::StartRecord() const {
    if (IsCopy() && m_shown) {
        // The shown object's class can differ from what its MemType says. Then the cast gives null
        // and R is constructed from the object as a CFlash.
        if (const auto* same = dynamic_cast<const R*>(m_shown.get())) {
            return R(*same);
        }
        return R(*m_shown);
    }
    return R();
}

// Writes the identity, capacity and timings that the three families share. BuildRecord calls it
// before the family's own setter, whose result is the one OnOk judges. bufferSize is passed in
// because it is entered for NOR but added up from page and spare for NAND and Pellix.
template <class R>
void CFlashDlgModel::TakeCommon(R& record, uint8_t flashType, long bufferSize) const {
    const bool copy = IsCopy();
    FlashIdentity id = record.Identity();
    id.MemType = static_cast<uint8_t>(record.Kind());
    id.FlashType = flashType;
    id.ManufId = HexId(ManufId);
    id.DeviceId0 = HexId(DeviceId0);
    id.DeviceId1 = HexId(DeviceId1);
    id.DeviceId2 = HexId(DeviceId2);
    id.DeviceId3 = HexId(DeviceId3);
    // Device id 4 has no control: a copied record keeps its own and a new one gets 0.
    if (!copy) {
        id.DeviceId4 = 0;
    }
    id.FlashName = Text(FlashName);
    id.ManufName = Text(ManufName);
    record.SetIdentity(id);

    FlashCapacity cap;
    cap.DataWidth = static_cast<uint8_t>(Selected(BusWidth).value_or(0));
    cap.NbBlock = static_cast<uint16_t>(Number(NbBlock));
    cap.BlockSize = static_cast<uint16_t>(Number(BlockSize));
    // A mode the list has no entry for (4, 6) stays as it was unless another entry is chosen.
    const uint8_t keptCache = copy ? record.Capacity().CacheMode : uint8_t{0};
    // For a copied record with cache mode 6, Show selects nothing, Selected gives none and 6 is
    // written back.
    cap.CacheMode = static_cast<uint8_t>(Selected(CacheMode).value_or(keptCache));
    cap.BufferSize = static_cast<uint16_t>(bufferSize);
    record.SetCapacity(cap);

    FlashTimings t;
    t.EraseBlockTime = static_cast<uint16_t>(Number(EraseTime));
    t.WriteBuffTime = static_cast<uint16_t>(Number(WriteBuffTime));
    t.ReadBusyTime = copy ? record.Timings().ReadBusyTime : uint16_t{1};
    record.SetTimings(t);
}

// Expects texts that CheckValue has accepted. Each family starts a record, takes the common part,
// then reads the parameters, changes those with a control and sets them back, so the other fields
// survive. result carries the setter's verdict; the record is returned even when refused, because
// OnOk derives the codes from it.
std::unique_ptr<CFlash> CFlashDlgModel::BuildRecord(FlashFamily family, FlashFieldId& result) const {
    const bool copy = IsCopy();
    switch (family) {
    case FlashFamily::Nor: {
        auto record = std::make_unique<CNorFlash>(StartRecord<CNorFlash>());
        TakeCommon(*record, static_cast<uint8_t>(Selected(CmdType).value_or(0)), Number(BufferSize));
        NorParams p = record->Nor();
        p.CdeProgOffset = static_cast<uint8_t>(Selected(ProgCmds).value_or(0));
        p.MuxState = static_cast<uint8_t>(Selected(NorMux).value_or(0));
        p.NbTopParamBlock = static_cast<uint8_t>(Number(NbTop));
        p.NbBottomParamBlock = static_cast<uint8_t>(Number(NbBottom));
        p.ParamBlockSize = static_cast<uint16_t>(Number(ParamSize));
        p.Ebi = TakeEbi(p.Ebi);
        result = record->SetNorParams(p);
        return record;
    }
    case FlashFamily::Nand: {
        auto record = std::make_unique<CNandFlash>(StartRecord<CNandFlash>());
        // The buffer holds a page and its spare area: 2048 + 64 gives 2112.
        TakeCommon(*record, 4, Number(NandPage) + Number(NandSpare));
        NandParams p = record->Nand();
        p.PosBBI1 = BadBlockPos(NandBbi1);
        p.PosBBI2 = BadBlockPos(NandBbi2);
        p.DataSetupTime = static_cast<uint16_t>(Number(DataSetup));
        p.DataHoldTime = static_cast<uint16_t>(Number(DataHold));
        p.DataWidthTime = static_cast<uint16_t>(Number(DataWidth));
        p.TimeToReadyBusy = static_cast<uint16_t>(Number(BusyToReady));
        p.PageSize = static_cast<uint16_t>(Number(NandPage));
        p.SpareSize = static_cast<uint16_t>(Number(NandSpare));
        p.EmbeddedEcc = Checked(EmbeddedEcc) ? 1 : 0;
        result = record->SetNandParams(p);
        return record;
    }
    case FlashFamily::Pellix:
        break;
    }
    // Pellix is built after the switch, so each path through the function ends in a return.
    auto record = std::make_unique<CPellixFlash>(StartRecord<CPellixFlash>());
    const auto page = static_cast<uint16_t>(Number(PellixPage));
    const auto spare = static_cast<uint16_t>(Number(PellixSpare));
    TakeCommon(*record, 3, page + spare);
    PellixParams p = record->Pellix();
    const auto sectors = static_cast<uint16_t>(Number(Sectors));
    p.MuxState = static_cast<uint8_t>(Selected(PellixMux).value_or(0));
    p.NumOfBlksIn1stDie = static_cast<uint16_t>(Number(NbBlock));
    p.NumOfPlanes = static_cast<uint16_t>(Number(Planes));
    p.SctsPerPG = sectors;
    p.UserOTPScts = static_cast<uint16_t>(Number(UserOtp));
    p.FirstBlkOTP = Checked(FirstOtp) ? 1 : 0;
    p.PosBBI1 = BadBlockPos(PellixBbi1);
    p.PosBBI2 = BadBlockPos(PellixBbi2);
    p.PageSize = page;
    p.SpareSize = spare;
    p.BootRamSize = static_cast<uint16_t>(Number(BootRam));
    p.BootSpareSize = static_cast<uint16_t>(Number(BootSpare));
    // The first data RAM follows the entered page and spare; the second one does so only in a new
    // record, so a copied record keeps its sizes.
    p.DataRam0Size = page;
    p.DataSpare0Size = spare;
    if (!copy) {
        // A new record: no control of their own, so they take what the dialog states.
        p.SparePerSct = sectors;
        p.NumOfRsvrInSLC = 0;
        p.NumOfDies = 1;
        p.DataRam1Size = page;
        p.DataSpare1Size = spare;
    }
    p.Ebi = TakeEbi(p.Ebi);
    result = record->SetPellixParams(p);
    return record;
}

// Stops at the first refused value and returns its control number with the message. A refused
// record returns the report text without naming a control. close is set once the manufacturer's id
// and name pass, when there is no family to build for, or when the built record is valid.
CFlashDlgModel::OkResult CFlashDlgModel::OnOk() {
    OkResult ok;
    if (IsManufMode(m_mode)) {
        for (int control : {static_cast<int>(ManufId), static_cast<int>(ManufName)}) {
            // The pointer is used without a null test, so both controls must stay in the
            // DlgControls table.
            std::string message = CheckValue(*FindDlgControl(control));
            if (!message.empty()) {
                return {false, control, std::move(message)};
            }
        }
        ok.close = true;
        return ok;
    }
    const std::optional<FlashFamily> family = RecordFamily();
    if (!family) {
        ok.close = true; // displaying, or nothing of a known kind to build
        return ok;
    }
    for (const DlgControl& c : DlgControls()) {
        std::string message = CheckValue(c);
        if (!message.empty()) {
            return {false, c.id, std::move(message)};
        }
    }
    FlashFieldId result = FlashFieldId::Valid;
    // Replaced before the verdict is looked at, so after a refusal m_working holds the refused
    // record.
    m_working = BuildRecord(*family, result);
    if (result != FlashFieldId::Valid) {
        m_codes = CodesOf(*m_working);
        ok.message = BuildFlashReport(m_codes, m_working->GetMemType());
        return ok;
    }
    ok.close = true;
    return ok;
}

// Answers from the codes OnOk stored for the last refused record; changing a field's text does not
// update them. An unknown control or one without a code source counts as Ok.
FlashFieldCode CFlashDlgModel::ControlCode(int control) const {
    const DlgControl* c = FindDlgControl(control);
    if (c == nullptr) {
        return FlashFieldCode::Ok;
    }
    const DlgCodeSource& s = c->code;
    // A bus timing takes the NOR code, else the Pellix one; a turn control also answers for the
    // turnaround timing it feeds.
    auto ebi = [this](uint8_t i) {
        const FlashFieldCode nor = m_codes.nor[static_cast<std::size_t>(NorField::FirstEbiTiming) + i];
        return nor != FlashFieldCode::Ok
                   ? nor
                   : m_codes.pellix[static_cast<std::size_t>(PellixField::FirstEbiTiming) + i];
    };
    switch (s.kind) {
    case DlgCodeSource::Kind::None:
        break;
    case DlgCodeSource::Kind::Base:
        return m_codes.base[s.index];
    case DlgCodeSource::Kind::Nor:
        return m_codes.nor[s.index];
    case DlgCodeSource::Kind::Nand:
        return m_codes.nand[s.index];
    case DlgCodeSource::Kind::Pellix:
        return m_codes.pellix[s.index];
    case DlgCodeSource::Kind::Ebi: {
        const FlashFieldCode code = ebi(s.index);
        // The || binds tighter than the ?:, so the second timing is looked up only when the first
        // is Ok and second is not 0xFF. If the read turnaround is Ok but the read-to-read one it
        // feeds is not, the control takes the latter's code.
        return code != FlashFieldCode::Ok || s.second == 0xFF ? code : ebi(s.second);
    }
    }
    return FlashFieldCode::Ok;
}
