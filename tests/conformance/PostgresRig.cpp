// The PostgreSQL store's rig: one real server for the whole run, a prefix of
// its own for every case.
#include <atomic>
#include <memory>
#include <string>

#include "MoxLockerPostgres.h"
#include "PgTestSupport.h"
#include "StoreRigs.h"

namespace {

class TPostgresRig : public TStoreRig {
public:
    TPostgresRig() { MoxLockerPostgres::Register(); }

    std::string FreshLocation() override {
        return FServer.Uri("moxadmin", "postgres", "prefix=case" + std::to_string(++FCases) + "/");
    }
    bool HasTokens() const override { return true; }

    bool CrashTakerAt(const std::string&, const std::string&, int, bool, TCrashedTaker&, std::string& Why) override {
        Why = "the crashed taker counts the folder's system calls and etcd's requests, not a server's statements";
        return false;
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
    void EndLoss() override {
        if (FPaused) FServer.Resume();
        FPaused = false;
    }

protected:
    std::string CrashRigName() const override { return "Postgres"; }

private:
    TPgServer FServer;
    std::atomic<int> FCases{0};
    bool FPaused = false;
};

}  // namespace

std::unique_ptr<TStoreRig> MakePostgresRig() { return std::make_unique<TPostgresRig>(); }
