// The two boxes the program talks to the user with, both titled with the
// application's name and closed with a single OK button:
//   - the plain message box: the text and nothing else, centred on the screen;
//   - the error box: the text beside an error icon.
#pragma once

#include <QString>
#include <functional>
#include <string>

enum class TMessageBoxKind { Plain, Error };

using TMessagePresenter =
    std::function<void(TMessageBoxKind Kind, const QString& Title, const QString& Text)>;

// Replaces how boxes are presented and returns the presenter it replaces; an
// empty presenter restores the real, modal boxes. Tests record the boxes
// instead of waiting for a click that never comes.
TMessagePresenter SetMessagePresenter(TMessagePresenter Presenter);

void ShowMessage(const QString& Text);
void ShowErrorBox(const QString& Text);

// Why Folder cannot be the shared folder and what to do ("No such file or
// directory: choose an existing folder, or create it first."), for the line
// after a box's first; empty where the folder itself looks fine (a store
// location, whose error says why itself).
QString FolderProblem(const std::string& Folder);

// While it lives the application shows that it is busy (the busy cursor):
// reaching a store location can take seconds (an etcd cluster that does
// not answer), and a window that neither redraws nor says why looks hung.
class TBusyCursor {
public:
    TBusyCursor();
    ~TBusyCursor();
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};
