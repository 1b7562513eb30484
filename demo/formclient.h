// A client window: one participant with a locker of its own, so that two
// client windows contend for a key exactly as two programs on the folder do.
#pragma once

#include <QWidget>
#include <map>
#include <memory>

#include "MoxLocker.h"
#include "ui_formclient.h"

class TLocationReach;

class TClientForm : public QWidget, private Ui::TClientForm {
    Q_OBJECT

public:
    // A separate top-level window, owned (and destroyed) by Owner.
    explicit TClientForm(QWidget* Owner);
    ~TClientForm() override;

    // The folder this client's locker works in; refused while it holds keys.
    // A store location is reached while the window is already open, with
    // nothing to take until it has been; if it cannot be, the window says why
    // and closes. Closing it before drops the attempt.
    void SetSharedDirectory(const QString& Folder);

signals:
    // The window has closed and is about to go, with every lock it held.
    void Closed(TClientForm* Client);

private slots:
    void actAqcuireExecute();
    void actAqcuireUpdate();
    void actReleaseExecute();
    void actReleaseUpdate();
    void actQuitExecute();

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    void FormCreate();
    void FormClose();
    void UpdateLockCount();

    // The handle of each hold-list entry. Declared before the locker so that
    // the locker goes first: it gives every file back at once, and the
    // handles destroyed after it are inert.
    std::map<const QListWidgetItem*, std::unique_ptr<TMoxLock>> FHolds;
    // Replaced whole by the one that has reached a store location.
    std::unique_ptr<TMoxLocker> FMoxLocker = std::make_unique<TMoxLocker>();
    // The store location being reached, if any (a child of this window).
    TLocationReach* FReach = nullptr;
};
