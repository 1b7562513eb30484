#include "CommandExecution.h"

#include <QCoreApplication>
#include <exception>

#include "MessageBoxes.h"

void RunCommand(const std::function<void()>& Command) {
    // Exceptions must not unwind through Qt's event delivery, which is not
    // built to survive them: they stop here, at the command's edge.
    try {
        Command();
    } catch (const std::exception& Error) {
        ShowErrorBox(QString::fromLocal8Bit(Error.what()));
    } catch (...) {
        ShowErrorBox(QCoreApplication::translate("RunCommand", "Unknown error."));
    }
}
