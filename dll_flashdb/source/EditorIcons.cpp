/*
 * Paints the tree icons at run time on transparent pixmaps, using coordinates on a 16 by 16 grid.
 * Folder and Chip each return one image, which the public functions gather into a QIcon.
 */
#include "dll_flashdb/source/EditorIcons.h"

#include <QPainter>
#include <QPixmap>

namespace {

constexpr int kSize = 16;

QPixmap Blank(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap Folder(bool open) {
    QPixmap pixmap = Blank(kSize);
    QPainter p(&pixmap);
    p.setPen(QColor(154, 122, 28));
    p.setBrush(QColor(232, 192, 74));
    p.drawRect(1, 2, 5, 2);  // tab
    p.drawRect(1, 4, 13, 9); // back
    if (open) {
        p.setBrush(QColor(248, 222, 130));
        // The lighter front is painted last so that it covers the lower part of the back.
        const QPointF front[] = {{1, 13}, {4, 7}, {15, 7}, {13, 13}};
        p.drawPolygon(front, 4);
    }
    return pixmap;
}

QPixmap Chip(int size) {
    QPixmap pixmap = Blank(size);
    QPainter p(&pixmap);
    // At size 32 the factor is 2, so a 2 by 1 pin covers 4 by 2 pixels.
    p.scale(size / double(kSize), size / double(kSize));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(160, 160, 160));
    for (int y = 4; y <= 10; y += 2) {
        p.drawRect(2, y, 2, 1);  // pins, left
        p.drawRect(12, y, 2, 1); // and right
    }
    p.setBrush(QColor(48, 48, 48));
    p.drawRect(4, 2, 8, 12);
    p.setBrush(QColor(200, 200, 200));
    p.drawEllipse(QPointF(6, 4), 0.8, 0.8); // pin-1 mark
    return pixmap;
}

} // namespace

QIcon FolderIcon() {
    QIcon icon;
    icon.addPixmap(Folder(false), QIcon::Normal);
    icon.addPixmap(Folder(true), QIcon::Selected);
    return icon;
}

QIcon ChipIcon() {
    QIcon icon;
    icon.addPixmap(Chip(kSize));
    // A second drawing at 32 spares Qt from enlarging the small one.
    icon.addPixmap(Chip(32));
    return icon;
}
