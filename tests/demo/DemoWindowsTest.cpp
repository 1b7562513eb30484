// Drives the real demo windows through their buttons, fields and lists, as a
// user would, on a folder of the test's own. Message boxes are recorded
// instead of shown, so nothing waits for a click.
#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QGuiApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "MessageBoxes.h"
#include "MoxLockStore.h"
#include "MoxLocker.h"
#include "TestSupport.h"
#include "WindowNaming.h"
#include "formclient.h"
#include "formmain.h"
#ifdef MOXLOCKER_DEMO_TESTS_ETCD
#include "FreePorts.h"
#include "MoxLockerEtcd.h"
#endif

namespace {

// One message box that a form asked for. The presenter set in initTestCase fills it as {Kind,
// Title, Text}, so the order of the fields matters.
struct TShownBox {
    TMessageBoxKind Kind;
    QString Title;
    QString Text;
};

// Finds a control by object name among all descendants of Form and ends the program if it is
// missing, so callers use the result without a null check. The client windows are children of the
// main window and share names with it, such as "SpeedButton1"; Qt prefers a direct child of Form
// to a deeper match.
template <class T>
T* Part(const QObject* Form, const char* Name) {
    T* Found = Form->findChild<T*>(QLatin1String(Name));
    if (Found == nullptr) {
        qFatal("%s has no %s", qPrintable(Form->objectName()), Name);
    }
    return Found;
}

// Looks the control up as QAbstractButton so that tool buttons, push buttons and check boxes can
// be clicked alike. The click lands in the middle of the button and is handled before this
// returns, but enabled states and deferred deletions need a WaitForIdle afterwards.
void Click(const QObject* Form, const char* Button) {
    QTest::mouseClick(Part<QAbstractButton>(Form, Button), Qt::LeftButton);
}

// The entries from top to bottom, so a comparison with the result checks their order as well as
// their texts.
QStringList Texts(const QListWidget* List) {
    QStringList Result;
    for (int Row = 0; Row < List->count(); ++Row) {
        Result << List->item(Row)->text();
    }
    return Result;
}

// How much of Widget's width its window shows: the windows have fixed sizes,
// and a control that reaches past the edge is cut off there.
int VisibleWidth(const QWidget* Widget) {
    // For example, a check box at x 311 and 114 wide in a window 426 wide has 426 - 311 = 115
    // pixels up to the edge, so its full 114 count. x() is measured from the parent, so this holds
    // for controls placed directly in their window.
    return std::min(Widget->width(), Widget->window()->width() - Widget->x());
}

// The width a caption needs to show whole: a check box's text beside its
// indicator, a label's text alone.
int NeededWidth(const QWidget* Widget) {
    if (const auto* Box = qobject_cast<const QCheckBox*>(Widget)) {
        return Box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, Box) +
               Box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, Box) +
               Box->fontMetrics().horizontalAdvance(Box->text());
    }
    // Anything that is not a check box is taken for a label without a check, so only these two
    // kinds may be passed in.
    const auto* Label = qobject_cast<const QLabel*>(Widget);
    return Label->fontMetrics().horizontalAdvance(Label->text());
}

// The row of the first selected entry, or -1 when nothing is selected; tests compare with -1 to
// show that a selection is gone.
int SelectedRow(const QListWidget* List) {
    const QList<QListWidgetItem*> Selected = List->selectedItems();
    return Selected.isEmpty() ? -1 : List->row(Selected.first());
}

// The widgets that Tab visits from First on, once round; the flat tool
// buttons take no focus and so never appear.
QStringList TabChain(QWidget* First) {
    // First must itself be reachable by Tab, or the walk never meets it again and runs on until
    // the limit of names.
    QStringList Names;
    QWidget* Widget = First;
    do {
        Names << Widget->objectName();
        do {
            // Steps at least once, then past widgets that Tab does not stop at. The focus proxy
            // test leaves out inner parts that hand their focus on, such as the editor inside an
            // editable combo box, so that "cbMutex" appears once and its nameless insides do not.
            // The focus chain is a ring, so the walk comes back to First.
            Widget = Widget->nextInFocusChain();
        } while (!(Widget->focusPolicy() & Qt::TabFocus) || Widget->focusProxy() != nullptr ||
                 !Widget->isVisibleTo(First->window()) || Widget->isWindow());
    } while (Widget != First && Names.size() < 20);
    return Names;
}

// Runs the event loop until it is about to wait for input, which is when the
// windows bring their actions up to date; deferred deletions happen on the way.
void WaitForIdle() {
    // Objects given to deleteLater outside the loop below are not sure to be deleted by it, so
    // their deletion is forced here. The same call after the loop handles those that were given up
    // while it ran.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QEventLoop Loop;
    // aboutToBlock comes when no event is left to handle and the dispatcher is about to sleep.
    // Quitting there ends the loop without a timeout or a fixed delay, after the work already
    // queued has been done.
    const QMetaObject::Connection Idle = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &Loop,
        [&Loop] { Loop.quit(); });
    Loop.exec();
    QObject::disconnect(Idle);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

class TDemoWindowsTest : public QObject {
    Q_OBJECT

private:
    // Replaced in init, after cleanup has destroyed the windows of the case before, so a folder
    // outlives the lockers that keep lock files in it.
    std::unique_ptr<TempFolder> FFolder;
    // Owned by the test and deleted in cleanup. A case that deletes it earlier must set it to
    // null, or cleanup would delete it twice.
    TMainForm* FMain = nullptr;
    // Boxes in the order they were asked for. The list only grows during a case, so an unchanged
    // size shows that no further box came up.
    QList<TShownBox> FBoxes;

    // The path ends with '/', so a name can be appended to it directly.
    QString Folder() const { return QString::fromStdString(FFolder->Dir()); }

    // Bare file names sorted by name, not by the order of taking: "coffeemachine.lck" comes before
    // "database.lck" even when Database was taken first.
    QStringList LockFiles() const {
        return QDir(Folder()).entryList({QStringLiteral("*.lck")}, QDir::Files, QDir::Name);
    }

    // Types the test folder into the main window and presses "New Client".
    TClientForm* OpenClient() {
        // The field is disabled while clients exist, so only the first client of a case types the
        // folder and later ones share it.
        auto* Field = Part<QLineEdit>(FMain, "edtFolder");
        if (Field->isEnabled()) {
            Field->setText(Folder());
        }
        Click(FMain, "SpeedButton1");
        WaitForIdle();
        auto* List = Part<QListWidget>(FMain, "lbClients");
        // A new client is the last entry of the list, and the entry's text is the object name of
        // its window, which is how the form is found. The result is null when the list is empty,
        // that is, when the first client could not be opened.
        return List->count() == 0 ? nullptr : FMain->findChild<TClientForm*>(List->item(List->count() - 1)->text());
    }

    // Types Key into the client's combo box and presses its acquire button. The first wait lets
    // the button's enabled state catch up with the new text; without it the click would meet the
    // state of the old text. Success is not checked here: callers look at lbLocks, the lock files
    // and FBoxes.
    void Acquire(TClientForm* Client, const QString& Key) {
        Part<QComboBox>(Client, "cbMutex")->setEditText(Key);
        WaitForIdle();
        Click(Client, "SpeedButton1");
        WaitForIdle();
    }

    // Selects the entry in Row, which must exist, and presses "Release". List entries are no
    // widgets of their own, so the click goes to the list's viewport at the middle of the entry.
    // The wait in between enables the button, which is disabled while nothing is selected.
    void ReleaseEntry(TClientForm* Client, int Row) {
        auto* List = Part<QListWidget>(Client, "lbLocks");
        QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, List->visualItemRect(List->item(Row)).center());
        WaitForIdle();
        Click(Client, "SpeedButton2");
        WaitForIdle();
    }

private slots:
    // Set once for the whole run. The presenter returns at once, so code that shows a box carries
    // on without a user.
    void initTestCase() {
        SetMessagePresenter([this](TMessageBoxKind Kind, const QString& Title, const QString& Text) {
            FBoxes.append({Kind, Title, Text});
        });
    }

    // The window must be active before a case starts, since focus checks and the leaving of a
    // field depend on it. The wait then brings the buttons' enabled states up to date.
    void init() {
        FFolder = std::make_unique<TempFolder>();
        FBoxes.clear();
        FMain = new TMainForm;
        FMain->show();
        QVERIFY(QTest::qWaitForWindowActive(FMain));
        WaitForIdle();
    }

    void cleanup() {
        delete FMain;
        FMain = nullptr;
        WaitForIdle();
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void startState() {
        QCOMPARE(FMain->windowTitle(), QStringLiteral("MainForm"));
        QCOMPARE(FMain->pos(), QPoint(0, 0));
        QCOMPARE(FMain->minimumSize(), QSize(479, 383));
        QCOMPARE(FMain->maximumSize(), QSize(479, 383));
        QCOMPARE(Part<QLineEdit>(FMain, "edtFolder")->text(), QString::fromStdString(moxlocker::GetTempDirectory()));
        QVERIFY(Part<QLineEdit>(FMain, "edtFolder")->hasFocus());
        QCOMPARE(Part<QLabel>(FMain, "lblClients")->text(), QStringLiteral("Clients (0):"));
        QCOMPARE(Part<QToolButton>(FMain, "SpeedButton1")->text(), QStringLiteral("New Client"));
        QCOMPARE(Part<QToolButton>(FMain, "SpeedButton2")->text(), QStringLiteral("Close Client"));
        QVERIFY(!Part<QToolButton>(FMain, "SpeedButton2")->isEnabled());
        QCOMPARE(Part<QPushButton>(FMain, "btnClose")->text(), QStringLiteral("&Close"));
        QCOMPARE(TabChain(Part<QLineEdit>(FMain, "edtFolder")), QStringList({"edtFolder", "btnClose", "lbClients"}));

        TClientForm* Client = OpenClient();
        QVERIFY(Client != nullptr);
        QCOMPARE(Client->windowTitle(), QStringLiteral("ClientForm"));
        QVERIFY(Client->isWindow());
        QCOMPARE(Client->parent(), FMain);
        QCOMPARE(Client->pos(), QPoint(434, 230));
        QCOMPARE(Client->minimumSize(), QSize(426, 393));
        QCOMPARE(Client->maximumSize(), QSize(426, 393));
        auto* Key = Part<QComboBox>(Client, "cbMutex");
        QCOMPARE(Key->currentText(), QStringLiteral("Database"));
        QCOMPARE(Key->itemText(1), QStringLiteral("Coffeemachine"));
        QCOMPARE(Part<QLabel>(Client, "lblMutexes")->text(), QStringLiteral("Acquired Locks (0):"));
        QVERIFY(Part<QCheckBox>(Client, "cbMessage")->isChecked());
        QCOMPARE(Part<QToolButton>(Client, "SpeedButton1")->text(), QStringLiteral("Aqcuire"));
        QVERIFY(Part<QToolButton>(Client, "SpeedButton1")->isEnabled());
        QCOMPARE(Part<QToolButton>(Client, "SpeedButton2")->text(), QStringLiteral("Release"));
        QVERIFY(!Part<QToolButton>(Client, "SpeedButton2")->isEnabled());
        QCOMPARE(Part<QPushButton>(Client, "BitBtn1")->text(), QStringLiteral("Close"));

        QCOMPARE(TabChain(Part<QListWidget>(Client, "lbLocks")),
                 QStringList({"lbLocks", "cbMutex", "BitBtn1", "cbMessage"}));
    }

    // Every caption shows whole within its window's designed size, in the font
    // the windows are drawn with; a font wider than the design's cuts the
    // last letters off at the window's edge ("Show Fail Messag").
    void captionsShowWhole() {
        TClientForm* Client = OpenClient();
        QVERIFY(Client != nullptr);
        Acquire(Client, QStringLiteral("Coffeemachine"));
        // Where and how wide the design put it: no room is gained by moving it.
        QCOMPARE(Part<QCheckBox>(Client, "cbMessage")->geometry(), QRect(311, 52, 114, 17));
        for (const QWidget* Window : {static_cast<QWidget*>(FMain), static_cast<QWidget*>(Client)}) {
            QList<const QWidget*> Captions;
            for (const QLabel* Label : Window->findChildren<QLabel*>()) Captions << Label;
            for (const QCheckBox* Box : Window->findChildren<QCheckBox*>()) Captions << Box;
            // The main window's search also finds its clients' controls.
            Captions.removeIf([Window](const QWidget* Caption) { return Caption->window() != Window; });
            // Guards against an empty pass: if the search or the filter left no captions, the loop
            // below would check nothing and still succeed.
            QVERIFY(Captions.size() >= 2);
            for (const QWidget* Caption : Captions) {
                // A caption that needs exactly the visible width passes, and one pixel more fails.
                // The message gives the font family really in use, which can differ from the one
                // asked for and explains most differences between machines.
                QVERIFY2(NeededWidth(Caption) <= VisibleWidth(Caption),
                         qPrintable(QStringLiteral("%1 needs %2 pixels, %3 shows %4 (font %5)")
                                        .arg(Caption->objectName())
                                        .arg(NeededWidth(Caption))
                                        .arg(Window->objectName())
                                        .arg(VisibleWidth(Caption))
                                        .arg(QFontInfo(Caption->font()).family())));
            }
        }
    }

    // Follows the naming and listing of clients as they open and close, and the folder field,
    // which is locked while there is at least one client.
    void clientNamesAndList() {
        TClientForm* First = OpenClient();
        TClientForm* Second = OpenClient();
        QCOMPARE(First->objectName(), QStringLiteral("ClientForm"));
        QCOMPARE(Second->objectName(), QStringLiteral("ClientForm_1"));
        QCOMPARE(Second->windowTitle(), QStringLiteral("ClientForm_1"));
        auto* List = Part<QListWidget>(FMain, "lbClients");
        QCOMPARE(Texts(List), QStringList({"ClientForm", "ClientForm_1"}));
        QCOMPARE(Part<QLabel>(FMain, "lblClients")->text(), QStringLiteral("Clients (2):"));
        QVERIFY(!Part<QLineEdit>(FMain, "edtFolder")->isEnabled());

        // The freed name is taken again, the smallest free one first.
        Click(First, "BitBtn1");
        // The closed window must be gone before the next one opens, or its name would still count
        // as taken. First must not be used after this.
        WaitForIdle();
        TClientForm* Third = OpenClient();
        QCOMPARE(Third->objectName(), QStringLiteral("ClientForm"));
        // The list keeps the order of opening, so the client that reuses the free name comes last,
        // not in the place of the closed one.
        QCOMPARE(Texts(List), QStringList({"ClientForm_1", "ClientForm"}));

        // A double-click on an entry brings its client to the front.
        // (QTest's double-click lacks the first click that selects the entry.)
        QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, List->visualItemRect(List->item(0)).center());
        QTest::mouseDClick(List->viewport(), Qt::LeftButton, {}, List->visualItemRect(List->item(0)).center());
        QVERIFY(QTest::qWaitForWindowActive(Second));
        QVERIFY(FBoxes.isEmpty());

        Click(Third, "BitBtn1");
        Click(Second, "BitBtn1");
        WaitForIdle();
        QCOMPARE(List->count(), 0);
        QCOMPARE(Part<QLabel>(FMain, "lblClients")->text(), QStringLiteral("Clients (0):"));
        QVERIFY(Part<QLineEdit>(FMain, "edtFolder")->isEnabled());

        // With nothing selected, the double-click has no client to focus.
        QTest::mouseDClick(List->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        // The only box of this case: the earlier double-click found a client and showed none. The
        // -1 in the text is the row that stands for no selection.
        QCOMPARE(FBoxes.size(), 1);
        QCOMPARE(FBoxes[0].Kind, TMessageBoxKind::Error);
        QCOMPARE(FBoxes[0].Text, QStringLiteral("List index out of bounds (-1)"));
    }

    // In "gap" the plain name, _1 and _3 are taken in mixed case, so _2 is the smallest free one.
    // In "suffix only" the plain name is free although a numbered one exists.
    void windowNamesIgnoreCase_data() {
        QTest::addColumn<QStringList>("Existing");
        QTest::addColumn<QString>("Expected");
        QTest::newRow("none") << QStringList() << "ClientForm";
        QTest::newRow("other case") << QStringList({"CLIENTFORM"}) << "ClientForm_1";
        QTest::newRow("gap") << QStringList({"clientform", "ClientForm_1", "CLIENTFORM_3"}) << "ClientForm_2";
        QTest::newRow("suffix only") << QStringList({"ClientForm_1"}) << "ClientForm";
    }

    void windowNamesIgnoreCase() {
        QFETCH(QStringList, Existing);
        QFETCH(QString, Expected);
        // The widgets have to stay alive during the call, because only the wanted name is passed
        // and the taken ones are found among existing widgets. They are never shown, so a hidden
        // window holds its name too. The vector destroys them before cleanup looks for leftover
        // windows.
        std::vector<std::unique_ptr<QWidget>> Windows;
        for (const QString& Name : Existing) {
            Windows.push_back(std::make_unique<QWidget>());
            Windows.back()->setObjectName(Name);
        }
        QCOMPARE(FreeWindowName(QStringLiteral("ClientForm")), Expected);
    }

    // Two clients of one process compete for a key: the second is refused while the first holds
    // it, and gets it once the first lets go.
    void acquireAndRefusal() {
        TClientForm* Holder = OpenClient();
        TClientForm* Other = OpenClient();
        Acquire(Holder, QStringLiteral("Database"));
        QCOMPARE(Texts(Part<QListWidget>(Holder, "lbLocks")), QStringList({"Database"}));
        QCOMPARE(Part<QLabel>(Holder, "lblMutexes")->text(), QStringLiteral("Acquired Locks (1):"));
        QCOMPARE(LockFiles(), QStringList({"database.lck"}));

        Acquire(Other, QStringLiteral("Database"));
        QCOMPARE(Part<QListWidget>(Other, "lbLocks")->count(), 0);
        QCOMPARE(FBoxes.size(), 1);
        // A refusal is an ordinary outcome and comes as a plain box; an invalid key or an unusable
        // folder comes as an error box.
        QCOMPARE(FBoxes[0].Kind, TMessageBoxKind::Plain);
        QCOMPARE(FBoxes[0].Title, QCoreApplication::applicationName());
        QCOMPARE(FBoxes[0].Text, QStringLiteral("Failed to lock Database (because it is in use)."));

        // Unticking the box silences refusals. The next attempt, with the same key in capitals, is
        // refused as well, but the number of boxes stays at 1.
        Click(Other, "cbMessage");
        QVERIFY(!Part<QCheckBox>(Other, "cbMessage")->isChecked());
        Acquire(Other, QStringLiteral("DATABASE"));
        QCOMPARE(FBoxes.size(), 1);
        QCOMPARE(Part<QListWidget>(Other, "lbLocks")->count(), 0);

        ReleaseEntry(Holder, 0);
        QVERIFY(LockFiles().isEmpty());
        Acquire(Other, QStringLiteral("Database"));
        QCOMPARE(Texts(Part<QListWidget>(Other, "lbLocks")), QStringList({"Database"}));
        QCOMPARE(FBoxes.size(), 1);
    }

    // One client takes the same key several times. Each take adds an entry of its own, while the
    // lock file is shared and stays until the last entry of the key is released.
    void retakeCountsAndReleaseSelectsSameKey() {
        TClientForm* Client = OpenClient();
        auto* Holds = Part<QListWidget>(Client, "lbLocks");
        auto* Release = Part<QToolButton>(Client, "SpeedButton2");
        // Four takes of two keys: "Database" and "DATABASE" are one key, so there are four entries
        // but only two lock files.
        for (const char* Key : {"Database", "Coffeemachine", "DATABASE", "Database"}) {
            Acquire(Client, QLatin1String(Key));
        }
        QCOMPARE(Texts(Holds), QStringList({"Database", "Coffeemachine", "DATABASE", "Database"}));
        QCOMPARE(Part<QLabel>(Client, "lblMutexes")->text(), QStringLiteral("Acquired Locks (4):"));
        QCOMPARE(LockFiles(), QStringList({"coffeemachine.lck", "database.lck"}));

        // The next selection is the first entry of the same key, whatever its case.
        ReleaseEntry(Client, 0);
        QCOMPARE(Texts(Holds), QStringList({"Coffeemachine", "DATABASE", "Database"}));
        QCOMPARE(SelectedRow(Holds), 1);
        QVERIFY(Release->isEnabled());
        QCOMPARE(Part<QLabel>(Client, "lblMutexes")->text(), QStringLiteral("Acquired Locks (3):"));

        // Presses Release without clicking an entry first, so it works on the selection that the
        // last release made: row 1, "DATABASE". One hold of the key is left afterwards, in row 1
        // again, and database.lck stays.
        Click(Client, "SpeedButton2");
        WaitForIdle();
        QCOMPARE(Texts(Holds), QStringList({"Coffeemachine", "Database"}));
        QCOMPARE(SelectedRow(Holds), 1);
        QCOMPARE(LockFiles(), QStringList({"coffeemachine.lck", "database.lck"}));

        // This releases the last hold of the key. Its file goes, no entry of the same key is left
        // to select, and Release is disabled although Coffeemachine is still held.
        Click(Client, "SpeedButton2");
        WaitForIdle();
        QCOMPARE(Texts(Holds), QStringList({"Coffeemachine"}));
        QCOMPARE(SelectedRow(Holds), -1);
        QVERIFY(!Release->isEnabled());
        QCOMPARE(LockFiles(), QStringList({"coffeemachine.lck"}));
        QVERIFY(FBoxes.isEmpty());
    }

    // The space makes the key invalid. The message shows the key in lower case, not as typed, and
    // neither an entry nor a lock file comes of the attempt.
    void invalidKeyIsRefusedInLowerCase() {
        TClientForm* Client = OpenClient();
        Acquire(Client, QStringLiteral("Data Base"));
        QCOMPARE(FBoxes.size(), 1);
        QCOMPARE(FBoxes[0].Kind, TMessageBoxKind::Error);
        QCOMPARE(FBoxes[0].Text, QStringLiteral("The keyname is invalid: data base"));
        QCOMPARE(Part<QListWidget>(Client, "lbLocks")->count(), 0);
        QVERIFY(LockFiles().isEmpty());
    }

    // Enabled states follow the widgets when the event loop goes idle, with no
    // timer involved and not before.
    void actionsUpdateWhenIdle() {
        TClientForm* Client = OpenClient();
        auto* Key = Part<QComboBox>(Client, "cbMutex");
        auto* Acquirer = Part<QToolButton>(Client, "SpeedButton1");
        QVERIFY(Acquirer->isEnabled());
        Key->clearEditText();
        QCoreApplication::processEvents();  // everything but the wait for input
        // Still enabled although the text is gone and the pending events are handled:
        // processEvents returns without waiting, so the idle moment that updates the button has
        // not come yet.
        QVERIFY(Acquirer->isEnabled());
        WaitForIdle();
        QVERIFY(!Acquirer->isEnabled());
        QTest::keyClicks(Key, QStringLiteral("x"));
        WaitForIdle();
        QVERIFY(Acquirer->isEnabled());
    }

    void folderIsChecked() {
        auto* Field = Part<QLineEdit>(FMain, "edtFolder");
        const QString Missing = Folder() + QStringLiteral("missing/");

        // Leaving the field with a folder that does not exist.
        Field->setFocus();
        Field->setText(Missing);
        QTest::keyClick(Field, Qt::Key_Tab);
        WaitForIdle();
        QCOMPARE(FBoxes.size(), 1);
        QCOMPARE(FBoxes[0].Kind, TMessageBoxKind::Plain);
        const QString NoSuchFolder =
            QStringLiteral("\nNo such file or directory: choose an existing folder, or create it first.");
        QCOMPARE(FBoxes[0].Text, QStringLiteral("Invalid folder: ") + Missing + NoSuchFolder);
        QCOMPARE(Field->text(), QString::fromStdString(moxlocker::GetTempDirectory()));

        // "New Client" takes no focus, so the locker judges a folder typed there.
        Field->setFocus();
        Field->setText(Missing);
        Click(FMain, "SpeedButton1");
        WaitForIdle();
        QCOMPARE(FBoxes.size(), 2);
        QCOMPARE(FBoxes[1].Kind, TMessageBoxKind::Error);
        QCOMPARE(FBoxes[1].Text, QStringLiteral("TMoxLocker.SetSharedDirectory:SharedDirectory: ") + Missing +
                                     QStringLiteral(" is not accessable.") + NoSuchFolder);
        QCOMPARE(Part<QListWidget>(FMain, "lbClients")->count(), 0);
        QVERIFY(FMain->findChildren<TClientForm*>().isEmpty());
        QVERIFY(Field->isEnabled());

        // A file where the folder should be.
        const QString File = Folder() + QStringLiteral("plain");
        QFile(File).open(QIODevice::WriteOnly);
        Field->setFocus();
        Field->setText(File);
        QTest::keyClick(Field, Qt::Key_Tab);
        WaitForIdle();
        QCOMPARE(FBoxes.size(), 3);
        QCOMPARE(FBoxes[2].Text, QStringLiteral("Invalid folder: ") + File +
                                     QStringLiteral("\nNot a directory: choose the folder that holds the lock files."));
        QFile::remove(File);
    }

    // A store location can take seconds to reach (here an etcd location whose
    // port takes connections and never answers): meanwhile the windows go on
    // redrawing and taking clicks, show that they are busy, and offer nothing
    // that needs the location. A client being opened on it can be closed,
    // which drops the attempt; closing the main window works as well.
    void reachingALocationLeavesTheWindowsResponsive() {
#ifndef MOXLOCKER_DEMO_TESTS_ETCD
        QSKIP("built without the etcd store");
#else
        MoxLockerEtcd::Register();
        const TSilentPort Silent;
        const QString Location =
            QStringLiteral("etcd://127.0.0.1:%1/app/?dial-timeout=2&timeout=2").arg(Silent.Port());
        // Counts the timer's turns while no answer has come: the event loop turns.
        int TurnsWhileReaching = 0;
        QTimer Timer;
        connect(&Timer, &QTimer::timeout, this, [&] {
            if (FBoxes.isEmpty()) ++TurnsWhileReaching;
        });
        Timer.start(20);
        auto* Field = Part<QLineEdit>(FMain, "edtFolder");
        auto* NewClient = Part<QToolButton>(FMain, "SpeedButton1");
        const auto Busy = [] {
            const QCursor* Cursor = QGuiApplication::overrideCursor();
            return Cursor != nullptr && Cursor->shape() == Qt::BusyCursor;
        };

        // Leaving the folder field: the location is checked.
        Field->setFocus();
        Field->setText(Location);
        QTest::keyClick(Field, Qt::Key_Tab);
        QTRY_VERIFY_WITH_TIMEOUT(TurnsWhileReaching >= 5, 1500);
        QVERIFY(FBoxes.isEmpty());
        QVERIFY(Busy());
        QVERIFY(!Field->isEnabled());
        WaitForIdle();
        QVERIFY(!NewClient->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(FBoxes.size(), 1, 20000);
        QVERIFY2(FBoxes[0].Text.startsWith(QStringLiteral("Invalid folder: ") + Location), qPrintable(FBoxes[0].Text));
        QCOMPARE(Field->text(), QString::fromStdString(moxlocker::GetTempDirectory()));
        QVERIFY(Field->isEnabled());
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
        WaitForIdle();
        QVERIFY(NewClient->isEnabled());

        // A client opened on it shows at once, with nothing to take until its
        // locker has reached the location; closing it drops the attempt.
        FBoxes.clear();
        TurnsWhileReaching = 0;
        Field->setFocus();
        Field->setText(Location);
        Click(FMain, "SpeedButton1");
        QTRY_VERIFY_WITH_TIMEOUT(TurnsWhileReaching >= 5, 1500);
        WaitForIdle();
        auto* Clients = Part<QListWidget>(FMain, "lbClients");
        QCOMPARE(Clients->count(), 1);
        QPointer<TClientForm> Cancelled = FMain->findChild<TClientForm*>(Clients->item(0)->text());
        QVERIFY(Cancelled != nullptr && Cancelled->isVisible());
        QVERIFY(!Part<QToolButton>(Cancelled, "SpeedButton1")->isEnabled());
        QVERIFY(Busy());
        Click(Cancelled, "BitBtn1");
        WaitForIdle();
        QVERIFY(Cancelled.isNull());
        QCOMPARE(Clients->count(), 0);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
        WaitForIdle();
        QVERIFY2(FBoxes.isEmpty(), qPrintable(FBoxes.value(0).Text));
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);

        // Left to the end, the client goes with the reason in the error box.
        Field->setText(Location);
        Click(FMain, "SpeedButton1");
        WaitForIdle();
        QPointer<TClientForm> Refused = FMain->findChild<TClientForm*>(Clients->item(0)->text());
        QTRY_COMPARE_WITH_TIMEOUT(FBoxes.size(), 1, 20000);
        QCOMPARE(FBoxes[0].Kind, TMessageBoxKind::Error);
        QVERIFY2(FBoxes[0].Text.contains(QStringLiteral("no etcd member reachable")), qPrintable(FBoxes[0].Text));
        WaitForIdle();
        QVERIFY(Refused.isNull());
        QCOMPARE(Clients->count(), 0);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);

        // The main window closes while a check runs; the late answer finds no window.
        FBoxes.clear();
        TurnsWhileReaching = 0;
        Field->setFocus();
        Field->setText(Location);
        QTest::keyClick(Field, Qt::Key_Tab);
        QTRY_VERIFY_WITH_TIMEOUT(TurnsWhileReaching >= 5, 1500);
        Click(FMain, "btnClose");
        QVERIFY(!FMain->isVisible());
        delete FMain;
        FMain = nullptr;
        QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
        WaitForIdle();
        QVERIFY(FBoxes.isEmpty());
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
#endif
    }

    // Both ways of closing a client run through the same case and must end in the same state.
    void closingClientRemovesItAndItsLocks_data() {
        QTest::addColumn<bool>("FromMainWindow");
        QTest::newRow("its Close button") << false;
        QTest::newRow("Close Client") << true;
    }

    void closingClientRemovesItAndItsLocks() {
        QFETCH(bool, FromMainWindow);
        TClientForm* Other = OpenClient();
        // A guarded pointer, because the window is destroyed during the case: it turns null by
        // itself, which shows that the client was really deleted and not just hidden.
        QPointer<TClientForm> Closing = OpenClient();
        Acquire(Closing, QStringLiteral("Database"));
        Acquire(Closing, QStringLiteral("Database"));
        Acquire(Closing, QStringLiteral("Coffeemachine"));
        // Three holds but two files, since both takes of Database share one.
        QCOMPARE(LockFiles().size(), 2);

        auto* List = Part<QListWidget>(FMain, "lbClients");
        if (FromMainWindow) {
            // Row 1 is the client opened second, Closing. Selecting it enables "Close Client", but
            // only after the wait.
            QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, List->visualItemRect(List->item(1)).center());
            WaitForIdle();
            Click(FMain, "SpeedButton2");
        } else {
            Click(Closing, "BitBtn1");
        }
        WaitForIdle();
        QVERIFY(Closing.isNull());
        QCOMPARE(Texts(List), QStringList({"ClientForm"}));
        QCOMPARE(SelectedRow(List), -1);
        QVERIFY(!Part<QToolButton>(FMain, "SpeedButton2")->isEnabled());
        QCOMPARE(Part<QLabel>(FMain, "lblClients")->text(), QStringLiteral("Clients (1):"));
        QVERIFY(LockFiles().isEmpty());

        // The closed client held Database twice; that another client gets it at once shows that
        // both holds ended with the window.
        Acquire(Other, QStringLiteral("Database"));
        QCOMPARE(Texts(Part<QListWidget>(Other, "lbLocks")), QStringList({"Database"}));
        QVERIFY(FBoxes.isEmpty());
    }

    // Locks still held in two clients, one of them taken twice, must not leave files behind when
    // the main window goes.
    void closingMainWindowLeavesNoLockFile() {
        TClientForm* First = OpenClient();
        TClientForm* Second = OpenClient();
        Acquire(First, QStringLiteral("Database"));
        Acquire(First, QStringLiteral("Database"));
        Acquire(Second, QStringLiteral("Coffeemachine"));
        QCOMPARE(LockFiles().size(), 2);

        Click(FMain, "btnClose");
        // Closing only hides the window: the object still exists and has to be deleted by hand.
        QVERIFY(!FMain->isVisible());
        // The program's event loop ends here and the main window goes with it.
        delete FMain;
        // cleanup deletes FMain as well, and deleting null does nothing.
        FMain = nullptr;
        QVERIFY(LockFiles().isEmpty());
    }
};

// Supplies main() with the application object that widgets need. The include after it brings in
// the moc code for the Q_OBJECT class, which is defined in a source file and not in a header.
QTEST_MAIN(TDemoWindowsTest)
#include "DemoWindowsTest.moc"
