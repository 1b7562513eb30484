#include "formmain.h"

#include <QCloseEvent>
#include <QFile>
#include <QFocusEvent>
#include <QStyle>
#include <memory>

#include "CommandExecution.h"
#include "IdleActionUpdate.h"
#include "ListBoxEntries.h"
#include "LocationReach.h"
#include "MessageBoxes.h"
#include "MoxLocker.h"
#include "formclient.h"

namespace {

QString TempDirectory() {
    return QFile::decodeName(QByteArray::fromStdString(moxlocker::GetTempDirectory()));
}

}  // namespace

TMainForm::TMainForm(QWidget* Parent) : QWidget(Parent) {
    setupUi(this);

    actOpen->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
    actClose->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    btnClose->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    // This button runs actOpen under a caption of its own.
    SpeedButton1->setIcon(actOpen->icon());
    connect(SpeedButton1, &QToolButton::clicked, actOpen, &QAction::trigger);
    connect(actOpen, &QAction::enabledChanged, SpeedButton1, &QWidget::setEnabled);
    SpeedButton2->setDefaultAction(actClose);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);

    BindExecute(actOpen, this, &TMainForm::actOpenExecute);
    BindUpdate(actOpen, this, &TMainForm::actOpenUpdate);
    BindExecute(actClose, this, &TMainForm::actCloseExecute);
    BindUpdate(actClose, this, &TMainForm::actCloseUpdate);

    edtFolder->installEventFilter(this);
    lbClients->viewport()->installEventFilter(this);
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate() {
    move(0, 0);
    edtFolder->setText(TempDirectory());
    // Labels take the width their caption needs, as the design's self-sizing
    // labels do.
    Label1->adjustSize();
    UpdateClientCount();
}

bool TMainForm::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == edtFolder && Event->type() == QEvent::FocusOut) {
        // Only a move to another control of this window counts as leaving the
        // field, not a switch to another window or a popup menu. The check
        // runs once the focus has settled, so its message box does not open
        // in the middle of the focus change.
        // Nor does the focus that a field being disabled passes on (a client
        // has opened): the folder was judged as the client was made.
        const Qt::FocusReason Reason = static_cast<QFocusEvent*>(Event)->reason();
        if (Reason != Qt::ActiveWindowFocusReason && Reason != Qt::PopupFocusReason && edtFolder->isEnabled()) {
            QMetaObject::invokeMethod(
                this, [this] { RunCommand([this] { edtFolderExit(); }); }, Qt::QueuedConnection);
        }
    } else if (Watched == lbClients->viewport() && Event->type() == QEvent::MouseButtonDblClick) {
        RunCommand([this] { lbClientsDblClick(); });
    }
    return QWidget::eventFilter(Watched, Event);
}

void TMainForm::closeEvent(QCloseEvent* Event) {
    Event->accept();
    emit Closed();
}

void TMainForm::edtFolderExit() {
    const std::string Folder = QFile::encodeName(edtFolder->text()).toStdString();
    if (IsStoreLocation(Folder)) {
        // A lock store's location (etcd://...): only the store can tell
        // whether it is usable, and the reason matters more than for a folder.
        // The window carries on while it is asked.
        const QString Typed = edtFolder->text();
        delete FCheck;
        FCheck = new TLocationReach(this, Folder, [this, Typed](TReachedLocation Reached) {
            FCheck = nullptr;
            UpdateClientCount();
            try {
                if (Reached.Error) std::rethrow_exception(Reached.Error);
            } catch (const EMoxLockerException& Error) {
                ShowMessage(tr("Invalid folder: %1").arg(Typed) + QStringLiteral("\n") +
                            QString::fromLocal8Bit(Error.what()));
                edtFolder->setText(TempDirectory());
            }
        });
        UpdateClientCount();
    } else if (!moxlocker::DirectoryExists(Folder)) {
        const QString Problem = FolderProblem(Folder);
        ShowMessage(tr("Invalid folder: %1").arg(edtFolder->text()) +
                    (Problem.isEmpty() ? QString() : QStringLiteral("\n") + Problem));
        edtFolder->setText(TempDirectory());
    }
}

void TMainForm::actOpenExecute() {
    OpenClient();
}

void TMainForm::OpenClient() {
    // Until the client is listed and shown, this guard owns it: any failure
    // destroys it before it is seen.
    auto Client = std::make_unique<TClientForm>(this);
    Client->SetSharedDirectory(edtFolder->text());
    connect(Client.get(), &TClientForm::Closed, this, &TMainForm::ClientClosed);
    QListWidgetItem* Entry = AppendEntry(lbClients, Client->objectName());
    Entry->setData(Qt::UserRole, QVariant::fromValue<QObject*>(Client.get()));
    try {
        UpdateClientCount();
        Client->show();
        Client->activateWindow();
    } catch (...) {
        RemoveClient(lbClients->row(Entry));
        throw;
    }
    Client.release();
}

void TMainForm::UpdateClientCount() {
    lblClients->setText(tr("Clients (%1):").arg(lbClients->count()));
    lblClients->adjustSize();
    edtFolder->setEnabled(lbClients->count() == 0 && FCheck == nullptr);
}

void TMainForm::RemoveClient(int Index) {
    DeleteEntry(lbClients, Index);
    UpdateClientCount();
}

void TMainForm::ClientClosed(TClientForm* Client) {
    const int Index = IndexOfClient(Client);
    if (Index >= 0) {
        RemoveClient(Index);
    }
}

int TMainForm::IndexOfClient(const TClientForm* Client) const {
    for (int Index = 0; Index < lbClients->count(); ++Index) {
        if (lbClients->item(Index)->data(Qt::UserRole).value<QObject*>() == Client) {
            return Index;
        }
    }
    return -1;
}

TClientForm* TMainForm::ClientAt(int Index) const {
    return qobject_cast<TClientForm*>(EntryAt(lbClients, Index)->data(Qt::UserRole).value<QObject*>());
}

void TMainForm::actCloseExecute() {
    // Destroyed directly, not asked to close: the client's close handler,
    // which would remove the entry itself, does not run.
    const int Index = SelectedIndex(lbClients);
    delete ClientAt(Index);
    RemoveClient(Index);
}

void TMainForm::actOpenUpdate() {
    actOpen->setEnabled(FCheck == nullptr);
}

void TMainForm::actCloseUpdate() {
    actClose->setEnabled(SelectedIndex(lbClients) >= 0);
}

void TMainForm::lbClientsDblClick() {
    TClientForm* Client = ClientAt(SelectedIndex(lbClients));
    Client->raise();
    Client->activateWindow();
}
