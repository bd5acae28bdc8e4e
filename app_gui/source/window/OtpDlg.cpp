/*
 * Builds a grid of labelled word edits with burn boxes and a column of lock boxes, then lets one
 * page of a model be viewed and edited through them. The constructor creates the widgets once, and
 * Show refills them for each page. User changes travel straight back through m_page, the pointer
 * the signal handlers share, so a page passed to Show must stay alive until Show is called again
 * with another page or null.
 */
#include "window/OtpDlg.h"

#include "window/DialogControls.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <bit>

namespace {

// Word k goes to row k % 8 and to a group of three grid columns starting at 3 * (k / 8). Word 11,
// for example, has its label in row 3, column 3, its edit in column 4 and its burn box in column
// 5.
constexpr int kRowsPerColumn = 8;
// The limit applies to text set by Show as well as to typing.
constexpr int kMaxValueText = 10;

} // namespace

COtpDlg::COtpDlg(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    m_words = new QWidget(this);
    auto* grid = new QGridLayout(m_words);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    for (int k = 0; k < otpctl::kWords; ++k) {
        const auto slot = static_cast<std::size_t>(k);
        const int row = k % kRowsPerColumn;
        const int column = 3 * (k / kRowsPerColumn);
        m_labels[slot] = new QLabel(m_words);
        m_edits[slot] = new QLineEdit(m_words);
        m_edits[slot]->setObjectName(ControlName(otpctl::kEdits[slot]));
        m_edits[slot]->setMaxLength(kMaxValueText);
        m_edits[slot]->setFixedWidth(90);
        m_burnChecks[slot] = new QCheckBox(m_words);
        m_burnChecks[slot]->setObjectName(ControlName(otpctl::kBurnChecks[slot]));
        m_burnChecks[slot]->setToolTip(QStringLiteral("Burn this word"));
        // Pages of both sets keep one layout: a hidden burn box keeps its place.
        QSizePolicy keep = m_burnChecks[slot]->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_burnChecks[slot]->setSizePolicy(keep);
        grid->addWidget(m_labels[slot], row, column, Qt::AlignRight);
        grid->addWidget(m_edits[slot], row, column + 1);
        grid->addWidget(m_burnChecks[slot], row, column + 2);
        // textEdited fires for typing but not for setText, and slot is captured by value because
        // the loop variable is gone when the handler runs.
        connect(m_edits[slot], &QLineEdit::textEdited, this, [this, slot](const QString& text) {
            if (m_page != nullptr) {
                m_page->texts[slot] = text.toStdString();
            }
        });
        // toggled also fires when code calls setChecked, so Show has to keep its own updates from
        // reaching this handler.
        connect(m_burnChecks[slot], &QCheckBox::toggled, this, [this, slot](bool on) {
            if (m_page != nullptr) {
                m_page->burn[slot] = on ? 1 : 0;
            }
        });
    }
    // Two groups of three fill columns 0 to 5; the empty column 6 takes the spare width and keeps
    // them to the left.
    grid->setColumnStretch(6, 1);
    layout->addWidget(m_words);

    m_locks = new QWidget(this);
    auto* locks = new QVBoxLayout(m_locks);
    locks->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < otpctl::kLockBits; ++i) {
        const otpctl::LockBit& bit = otpctl::kLockBitsShown[static_cast<std::size_t>(i)];
        auto* box = new QCheckBox(QString::fromLatin1(bit.label), m_locks);
        box->setObjectName(ControlName(bit.box));
        // Lock states are stored by bit position, not by display order: a mask of 0x08 gives
        // position 3. Show must use the same mapping. Each mask needs a set bit, since countr_zero
        // of zero returns the full type width as an index.
        const auto position = static_cast<std::size_t>(std::countr_zero(bit.bit));
        connect(box, &QCheckBox::toggled, this, [this, position](bool on) {
            if (m_page != nullptr) {
                m_page->locks[position] = on ? 1 : 0;
            }
        });
        m_lockChecks[static_cast<std::size_t>(i)] = box;
        locks->addWidget(box);
    }
    layout->addWidget(m_locks);
    layout->addStretch(1);
}

void COtpDlg::Show(const COtpPagesModel& model, COtpPagesModel::Page* page) {
    m_page = nullptr; // nothing below is the operator's change
    const bool words = page != nullptr && COtpPagesModel::ShowsEdits(*page);
    const bool lockPage = page != nullptr && COtpPagesModel::ShowsLockChecks(*page);
    const bool burn = page != nullptr && COtpPagesModel::ShowsBurnChecks(*page);
    m_words->setVisible(words);
    m_locks->setVisible(lockPage);
    if (words) {
        for (int k = 0; k < otpctl::kWords; ++k) {
            const auto slot = static_cast<std::size_t>(k);
            const bool usable = model.RowUsable(*page, k);
            m_labels[slot]->setText(QString::fromStdString(model.Label(*page, k)));
            m_labels[slot]->setEnabled(usable);
            // The blockers also silence any other listener on these widgets while they are filled,
            // and each lasts until the end of its loop pass.
            const QSignalBlocker blockEdit(m_edits[slot]);
            m_edits[slot]->setText(QString::fromStdString(page->texts[slot]));
            m_edits[slot]->setEnabled(usable && page->editsEnabled);
            const QSignalBlocker blockBurn(m_burnChecks[slot]);
            m_burnChecks[slot]->setVisible(burn);
            m_burnChecks[slot]->setChecked(page->burn[slot] != 0);
            m_burnChecks[slot]->setEnabled(usable && page->burnEnabled);
        }
    }
    if (lockPage) {
        for (int i = 0; i < otpctl::kLockBits; ++i) {
            QCheckBox* box = m_lockChecks[static_cast<std::size_t>(i)];
            const auto position = static_cast<std::size_t>(
                std::countr_zero(otpctl::kLockBitsShown[static_cast<std::size_t>(i)].bit));
            const QSignalBlocker block(box);
            box->setChecked(page->locks[position] != 0);
            box->setEnabled(page->locksEnabled);
        }
    }
    // Set last, so that handlers write to the new page only once the widgets show its values. With
    // null they write nowhere.
    m_page = page;
}
