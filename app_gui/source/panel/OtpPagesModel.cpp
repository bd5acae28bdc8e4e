/*
 * Keeps the contents of the OTP register pages without a window and moves them between the page
 * objects, the sequencer's int buffer and the scenario's OTP array. A word w takes three ints from
 * position 3w: burn flag, address or word number, value. The constructor builds the pages once;
 * which set applies is worked out anew on each call from the loader flag and the scenario's
 * command mask. Edits live in the page objects until a save, and a load overwrites them, so where
 * both happen the save has to come first.
 */
#include "panel/OtpPagesModel.h"

#include "app_target/source/NumberText.h"
#include "app_target/source/Scenario.h"
#include "app_target/source/TargetConfig.h"

#include <cstdio>

namespace {

constexpr int kDunaroPages = 5;
constexpr int kDunaroLockPage = 4;
// Other target types have a second page per set only above this many bits.
constexpr int kOnePageBits = 512;

} // namespace

// The family and the OTP length are read once here, so a model stands for one target as it was
// then. The buffer is a view, not a copy: its storage has to outlive the model.
COtpPagesModel::COtpPagesModel(CTargetConfig& target, std::span<int> buffer,
                               std::function<void()> clearFilled)
    : m_target(target), m_buffer(buffer), m_clearFilled(std::move(clearFilled)),
      m_dunaro(target.IsDunaroFamily() == 1), m_otpLength(target.GetOtpLength()),
      m_burnWithLoader(target.GetCheckBurnOtpWithLoader()) {
    if (m_dunaro) {
        for (int p = 0; p < kDunaroPages; ++p) {
            Page page;
            page.index = p;
            page.lockPage = p == kDunaroLockPage;
            m_pages.push_back(page);
        }
        return;
    }
    // A page holds 16 words of 32 bits, that is 512 bits: a length of 512 gives one page per set,
    // 1024 gives two.
    const int perSet = m_otpLength > kOnePageBits ? 2 : 1;
    for (OtpPageSet set : {OtpPageSet::A, OtpPageSet::B}) {
        for (int p = 0; p < perSet; ++p) {
            Page page;
            page.set = set;
            page.index = p;
            m_pages.push_back(page);
        }
    }
}

// With 512 bits N is 16 and the lock word sits at 48, so a word page reaches positions 0 to 47 and
// the lock page 48 alone.
bool COtpPagesModel::InBounds(std::size_t q, int otpLength, bool lockPage) {
    const std::size_t lockIndex = OtpLockWordIndex(otpLength);
    // A word at or beyond N would reach the lock word with its burn flag: only the words the target has.
    return lockPage ? q == lockIndex : q < lockIndex;
}

uint32_t COtpPagesModel::ValueOfText(std::string_view text) {
    uint32_t value = 0;
    app_target::ScanUnsigned(text, 16, value);
    return value;
}

// The cast prints a negative int as its bit pattern: -1 becomes FFFFFFFF.
std::string COtpPagesModel::TextOfValue(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// The place of a label is the page index that ShownPage looks up, so the order has to match the
// pages built in the constructor.
std::vector<std::string> COtpPagesModel::TabLabels() const {
    if (m_dunaro) {
        return {"OTP Data 0", "OTP Data 1", "OTP Data 2", "OTP Data 3", "OTP Lock bits"};
    }
    std::vector<std::string> labels = {"OTP Data 0 .. 15"};
    if (m_otpLength > kOnePageBits) {
        labels.push_back("OTP Data 16 .. 31");
    }
    return labels;
}

OtpPageSet COtpPagesModel::ActiveSet() const {
    if (m_dunaro) {
        return OtpPageSet::Dunaro;
    }
    return m_burnWithLoader != 0 || (m_target.GetScenario()->GetCmdType() & CMD_TYPE_READ_OTP) != 0
               ? OtpPageSet::B
               : OtpPageSet::A;
}

bool COtpPagesModel::BurnOtpChosen() const {
    return (m_target.GetScenario()->GetCmdType() & CMD_TYPE_BURN_OTP) != 0;
}

std::size_t COtpPagesModel::LockIndex() const {
    return OtpLockWordIndex(m_otpLength);
}

namespace {

// One search serves the const and the non-const PageOf: the pointer type follows the constness of
// the list. The result is null when no page has that set and index, such as tab 1 on a target with
// one page per set.
template <class Pages>
auto* FindPage(Pages& pages, OtpPageSet set, int index) {
    decltype(&pages.front()) found = nullptr;
    for (auto& p : pages) {
        if (p.set == set && p.index == index) {
            found = &p;
        }
    }
    return found;
}

} // namespace

COtpPagesModel::Page* COtpPagesModel::PageOf(OtpPageSet set, int index) {
    return FindPage(m_pages, set, index);
}

const COtpPagesModel::Page* COtpPagesModel::PageOf(OtpPageSet set, int index) const {
    return FindPage(m_pages, set, index);
}

std::size_t COtpPagesModel::PageCountOf(OtpPageSet set) const {
    std::size_t n = 0;
    for (const Page& p : m_pages) {
        n += p.set == set ? 1 : 0;
    }
    return n;
}

COtpPagesModel::Page* COtpPagesModel::ShownPage() {
    return PageOf(ActiveSet(), m_currentTab);
}

std::string COtpPagesModel::Label(const Page& page, int k) const {
    if (page.lockPage) {
        return k >= 0 && k < otpctl::kLockBits ? otpctl::kLockBitsShown[static_cast<std::size_t>(k)].label
                                               : "";
    }
    // Rows count on across the pages: row 3 of page 1 is word 19.
    const int w = otpctl::kWords * page.index + k;
    char text[32];
    switch (page.set) {
    case OtpPageSet::Dunaro:
        std::snprintf(text, sizeof text, "@%03X  0x", static_cast<unsigned>(CTargetConfig::GetOtpAddress(w)));
        break;
    case OtpPageSet::A:
        std::snprintf(text, sizeof text,
                      w < 10    ? "Data %d    0x"
                      : w == 31 ? "Data %d 0x"
                                : "Data %d  0x",
                      w);
        break;
    case OtpPageSet::B:
        std::snprintf(text, sizeof text, w < 10 ? "Data   %d  0x" : "Data %d  0x", w);
        break;
    }
    return text;
}

bool COtpPagesModel::RowUsable(const Page& page, int k) const {
    if (page.lockPage) {
        return true;
    }
    const int w = otpctl::kWords * page.index + k;
    // The value is the last of a word's three ints, so testing it covers the whole word: with N at
    // 16, word 15 ends at 47 and is usable, word 16 ends at 50 and is not.
    return InBounds(3 * static_cast<std::size_t>(w) + 2, m_otpLength, false);
}

void COtpPagesModel::LoadAllPages() {
    for (Page& p : m_pages) {
        LoadFromBuffer(p);
    }
}

void COtpPagesModel::LoadFromBuffer(Page& page) {
    // Positions outside the page's range or past the end of the buffer read as 0, so a short
    // buffer shows zeros.
    auto read = [this, &page](std::size_t q) -> int {
        return InBounds(q, m_otpLength, page.lockPage) && q < m_buffer.size() ? m_buffer[q] : 0;
    };
    if (page.lockPage) {
        const auto word = static_cast<uint32_t>(read(LockIndex()));
        for (int i = 0; i < otpctl::kLockBits; ++i) {
            // The index is the bit number, not the row: row 1 of the lock page shows mask 0x10,
            // which is entry 4 here.
            page.locks[static_cast<std::size_t>(i)] = (word >> i) & 1u;
        }
        return;
    }
    for (int k = 0; k < otpctl::kWords; ++k) {
        const auto slot = static_cast<std::size_t>(k);
        if (!RowUsable(page, k)) {
            page.texts[slot].clear(); // no such word: nothing to show
            page.burn[slot] = 0;
            continue;
        }
        const std::size_t w = static_cast<std::size_t>(otpctl::kWords * page.index + k);
        page.texts[slot] = TextOfValue(read(3 * w + 2));
        page.burn[slot] = read(3 * w) != 0 ? 1 : 0;
    }
}

uint32_t COtpPagesModel::LockWordOf(const Page& page) const {
    uint32_t word = 0; // bits above the eight lock bits are written as 0
    for (int i = 0; i < otpctl::kLockBits; ++i) {
        word |= page.locks[static_cast<std::size_t>(i)] != 0 ? 1u << i : 0u;
    }
    return word;
}

void COtpPagesModel::SaveWords(Page& page, bool toScenario) {
    CScenario& scenario = *m_target.GetScenario();
    auto write = [&](std::size_t q, int value) {
        if (!InBounds(q, m_otpLength, page.lockPage)) {
            return;
        }
        if (toScenario) {
            scenario.SetOtpValue(static_cast<int>(q), value, Bound());
        } else {
            CScenario::SetOtpBufferValue(static_cast<int>(q), value, Bound(), m_buffer);
        }
    };
    for (int k = 0; k < otpctl::kWords; ++k) {
        const auto slot = static_cast<std::size_t>(k);
        const int w = otpctl::kWords * page.index + k;
        const std::size_t q = 3 * static_cast<std::size_t>(w);
        // Set A shows no burn boxes, but its pages still carry the flags loaded from the buffer
        // and write them back here.
        write(q, page.burn[slot] != 0 ? 1 : 0);
        // The middle int goes to the scenario only; in the buffer it keeps what it had.
        if (toScenario) {
            write(q + 1, m_dunaro ? CTargetConfig::GetOtpAddress(w) : w);
        }
        write(q + 2, static_cast<int>(ValueOfText(page.texts[slot])));
    }
}

void COtpPagesModel::SaveToScenario(Page& page) {
    if (page.lockPage) {
        const int word = static_cast<int>(LockWordOf(page));
        // The lock word goes to the buffer as well, unlike the word pages, which this method sends
        // to the scenario alone.
        m_target.GetScenario()->SetOtpValue(static_cast<int>(LockIndex()), word, Bound());
        CScenario::SetOtpBufferValue(static_cast<int>(LockIndex()), word, Bound(), m_buffer);
        return;
    }
    SaveWords(page, true);
}

void COtpPagesModel::SaveToBuffer(Page& page) {
    if (page.lockPage) {
        CScenario::SetOtpBufferValue(static_cast<int>(LockIndex()), static_cast<int>(LockWordOf(page)),
                                     Bound(), m_buffer);
        return;
    }
    SaveWords(page, false);
}

void COtpPagesModel::SelectTab(int tab) {
    m_currentTab = tab;
    ShowCurrentPage();
}

// The saves come before the load, since the load replaces the shown page's contents with what the
// buffer holds. After a change from tab 0 to tab 1, page 0 is the other page: its edits are saved,
// then page 1 is loaded.
void COtpPagesModel::ShowCurrentPage() {
    const bool burn = BurnOtpChosen();
    const OtpPageSet set = ActiveSet();
    if (set == OtpPageSet::Dunaro) {
        if (burn) {
            for (Page& p : m_pages) {
                SaveToBuffer(p);
            }
        }
    } else if ((set == OtpPageSet::A || burn) && PageCountOf(set) == 2 &&
               (m_currentTab == 0 || m_currentTab == 1)) {
        // Set A keeps the other page's edits always, set B only while OTP is burnt.
        if (Page* other = PageOf(set, 1 - m_currentTab)) {
            SaveToBuffer(*other);
        }
    }
    Page* shown = ShownPage();
    if (shown == nullptr) {
        return;
    }
    LoadFromBuffer(*shown);
    if (set != OtpPageSet::A && !shown->lockPage) {
        shown->burnEnabled = burn;
    }
}

void COtpPagesModel::UpdatePages(bool save) {
    const OtpPageSet set = ActiveSet();
    if (save) {
        if (m_target.IsBurnOtpSupported() != 1) {
            return;
        }
        for (Page& p : m_pages) {
            if (set == OtpPageSet::Dunaro || p.set == set) {
                SaveToScenario(p);
            }
        }
        return;
    }
    const bool burn = BurnOtpChosen();
    if (set == OtpPageSet::Dunaro) {
        if (burn) {
            if (m_clearFilled) {
                m_clearFilled();
            }
            for (Page& p : m_pages) {
                p.editsEnabled = true;
                LoadFromBuffer(p);
            }
        } else {
            for (Page& p : m_pages) {
                (p.lockPage ? p.locksEnabled : p.editsEnabled) = true;
            }
        }
        return;
    }
    // Set A edits are open only while OTP is burnt, and the contents are reloaded either way. Set
    // B edits stay open, but the contents are reloaded only for a burn; without one the texts
    // already in the pages remain.
    if (set == OtpPageSet::A) {
        for (Page& p : m_pages) {
            if (p.set == set) {
                p.editsEnabled = burn;
                LoadFromBuffer(p);
            }
        }
        return;
    }
    if (burn && m_clearFilled) {
        m_clearFilled();
    }
    for (Page& p : m_pages) {
        if (p.set == set) {
            p.editsEnabled = true;
            if (burn) {
                LoadFromBuffer(p);
            }
        }
    }
}

void COtpPagesModel::SwitchPageSet(int burnWithLoader) {
    const OtpPageSet before = ActiveSet();
    m_burnWithLoader = burnWithLoader;
    const OtpPageSet after = ActiveSet();
    // The first target type has one page set; with READ_OTP chosen set B stays whatever the flag says.
    if (before == after) {
        return;
    }
    // The outgoing pages go through the buffer, which is how the new set takes over their edits.
    // Only the shown page is loaded now; another one is loaded when its tab is selected.
    for (Page& p : m_pages) {
        if (p.set == before) {
            SaveToBuffer(p);
        }
    }
    Page* shown = ShownPage();
    if (shown == nullptr) {
        return;
    }
    LoadFromBuffer(*shown);
    if (after == OtpPageSet::B) {
        shown->burnEnabled = BurnOtpChosen();
    }
}
