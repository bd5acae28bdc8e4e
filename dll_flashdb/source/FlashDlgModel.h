#pragma once

#include "dll_flashdb/source/Flash.h"
#include "dll_flashdb/source/FlashDlgControls.h"
#include "dll_flashdb/source/FlashDlgMode.h"
#include "dll_flashdb/source/FlashDlgReport.h"

#include <map>
#include <memory>
#include <string>

// The flash parameters dialog without its window: the values of its controls, which controls the mode
// enables, the unit labels and the command-type coupling, and OK, which checks the values, builds the
// working record of the kind and validates it. The Qt dialog copies values between its widgets and
// this model and shows what OK reports.
class CFlashDlgModel {
public:
    // `record` (copied) is shown; none in the manufacturer modes.
    CFlashDlgModel(FlashDlgMode mode, const CFlash* record);

    // Set by the creator before the dialog runs.
    void SetManufacturer(const std::string& idText, const std::string& name);

    FlashDlgMode Mode() const { return m_mode; }
    unsigned Groups() const { return EnabledGroups(m_mode); }
    bool IsEnabled(int control) const;

    // Edit fields hold texts; a list holds the index of its selected entry (-1: none).
    const std::string& Text(int control) const;
    void SetText(int control, const std::string& text);
    int ListIndex(int control) const;
    void SetListIndex(int control, int index);
    bool Checked(int control) const;
    void SetChecked(int control, bool checked);

    // Selection changes the dialog follows.
    void OnBusWidthChanged(int index);
    void OnCommandTypeChanged(int index);
    std::string UnitLabel(int label) const;

    struct OkResult {
        bool close = false;
        int badControl = 0;  // a value failed its check (the message says which rule)
        std::string message; // that check's message, or the report of a refused record
    };
    OkResult OnOk();

    // The code that colours an edit field: OK until an OK is refused, then the refused record's.
    FlashFieldCode ControlCode(int control) const;
    const FlashDlgCodes& Codes() const { return m_codes; }

    // The working record of the last OK attempt; after a successful OK, the record to store.
    const CFlash* WorkingRecord() const { return m_working.get(); }
    std::unique_ptr<CFlash> TakeRecord() { return std::move(m_working); }

private:
    std::optional<FlashFamily> RecordFamily() const;
    bool IsCopy() const { return IsRecordCopyMode(m_mode); }
    void Show(const CFlash& record);
    void SetNumber(int control, long value);
    std::string CheckValue(const DlgControl& control) const;
    long Number(int control) const;
    uint16_t HexId(int control) const;
    std::optional<int> Selected(int list) const;
    uint8_t BadBlockPos(int control) const;
    EbiTimings TakeEbi(const EbiTimings& kept) const;
    template <class R>
    R StartRecord() const;
    template <class R>
    void TakeCommon(R& record, uint8_t flashType, long bufferSize) const;
    std::unique_ptr<CFlash> BuildRecord(FlashFamily family, FlashFieldId& result) const;

    FlashDlgMode m_mode;
    std::unique_ptr<CFlash> m_shown;
    std::map<int, std::string> m_texts;
    std::map<int, int> m_lists;
    std::map<int, bool> m_checks;
    FlashDlgCodes m_codes;
    std::unique_ptr<CFlash> m_working;
};

// Messages of the value checks.
std::string IntegerMessage();
std::string RangeMessage(int min, int max);
std::string MaxCharsMessage(int max);
std::string HexIdMessage();
std::string NameMessage();
