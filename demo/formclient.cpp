/*
 * A client window keeps the rows of its lock list in step with the lock handles in FHolds, keyed
 * by the row's item pointer: acquiring adds both and releasing drops both. Failures of its
 * commands end in RunCommand, which shows them, and the Update handlers set the actions' states
 * whenever the event loop goes idle. A folder is given to the present locker at once, while a
 * store location is reached in the background and brings a new locker, with acquiring disabled
 * until then.
 */
#include "formclient.h"

#include <QCloseEvent>
#include <QFile>
#include <QStyle>

#include "CommandExecution.h"
#include "IdleActionUpdate.h"
#include "ListBoxEntries.h"
#include "LocationReach.h"
#include "MessageBoxes.h"
#include "WindowNaming.h"

TClientForm::TClientForm(QWidget* Owner) : QWidget(Owner, Qt::Window) {
    // Set before setupUi, which names the window only if it has no name yet.
    setObjectName(FreeWindowName(QStringLiteral("ClientForm")));
    setupUi(this);

    actAqcuire->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    actRelease->setIcon(style()->standardIcon(QStyle::SP_DialogDiscardButton));
    BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    SpeedButton1->setDefaultAction(actAqcuire);
    SpeedButton2->setDefaultAction(actRelease);
    connect(BitBtn1, &QPushButton::clicked, actQuit, &QAction::trigger);
    for (int Index = 0; Index < cbMutex->count(); ++Index) {
        cbMutex->setItemData(Index, QSize(cbMutex->width(), 13), Qt::SizeHintRole);
    }

    BindExecute(actAqcuire, this, &TClientForm::actAqcuireExecute);
    BindUpdate(actAqcuire, this, &TClientForm::actAqcuireUpdate);
    BindExecute(actRelease, this, &TClientForm::actReleaseExecute);
    BindUpdate(actRelease, this, &TClientForm::actReleaseUpdate);
    BindExecute(actQuit, this, &TClientForm::actQuitExecute);
    FormCreate();
}

TClientForm::~TClientForm() = default;

void TClientForm::SetSharedDirectory(const QString& Folder) {
    const std::string Location = QFile::encodeName(Folder).toStdString();
    if (IsStoreLocation(Location)) {
        // As the locker refuses it, without first reaching the location.
        if (!FHolds.empty()) throw EMoxLockerException(MoxLockerMessages().LocksHeld);
        // An earlier attempt still pending must not deliver its locker after the newer one;
        // deleting null does nothing.
        delete FReach;
        FReach = new TLocationReach(this, Location, [this](TReachedLocation Reached) {
            // The attempt deletes itself after this callback, so a pointer kept here would dangle
            // and leave acquiring disabled.
            FReach = nullptr;
            if (Reached.Error) {
                // Closing only schedules the deletion, so the window still exists while the
                // rethrown error travels to RunCommand in TLocationReach::Finished.
                close();
                std::rethrow_exception(Reached.Error);
            }
            FMoxLocker = std::move(Reached.Locker);
        });
        return;
    }
    try {
        const TBusyCursor Busy;
        FMoxLocker->SetSharedDirectory(Location);
    } catch (const EMoxLockerException& Error) {
        // The library's text first, as it is; then why, and what to do.
        const QString Problem = FolderProblem(Location);
        if (Problem.isEmpty()) throw;
        throw EMoxLockerException(std::string(Error.what()) + "\n" + Problem.toLocal8Bit().toStdString());
    }
}

void TClientForm::FormCreate() {
    move(434, 230);
    setWindowTitle(objectName());
    cbMutex->setCurrentIndex(0);
    // Labels take the width their caption needs, as the design's self-sizing
    // labels do; the check box keeps its designed width.
    Label2->adjustSize();
    UpdateLockCount();
}

void TClientForm::actAqcuireExecute() {
    const QString Key = cbMutex->currentText();
    std::unique_ptr<TMoxLock> Lock = FMoxLocker->Acquire(Key.toLocal8Bit().toStdString());
    if (Lock) {
        QListWidgetItem* Entry = AppendEntry(lbLocks, Key);
        try {
            FHolds.emplace(Entry, std::move(Lock));
        } catch (...) {
            delete Entry;  // no entry without its hold
            throw;
        }
        UpdateLockCount();
    } else if (cbMessage->isChecked()) {
        ShowMessage(tr("Failed to lock %1 (because it is in use).").arg(Key));
    }
}

void TClientForm::actAqcuireUpdate() {
    actAqcuire->setEnabled(FReach == nullptr && !cbMutex->currentText().isEmpty());
}

void TClientForm::actReleaseExecute() {
    const int Index = SelectedIndex(lbLocks);
    // With nothing selected Index is -1 and this throws, before any hold is touched.
    const QListWidgetItem* Entry = EntryAt(lbLocks, Index);
    const QString Key = Entry->text();
    // The hold goes before its row: the item's address is the map key, and a deleted item's
    // address may be reused.
    FHolds.erase(Entry);
    DeleteEntry(lbLocks, Index);
    UpdateLockCount();
    // The first remaining row with the same key, ignoring case, is selected next. Releasing row 0
    // of "A", "B", "a" leaves "B", "a" and selects row 1; without a match Same stays -1 and
    // nothing is selected.
    int Same = -1;
    for (int Row = 0; Row < lbLocks->count() && Same < 0; ++Row) {
        if (lbLocks->item(Row)->text().compare(Key, Qt::CaseInsensitive) == 0) {
            Same = Row;
        }
    }
    SelectEntry(lbLocks, Same);
}

void TClientForm::actReleaseUpdate() {
    actRelease->setEnabled(SelectedIndex(lbLocks) >= 0);
}

void TClientForm::actQuitExecute() {
    close();
}

void TClientForm::UpdateLockCount() {
    lblMutexes->setText(tr("Acquired Locks (%1):").arg(lbLocks->count()));
    lblMutexes->adjustSize();
}

void TClientForm::closeEvent(QCloseEvent* Event) {
    RunCommand([this] { FormClose(); });
    Event->accept();
}

void TClientForm::FormClose() {
    // Sent while the window is still whole, because the main window finds its row by this pointer.
    // The deletion is deferred because closeEvent is still running on this object.
    emit Closed(this);
    deleteLater();
}
