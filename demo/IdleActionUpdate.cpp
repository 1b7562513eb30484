#include "IdleActionUpdate.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <utility>
#include <vector>

namespace {

class TIdleActionUpdate : public QObject {
public:
    explicit TIdleActionUpdate(QAbstractEventDispatcher* Dispatcher) : QObject(Dispatcher) {
        connect(Dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TIdleActionUpdate::Run);
    }

    void Add(QAction* Action, std::function<void()> Update) {
        FHandlers.push_back({Action, std::move(Update)});
    }

private:
    struct THandler {
        QPointer<QAction> Action;
        std::function<void()> Update;
    };

    // Update handlers only change enabled states, and an unchanged state posts
    // no event, so the loop goes to sleep after at most one more pass.
    void Run() {
        std::erase_if(FHandlers, [](const THandler& Handler) { return Handler.Action.isNull(); });
        for (std::size_t Index = 0; Index < FHandlers.size(); ++Index) {
            if (!FHandlers[Index].Action.isNull()) {
                FHandlers[Index].Update();
            }
        }
    }

    std::vector<THandler> FHandlers;
};

// Owned by the dispatcher, so it goes with the application object.
QPointer<TIdleActionUpdate> Instance;

}  // namespace

void BindUpdate(QAction* Action, std::function<void()> Update) {
    if (Instance.isNull()) {
        Instance = new TIdleActionUpdate(QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread()));
    }
    Instance->Add(Action, std::move(Update));
}
