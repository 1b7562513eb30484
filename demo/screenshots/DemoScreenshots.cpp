// Takes the README's screenshots of the demo. It plays a user of the real
// program on a real X display: opens two clients, acquires Database in one and
// is refused in the other, and saves what the screen shows at each step.
//   DemoScreenshots <output folder>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "formclient.h"
#include "formmain.h"

namespace {

QString OutputFolder;

// Runs the event loop for a moment, as the program's own loop would run
// between two user actions: the windows update their actions when it goes
// idle, and the X server and the window manager catch up.
void Settle() {
    QEventLoop Loop;
    QTimer::singleShot(400, &Loop, &QEventLoop::quit);
    Loop.exec();
}

bool SaveScreen(const QString& Name) {
    const QString Path = QDir(OutputFolder).filePath(Name);
    const bool Saved = QGuiApplication::primaryScreen()->grabWindow(0).save(Path);
    std::printf("%s %s\n", Saved ? "saved" : "FAILED to save", qPrintable(Path));
    return Saved;
}

void Click(const QObject* Form, const char* Button) {
    QTest::mouseClick(Form->findChild<QAbstractButton*>(QLatin1String(Button)), Qt::LeftButton);
    Settle();
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MoxLockerExample"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    OutputFolder = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir SharedFolder;

    TMainForm Main;
    Main.show();
    Settle();
    Main.findChild<QLineEdit*>(QStringLiteral("edtFolder"))->setText(SharedFolder.path() + QLatin1Char('/'));
    Click(&Main, "SpeedButton1");
    auto* First = Main.findChild<TClientForm*>(QStringLiteral("ClientForm"));
    // Every client opens at the same place: drag the first one aside, as a
    // user would, so that both can be seen.
    First->move(0, 430);
    Click(&Main, "SpeedButton1");
    auto* Second = Main.findChild<TClientForm*>(QStringLiteral("ClientForm_1"));
    if (First == nullptr || Second == nullptr) {
        std::fprintf(stderr, "the clients did not open\n");
        return 1;
    }

    First->activateWindow();
    Settle();
    Click(First, "SpeedButton1");  // Aqcuire, with Database in the key field
    bool Saved = SaveScreen(QStringLiteral("acquired.png"));

    // The refusal is a modal box: it is photographed and closed from the
    // event loop that runs while it waits for its OK.
    QTimer::singleShot(1500, [&Saved] {
        Saved = SaveScreen(QStringLiteral("refused.png")) && Saved;
        if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            Box->button(QMessageBox::Ok)->click();
        } else {
            std::fprintf(stderr, "no refusal box was shown\n");
            Saved = false;
        }
    });
    Second->activateWindow();
    Settle();
    Click(Second, "SpeedButton1");
    return Saved ? 0 : 1;
}
