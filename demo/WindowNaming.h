#pragma once

#include <QString>

// BaseName when no window of the application bears it, otherwise BaseName
// followed by "_" and the smallest number from 1 up that no window bears;
// names are compared without regard to case. A closed window's name is free
// again once the window is gone.
QString FreeWindowName(const QString& BaseName);
