// Keeps the enabled state of actions current without a timer: every bound
// Update handler runs each time the GUI thread's event loop is about to wait
// for input, so the program costs nothing while the user does nothing.
#pragma once

#include <QAction>
#include <functional>

// Runs Update at every idle moment for as long as Action exists. Call from
// the GUI thread after the application object is made.
void BindUpdate(QAction* Action, std::function<void()> Update);

template <class TForm>
void BindUpdate(QAction* Action, TForm* Form, void (TForm::*Update)()) {
    BindUpdate(Action, [Form, Update] { (Form->*Update)(); });
}
