// The demo on an etcd location: its folder field takes one and asks the
// store whether it is usable, and a client window holds its keys in etcd.
#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include "EtcdTestSupport.h"
#include "MessageBoxes.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"
#include "formclient.h"
#include "formmain.h"

namespace {

// Looks through all descendants of Form, not just its direct children. A missing name or wrong
// widget type ends the program through qFatal, so callers use the result without a null check.
template <class T>
T* Part(const QObject* Form, const char* Name) {
    T* Found = Form->findChild<T*>(QLatin1String(Name));
    if (Found == nullptr) qFatal("%s has no %s", qPrintable(Form->objectName()), Name);
    return Found;
}

// Until the event loop is about to wait for input.
void WaitForIdle() {
    QEventLoop Loop;
    // The dispatcher emits aboutToBlock once no events are left to handle, so everything already
    // posted has run before quit() ends the loop.
    const QMetaObject::Connection Idle = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &Loop, [&Loop] { Loop.quit(); });
    Loop.exec();
    QObject::disconnect(Idle);
}

// Whether Condition comes to hold within Ms, the windows brought up to date
// (at their idle moments) before each look.
template <class TCondition>
bool BecomesTrue(TCondition Condition, int Ms) {
    const QDeadlineTimer Deadline(Ms);
    for (;;) {
        WaitForIdle();
        if (Condition()) return true;
        if (Deadline.hasExpired()) return false;
        QTest::qWait(20);
    }
}

}  // namespace

class TEtcdDemoTest : public QObject {
    Q_OBJECT

private slots:
    void folderFieldTakesAnEtcdLocation() {
        MoxLockerEtcd::Register();
        TEtcdCluster Cluster(1);
        QStringList Boxes;
        SetMessagePresenter([&Boxes](TMessageBoxKind, const QString&, const QString& Text) { Boxes << Text; });
        TMainForm Main;
        Main.show();
        QVERIFY(QTest::qWaitForWindowActive(&Main));
        auto* Field = Part<QLineEdit>(&Main, "edtFolder");

        // Nobody answers there: refused with the store's reason (the store
        // is asked on a thread of its own: the field waits meanwhile).
        const QString Nobody = QStringLiteral("etcd://127.0.0.1:1/demo/?dial-timeout=0.3");
        Field->setFocus();
        Field->setText(Nobody);
        QTest::keyClick(Field, Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(Boxes.size(), 1, 10000);
        QVERIFY2(Boxes[0].startsWith(QStringLiteral("Invalid folder: ") + Nobody + QStringLiteral("\n")), qPrintable(Boxes[0]));
        QVERIFY2(Boxes[0].contains(QStringLiteral("no etcd member reachable")), qPrintable(Boxes[0]));
        QCOMPARE(Field->text(), QString::fromStdString(moxlocker::GetTempDirectory()));

        // A live member: kept, and a client's keys live there.
        const QString Location = QString::fromStdString(Cluster.Location("/demo/"));
        Field->setFocus();
        Field->setText(Location);
        QTest::keyClick(Field, Qt::Key_Tab);
        WaitForIdle();
        QTRY_VERIFY_WITH_TIMEOUT(Field->isEnabled(), 10000);
        QCOMPARE(Boxes.size(), 1);
        QCOMPARE(Field->text(), Location);
        QTest::mouseClick(Part<QAbstractButton>(&Main, "SpeedButton1"), Qt::LeftButton);
        WaitForIdle();
        const QList<TClientForm*> Clients = Main.findChildren<TClientForm*>();
        QCOMPARE(Clients.size(), 1);
        Part<QComboBox>(Clients[0], "cbMutex")->setEditText(QStringLiteral("Database"));
        // Aqcuire waits until the client's locker has reached the location.
        QVERIFY(BecomesTrue([&] { return Part<QAbstractButton>(Clients[0], "SpeedButton1")->isEnabled(); }, 10000));
        QTest::mouseClick(Part<QAbstractButton>(Clients[0], "SpeedButton1"), Qt::LeftButton);
        WaitForIdle();
        QCOMPARE(Part<QListWidget>(Clients[0], "lbLocks")->count(), 1);
        TMoxLocker Other;
        Other.SetSharedDirectory(Location.toStdString());
        QVERIFY(!Other.Acquire("database"));
        QCOMPARE(Other.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        QCOMPARE(Boxes.size(), 1);
        SetMessagePresenter({});
    }
};

QTEST_MAIN(TEtcdDemoTest)
#include "EtcdDemoTest.moc"
