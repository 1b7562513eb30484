// Reaching a lock store's location can take seconds (an etcd cluster that
// does not answer). A window that waited for it in its own thread would
// neither redraw nor take a click, so the locker reaches it on a thread of
// the pool and the window carries on; the answer comes back in the window's
// thread.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "MessageBoxes.h"
#include "MoxLocker.h"

// What a reach ends with: a locker on the location, or why there is none.
struct TReachedLocation {
    std::unique_ptr<TMoxLocker> Locker;
    std::exception_ptr Error;
};

// One attempt, owned by the window that waits for it: Done runs in the
// owner's thread with the result, unless the attempt is destroyed first (the
// window closed, or the user gave up), which drops the answer still to come.
// The application shows that it is busy while the attempt lives. The attempt
// deletes itself once Done has run.
class TLocationReach : public QObject {
    Q_OBJECT

public:
    using TDone = std::function<void(TReachedLocation Result)>;

    TLocationReach(QObject* Owner, std::string Location, TDone Done);
    ~TLocationReach() override;

private:
    void Finished();

    TDone FDone;
    std::unique_ptr<TBusyCursor> FBusy;
    QFutureWatcher<TReachedLocation> FWatcher;
};

// A location that only a store can judge ("scheme://..."): reaching it may
// take long, where a folder is judged at once.
bool IsStoreLocation(const std::string& Location);
