// The main window: chooses the shared folder, opens client windows and lists
// them. It owns every client window, and refuses folder changes while any
// client is open so that all clients work on one folder.
#pragma once

#include <QWidget>

#include "ui_formmain.h"

class TClientForm;
class TLocationReach;

class TMainForm : public QWidget, private Ui::TMainForm {
    Q_OBJECT

public:
    explicit TMainForm(QWidget* Parent = nullptr);
    ~TMainForm() override;

signals:
    // The window has closed: the program ends here.
    void Closed();

private slots:
    void actOpenExecute();
    void actCloseExecute();
    void actCloseUpdate();
    void actOpenUpdate();
    // A client has closed itself: its entry goes.
    void ClientClosed(TClientForm* Client);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void FormCreate();
    void edtFolderExit();
    void lbClientsDblClick();
    void OpenClient();
    void UpdateClientCount();
    // Deletes the client-list entry at Index and updates the count.
    void RemoveClient(int Index);
    // The index of Client's entry in the client list, or -1.
    int IndexOfClient(const TClientForm* Client) const;
    TClientForm* ClientAt(int Index) const;

    // The check of a store location typed into the folder field, while it
    // runs (a child of this window): the field and "New Client" wait for it.
    TLocationReach* FCheck = nullptr;
};
