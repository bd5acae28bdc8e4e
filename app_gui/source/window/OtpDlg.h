#pragma once

#include "panel/OtpPagesModel.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;

// One OTP register page of the advanced settings dialog: sixteen value edits (10 characters each) with
// their labels and burn check boxes, and the eight lock check boxes, those the page does not use hidden.
// It shows one page of the pages model and writes the operator's changes into it as they are made.
class COtpDlg : public QWidget {
    Q_OBJECT
public:
    explicit COtpDlg(QWidget* parent);

    // Shows `page` of `model`; null shows an empty page.
    void Show(const COtpPagesModel& model, COtpPagesModel::Page* page);

    QLineEdit* Edit(int k) const { return m_edits[static_cast<std::size_t>(k)]; }
    QLabel* Label(int k) const { return m_labels[static_cast<std::size_t>(k)]; }
    // The lock check boxes top to bottom.
    QCheckBox* LockCheck(int i) const { return m_lockChecks[static_cast<std::size_t>(i)]; }

private:
    std::array<QLabel*, otpctl::kWords> m_labels{};
    std::array<QLineEdit*, otpctl::kWords> m_edits{};
    std::array<QCheckBox*, otpctl::kWords> m_burnChecks{};
    std::array<QCheckBox*, otpctl::kLockBits> m_lockChecks{};
    QWidget* m_words = nullptr;
    QWidget* m_locks = nullptr;
    COtpPagesModel::Page* m_page = nullptr;
};
