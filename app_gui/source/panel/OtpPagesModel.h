#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CTargetConfig;

// Controls of an OTP register page (dialogs 236 to 240, 171, 172, 243, 244): every page carries all of
// them and hides those it does not use.
namespace otpctl {
inline constexpr int kWords = 16;
inline constexpr int kLockBits = 8;
// Word position k of a page: its value edit and its burn check box.
inline constexpr std::array<int, kWords> kEdits = {1032, 1008, 1014, 1017, 1018, 1019, 1020, 1023,
                                                   1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031};
inline constexpr std::array<int, kWords> kBurnChecks = {1152, 1136, 1137, 1138, 1139, 1140, 1141, 1142,
                                                        1143, 1144, 1145, 1146, 1147, 1148, 1149, 1150};
struct LockBit {
    uint32_t bit;
    int box;
    const char* label;
};
// The bits of the lock word as the lock page shows them, top to bottom.
inline constexpr std::array<LockBit, kLockBits> kLockBitsShown = {{
    {0x01, 1127, "OTP LOCK"},
    {0x10, 1153, "RTC ANTI ROLLBACK"},
    {0x02, 1154, "TRIM LOCK"},
    {0x04, 1129, "CHARGER LOCK"},
    {0x08, 1155, "RTC LOCK"},
    {0x80, 1156, "SEC BOOT LOCK"},
    {0x20, 1157, "ARM JTAG LOCK"},
    {0x40, 1158, "SEC KEYS LOCK"},
}};
} // namespace otpctl

// The page sets: the five pages of the first target type, and on the other types set A (OTP burnt
// through the boot ROM: values only) and set B (burnt through the loader, or read: values and burn
// flags).
enum class OtpPageSet { Dunaro, A, B };

// The OTP register pages of the advanced settings dialog, without a window: what each page holds, which
// page the selected tab shows, and the loads from and saves into the current sequencer's OTP buffer and
// the scenario's OTP array.
//
// Only the words the target has (below N = otp_length / 32) are read or written; their rows on the
// pages beyond are unusable. The lock word is the int after the last word (position 3N).
class COtpPagesModel {
public:
    struct Page {
        OtpPageSet set = OtpPageSet::Dunaro;
        int index = 0; // page number in its set
        bool lockPage = false;
        std::array<std::string, otpctl::kWords> texts; // hexadecimal value texts
        std::array<int, otpctl::kWords> burn{};        // burn flags, 0 or 1
        std::array<int, otpctl::kLockBits> locks{};    // lock page: flag of bit (1 << i)
        bool editsEnabled = true;
        bool burnEnabled = true;
        bool locksEnabled = true;
    };

    // `buffer`: the current sequencer's OTP buffer; `clearFilled` clears its "buffer filled" flag.
    COtpPagesModel(CTargetConfig& target, std::span<int> buffer, std::function<void()> clearFilled);

    // Whether a page reads or writes position q of the OTP word array of `otpLength` bits: the three ints
    // of a word below N on a word page, the lock word (position 3N) on the lock page.
    static bool InBounds(std::size_t q, int otpLength, bool lockPage);
    // A value text as stored: hexadecimal, an optional "0x", up to the first other character; 32 bits,
    // saturating; 0 without a digit.
    static uint32_t ValueOfText(std::string_view text);
    // "%08X".
    static std::string TextOfValue(int value);

    std::vector<std::string> TabLabels() const;
    int TabCount() const { return static_cast<int>(TabLabels().size()); }
    // Set B while OTP is burnt with the loader or read; set A otherwise (other target types).
    OtpPageSet ActiveSet() const;
    int BurnWithLoader() const { return m_burnWithLoader; }
    int CurrentTab() const { return m_currentTab; }

    // The page of the active set at the selected tab; null when that tab has no page.
    Page* ShownPage();
    Page* PageOf(OtpPageSet set, int index);
    const Page* PageOf(OtpPageSet set, int index) const;
    std::size_t PageCountOf(OtpPageSet set) const;

    // What a page shows in row k: its label, whether the value edit and burn check box are visible, and
    // whether the row belongs to a word the target has.
    std::string Label(const Page& page, int k) const;
    static bool ShowsEdits(const Page& page) { return !page.lockPage; }
    static bool ShowsBurnChecks(const Page& page) { return !page.lockPage && page.set != OtpPageSet::A; }
    static bool ShowsLockChecks(const Page& page) { return page.lockPage; }
    bool RowUsable(const Page& page, int k) const;

    // Every page from the buffer.
    void LoadAllPages();
    void LoadFromBuffer(Page& page);
    void SaveToScenario(Page& page);
    void SaveToBuffer(Page& page);
    // The operator chose tab `tab`.
    void SelectTab(int tab);
    // Shows the page of the selected tab, keeping the other pages' edits in the buffer where the rules
    // say so.
    void ShowCurrentPage();
    // save: the pages into the scenario (targets that burn OTP only); load: enabling and contents anew.
    void UpdatePages(bool save);
    // The operator changed "Burn OTP with Loader": the other types change to the page set that now applies.
    void SwitchPageSet(int burnWithLoader);

private:
    bool BurnOtpChosen() const;
    std::size_t LockIndex() const;
    int Bound() const { return 3 * m_otpLength + 32; }
    void SaveWords(Page& page, bool toScenario);
    uint32_t LockWordOf(const Page& page) const;

    CTargetConfig& m_target;
    std::span<int> m_buffer;
    std::function<void()> m_clearFilled;
    bool m_dunaro;
    int m_otpLength;
    int m_burnWithLoader;
    int m_currentTab = 0;
    std::vector<Page> m_pages; // first target type: pages 0..4; others: set A, then set B
};
