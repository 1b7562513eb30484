/*
 * Picks an unused window name by trying the bare one, then numbered ones: with ClientForm and
 * ClientForm_1 taken, the result is ClientForm_2.
 */
#include "WindowNaming.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>

QString FreeWindowName(const QString& BaseName) {
    // Hidden windows count too, so a closed one keeps its name until it is destroyed.
    const QWidgetList Windows = QApplication::topLevelWidgets();
    const auto IsTaken = [&Windows](const QString& Name) {
        return std::any_of(Windows.cbegin(), Windows.cend(), [&Name](const QWidget* Window) {
            return Window->objectName().compare(Name, Qt::CaseInsensitive) == 0;
        });
    };
    if (!IsTaken(BaseName)) {
        return BaseName;
    }
    for (int Number = 1;; ++Number) {
        const QString Name = BaseName + QLatin1Char('_') + QString::number(Number);
        if (!IsTaken(Name)) {
            return Name;
        }
    }
}
