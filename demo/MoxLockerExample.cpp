// The demo program: a main window that opens client windows, each of them a
// separate participant taking named locks in one shared folder.
#include <QApplication>

#include "formmain.h"
#ifdef MOXLOCKER_DEMO_ETCD
#include "MoxLockerEtcd.h"
#endif

int main(int argc, char* argv[]) {
    QApplication Application(argc, argv);
#ifdef MOXLOCKER_DEMO_ETCD
    // The folder field takes etcd://host:port/prefix/ as well.
    MoxLockerEtcd::Register();
#endif
    QApplication::setApplicationName(QStringLiteral("MoxLockerExample"));
    // A blinking caret is a timer that wakes the program twice a second; a
    // steady one lets it sleep until the user does something.
    QApplication::setCursorFlashTime(0);
    // The main window, and with it every client window and its locks, lives
    // until the event loop ends when the main window is closed. The loop is
    // ended rather than quit: quitting would first close every client window,
    // whereas the clients are simply destroyed with the main window.
    QApplication::setQuitOnLastWindowClosed(false);
    TMainForm Form;
    QObject::connect(&Form, &TMainForm::Closed, &Application, [] { QCoreApplication::exit(0); });
    Form.show();
    return QApplication::exec();
}
