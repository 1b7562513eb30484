// The PostgreSQL store's rig: one real server for the whole run (started as
// an unprivileged user on a free loopback port), a prefix of its own for
// every location.
#include <atomic>
#include <memory>
#include <string>

#include "MoxLockerPostgres.h"
#include "PgTestSupport.h"
#include "StoreRigs.h"

namespace {

class TPostgresRig : public TStoreRig {
public:
    ~TPostgresRig() override { EndLoss(); }

    std::string FreshLocation() override {
        return FServer.Uri("moxadmin", "postgres", "prefix=case" + std::to_string(++FCases) + "/");
    }

    // Revoked: the holders' backends are terminated, as an administrator
    // would (pg_terminate_backend). Cut off: every process of the server
    // stops (SIGSTOP) until EndLoss.
    bool LoseHolds(const std::string&, TLoss How, std::string& Why) override {
        if (How == TLoss::Revoked) {
            if (FServer.TerminateLockers() == 0) {
                Why = "no session held an advisory lock";
                return false;
            }
            return true;
        }
        FServer.Pause();
        FPaused = true;
        return true;
    }
    // A server cannot take one advisory lock away from the session that
    // holds it: it can only end the session, and with it every hold of that
    // locker - the Revoked loss above.
    bool TakeAwayHold(const std::string&, const std::string&, std::string& Why) override {
        Why = "the server takes a hold away only by ending its session, with all of that locker's holds "
              "(the revoked-holds case covers it)";
        return false;
    }
    void EndLoss() override {
        if (FPaused) FServer.Resume();
        FPaused = false;
    }

private:
    TPgServer FServer;
    std::atomic<int> FCases{0};
    bool FPaused = false;
};

const bool kRegistered = RegisterStoreRig(
    {"Postgres", [] { return std::make_unique<TPostgresRig>(); }, [] { MoxLockerPostgres::Register(); }});

}  // namespace
