#include "MessageBoxes.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <utility>

namespace {

// Centred on the whole screen rather than on a window: the box belongs to the
// application, not to the window that happened to raise it.
class TScreenCentredMessageBox : public QMessageBox {
protected:
    void showEvent(QShowEvent* Event) override {
        QMessageBox::showEvent(Event);  // settles the box's final size first
        if (const QScreen* Screen = screen()) {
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
