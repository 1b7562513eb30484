/*
 * Both kinds of box take their title from the application's display name and go to the installed
 * presenter, or to a modal QMessageBox when none is installed. The presenter is one object shared
 * by the whole process, so replacing it affects every later box. The rest turns the result of a
 * stat call into advice for the user and keeps an application-wide override cursor for as long as
 * an object lives.
 */
#include "MessageBoxes.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>

namespace {

// Centred on the whole screen rather than on a window: the box belongs to the
// application, not to the window that happened to raise it.
class TScreenCentredMessageBox : public QMessageBox {
protected:
    void showEvent(QShowEvent* Event) override {
        QMessageBox::showEvent(Event);  // settles the box's final size first
        if (const QScreen* Screen = screen()) {
            // On a 1920x1080 screen at the origin the centre is (959, 539); a 400x200 box has its
            // own at (199, 99), so it moves to (760, 440).
            move(Screen->geometry().center() - rect().center());
        }
    }
};

void PresentModalBox(TMessageBoxKind Kind, const QString& Title, const QString& Text) {
    TScreenCentredMessageBox PlainBox;
    QMessageBox ErrorBox;
    QMessageBox& Box = Kind == TMessageBoxKind::Plain ? PlainBox : ErrorBox;
    Box.setIcon(Kind == TMessageBoxKind::Plain ? QMessageBox::NoIcon : QMessageBox::Critical);
    Box.setWindowTitle(Title);
    Box.setText(Text);
    Box.setStandardButtons(QMessageBox::Ok);
    Box.exec();
}

// Built on first use and returned by reference, so that SetMessagePresenter can exchange it in
// place.
TMessagePresenter& Presenter() {
    static TMessagePresenter Current;
    return Current;
}

void Present(TMessageBoxKind Kind, const QString& Text) {
    const QString Title = QGuiApplication::applicationDisplayName();
    if (Presenter()) {
        Presenter()(Kind, Title, Text);
    } else {
        PresentModalBox(Kind, Title, Text);
    }
}

}  // namespace

TMessagePresenter SetMessagePresenter(TMessagePresenter NewPresenter) {
    return std::exchange(Presenter(), std::move(NewPresenter));
}

void ShowMessage(const QString& Text) {
    Present(TMessageBoxKind::Plain, Text);
}

void ShowErrorBox(const QString& Text) {
    Present(TMessageBoxKind::Error, Text);
}

QString FolderProblem(const std::string& Folder) {
    if (Folder.find("://") != std::string::npos) {
        return {};
    }
    const auto Reason = [](int Error, const char* WhatToDo) {
        return QString::fromLocal8Bit(std::strerror(Error)) + QStringLiteral(": ") +
               QCoreApplication::translate("FolderProblem", WhatToDo);
    };
    struct stat Info;
    if (Folder.empty() || ::stat(Folder.c_str(), &Info) != 0) {
        // An empty name never reaches stat, so errno would be stale; it counts as a missing
        // folder.
        const int Error = Folder.empty() ? ENOENT : errno;
        switch (Error) {
        case ENOENT:
            return Reason(Error, "choose an existing folder, or create it first.");
        case ENOTDIR:
            return Reason(Error, "choose the folder that holds the lock files.");
        case EACCES:
            return Reason(Error, "choose a folder that you may enter, or ask its owner for access.");
        default:
            return QString::fromLocal8Bit(std::strerror(Error)) + QStringLiteral(".");
        }
    }
    // stat succeeds on a plain file too and leaves no error behind, so ENOTDIR is supplied here.
    if (!S_ISDIR(Info.st_mode)) {
        return Reason(ENOTDIR, "choose the folder that holds the lock files.");
    }
    return {};
}

TBusyCursor::TBusyCursor() {
    // Override cursors form a stack, so each push here needs the one pop in the destructor.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    // Painted now, not once the call that blocks has returned.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

TBusyCursor::~TBusyCursor() { QGuiApplication::restoreOverrideCursor(); }
