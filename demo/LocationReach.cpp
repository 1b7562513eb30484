#include "LocationReach.h"

#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "CommandExecution.h"

TLocationReach::TLocationReach(QObject* Owner, std::string Location, TDone Done)
    : QObject(Owner), FDone(std::move(Done)), FBusy(std::make_unique<TBusyCursor>()) {
    connect(&FWatcher, &QFutureWatcherBase::finished, this, &TLocationReach::Finished);
    // The locker is made, used and handed over whole: a locker belongs to one
    // thread at a time, and this one belongs to the pool's thread until the
    // result is taken here.
    FWatcher.setFuture(QtConcurrent::run([Location = std::move(Location)] {
        TReachedLocation Result;
        try {
            auto Locker = std::make_unique<TMoxLocker>();
            Locker->SetSharedDirectory(Location);
            Result.Locker = std::move(Locker);
        } catch (...) {
            Result.Error = std::current_exception();
        }
        return Result;
    }));
}

// A pending attempt is only abandoned: the pool's thread finishes it and
// destroys its locker there.
TLocationReach::~TLocationReach() = default;

void TLocationReach::Finished() {
    TReachedLocation Result = FWatcher.future().takeResult();
    FBusy.reset();
    const TDone Done = std::move(FDone);
    // The watcher is still delivering its signal: this object goes once the
    // event loop has it back, and Done may close its window, not delete it.
    deleteLater();
    RunCommand([&] { Done(std::move(Result)); });
}

bool IsStoreLocation(const std::string& Location) {
    return Location.find("://") != std::string::npos;
}
