#pragma once

#include <QIcon>

// The program's icon (a phone with a download arrow) and the context-help button's question mark.
const QIcon& AppIcon();
const QIcon& HelpIcon();
