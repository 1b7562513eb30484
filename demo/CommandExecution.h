// Runs the windows' commands so that a failure never takes the program down:
// an exception escaping a command is shown in the application's error box and
// the program carries on.
#pragma once

#include <QAction>
#include <QObject>
#include <functional>

void RunCommand(const std::function<void()>& Command);

// Runs Execute under RunCommand whenever Action is triggered.
template <class TForm>
void BindExecute(QAction* Action, TForm* Form, void (TForm::*Execute)()) {
    QObject::connect(Action, &QAction::triggered, Form,
                     [Form, Execute] { RunCommand([Form, Execute] { (Form->*Execute)(); }); });
}
