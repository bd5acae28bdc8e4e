/*
 * Paints both icons with QPainter at run time, so no image file is loaded. Each accessor builds
 * its icon on the first call and then returns the same function-local static. The drawing uses
 * QPixmap, so neither accessor may be called before the application object exists.
 */
#include "window/AppIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap Phone(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The coordinates below belong to a 32 by 32 grid. For size 16 the factor is 0.5, so the 16 by
    // 28 body comes out 8 by 14 pixels.
    p.scale(size / 32.0, size / 32.0);
    p.setPen(QPen(QColor(0x20, 0x20, 0x30), 1.5));
    p.setBrush(QColor(0x3C, 0x4A, 0x64));
    p.drawRoundedRect(QRectF(8, 2, 16, 28), 3, 3);
    p.setBrush(QColor(0x9C, 0xD4, 0xF0));
    p.drawRect(QRectF(10.5, 5, 11, 17));
    p.setPen(QPen(QColor(0x10, 0x90, 0x30), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(16, 8), QPointF(16, 18));
    p.drawPolyline(QPolygonF({QPointF(12.5, 14.5), QPointF(16, 18), QPointF(19.5, 14.5)}));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD0, 0xD0, 0xD0));
    p.drawEllipse(QPointF(16, 26), 1.6, 1.6);
    return pixmap;
}

QPixmap Question(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(size - 2);
    p.setFont(font);
    p.setPen(QColor(0x1E, 0x5A, 0xD2));
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("?"));
    return pixmap;
}

} // namespace

const QIcon& AppIcon() {
    static const QIcon icon = [] {
        QIcon made;
        for (int size : {16, 32, 48}) {
            made.addPixmap(Phone(size));
        }
        return made;
    }();
    return icon;
}

const QIcon& HelpIcon() {
    static const QIcon icon(Question(16));
    return icon;
}
