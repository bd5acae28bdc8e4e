#pragma once

#include <QIcon>

// The images of the editor's tree rows, drawn rather than loaded so the library carries no files:
// a folder (closed, open while selected) for roots and manufacturers, a chip for flash devices.
QIcon FolderIcon();
QIcon ChipIcon();
