/*
 * Shows a page's trace messages as rows of a list, each with an icon painted here in code. A new
 * message first goes through m_lines, which may refuse it, adds the time prefix and keeps the
 * bound; the list then follows by removing as many top rows as were dropped there and appending
 * the new one. The delegate and the list share one running width, so that uniform rows still fit
 * the longest line.
 */
#include "app_tracedebug/source/TraceDlg.h"

#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The shapes below use fixed coordinates for a 16-pixel square, so a change of this value alone
// would not scale them.
constexpr int kIconSize = 16;

QPixmap Blank() {
    QPixmap pixmap(kIconSize, kIconSize);
    // A new pixmap has undefined content, so it is cleared before anything is painted on it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void Disc(QPainter& p, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(1, 1, 14, 14));
}

void Cross(QPainter& p, const QColor& colour, qreal width) {
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
    // Both strokes pass through (8, 8), which is also the centre of Disc, so a cross drawn over a
    // disc sits in its middle.
    p.drawLine(QPointF(5, 5), QPointF(11, 11));
    p.drawLine(QPointF(11, 5), QPointF(5, 11));
}

void Glyph(QPainter& p, const QColor& colour, const QString& text, int pixelSize) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(pixelSize);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(QRect(0, 1, kIconSize, kIconSize), Qt::AlignCenter, text);
}

// Level 0 empty, 1 information, 2 error, 3 status, 4 warning, 5 done, 6 failed.
QPixmap Draw(int level) {
    QPixmap pixmap = Blank();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (level) {
    case TRACE_LEVEL_INFO:
        Disc(p, QColor(0x1E, 0x5A, 0xD2));
        Glyph(p, Qt::white, QStringLiteral("i"), 12);
        break;
    case TRACE_LEVEL_ERROR:
        Disc(p, QColor(0xD2, 0x1E, 0x1E));
        Cross(p, Qt::white, 2.0);
        break;
    case TRACE_LEVEL_STATUS:
        Glyph(p, QColor(0x1E, 0x5A, 0xD2), QStringLiteral("?"), 14);
        break;
    case TRACE_LEVEL_WARNING: {
        QPainterPath triangle;
        triangle.moveTo(8, 1);
        triangle.lineTo(15, 15);
        triangle.lineTo(1, 15);
        triangle.closeSubpath();
        p.setPen(QPen(QColor(0x80, 0x60, 0x00), 1));
        p.setBrush(QColor(0xFF, 0xD7, 0x00));
        p.drawPath(triangle);
        // The outline pen is replaced before the exclamation mark is drawn; the round cap turns
        // the single point at (8, 13) into a dot.
        p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 6), QPointF(8, 10));
        p.drawPoint(QPointF(8, 13));
        break;
    }
    case TRACE_LEVEL_DONE:
        p.setPen(QPen(QColor(0x10, 0xA0, 0x30), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(7, 12), QPointF(13, 4)}));
        break;
    case TRACE_LEVEL_FAILED:
        Cross(p, QColor(0xD2, 0x1E, 0x1E), 2.5);
        break;
    // Level 0 ends here too and keeps the transparent pixmap.
    default:
        break;
    }
    return pixmap;
}

// Every line of a page has the size of the widest one shown so far: a line longer than the page is then
// scrolled to its end, not cut at the page's width.
class WidestLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The running maximum replaces a smaller width only: after lines of 300 and 500 pixels,
        // one of 200 also reports 500.
        size.setWidth(std::max(size.width(), m_widest));
        return size;
    }
    void Widen(const QStyleOptionViewItem& option, const QModelIndex& index) {
        m_widest = std::max(m_widest, QStyledItemDelegate::sizeHint(option, index).width());
    }

private:
    int m_widest = 0;
};

// A page holds thousands of lines: laid out at one size, not measured each at every new line.
class TraceList final : public QListWidget {
public:
    explicit TraceList(QWidget* parent) : QListWidget(parent), m_delegate(new WidestLineDelegate(this)) {
        setItemDelegate(m_delegate);
        setUniformItemSizes(true);
    }
    // Before the item is laid out: its width widens every line's.
    void Measure(QListWidgetItem* item) {
        QStyleOptionViewItem option;
        // Fills the option with the list's own font and icon size, on which the measured width
        // depends.
        initViewItemOption(&option);
        m_delegate->Widen(option, indexFromItem(item));
    }

private:
    WidestLineDelegate* m_delegate;
};

} // namespace

const std::array<QIcon, kTraceIconCount>& CTraceDlg::LevelIcons() {
    // Built at the first call and kept from then on; pixmaps need the GUI application to exist by
    // that time.
    static const std::array<QIcon, kTraceIconCount> icons = [] {
        std::array<QIcon, kTraceIconCount> made;
        for (int level = 0; level < kTraceIconCount; ++level) {
            made[static_cast<std::size_t>(level)] = QIcon(Draw(level));
        }
        return made;
    }();
    return icons;
}

CTraceDlg::CTraceDlg(QWidget* parent) : QWidget(parent), m_list(new TraceList(this)) {
    setObjectName(QStringLiteral("traceDlg"));
    m_list->setObjectName(QStringLiteral("c1074"));
    m_list->setIconSize(QSize(kIconSize, kIconSize));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
}

void CTraceDlg::InitList() {
    m_lines.InitList();
}

void CTraceDlg::AddTrace(const std::string& text, int level) {
    // Read before the line is added, since the difference afterwards tells how many rows must
    // leave the list.
    const std::size_t droppedBefore = m_lines.Dropped();
    const std::optional<CTraceLines::Line> line = m_lines.AddTrace(text, level);
    // A refused line changes neither the stored lines nor the list.
    if (!line) {
        return;
    }
    for (std::size_t n = m_lines.Dropped() - droppedBefore; n > 0 && m_list->count() > 0; --n) {
        // takeItem hands the row over to the caller, so it must be deleted here. With 10000 lines
        // stored, the next one raises Dropped by 1 and row 0 goes.
        delete m_list->takeItem(0);
    }
    const std::array<QIcon, kTraceIconCount>& icons = LevelIcons();
    // A level outside 0..6, such as 7, still gets its row, but with an empty icon.
    const QIcon icon =
        level >= 0 && level < kTraceIconCount ? icons[static_cast<std::size_t>(level)] : QIcon();
    auto* item = new QListWidgetItem(icon, QString::fromStdString(line->text));
    m_list->addItem(item);
    // The item must already be in the list, because Measure looks up its index there. The cast
    // holds because the constructor creates m_list as a TraceList.
    static_cast<TraceList*>(m_list)->Measure(item);
    m_list->scrollToItem(item, QAbstractItemView::EnsureVisible);
}
