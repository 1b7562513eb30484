// The demo program: a main window that opens client windows, each of them a
// separate participant taking named locks in one shared folder.
#include <QApplication>

#include "formmain.h"

int main(int argc, char* argv[]) {
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MoxLockerExample"));
    // The main window, and with it every client window and its locks, lives
    // until the event loop ends when the main window is closed.
    TMainForm Form;
    Form.show();
    return QApplication::exec();
}
