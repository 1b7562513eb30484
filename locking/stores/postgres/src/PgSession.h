// One locker's session of the server: its connection, the statements sent
// on it, and the thread that finds out when the session ended by itself.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MoxLockStore.h"
#include "PgLocation.h"

namespace moxlocker_postgres {

using TClock = std::chrono::steady_clock;

// The schema the store needs; docs/postgres.md shows the same SQL.
extern const char* const kCreateSchemaSql;

// A result, owned.
struct TResultFree {
    void operator()(PGresult* Result) const noexcept { PQclear(Result); }
};
using TResult = std::unique_ptr<PGresult, TResultFree>;

// The answer of one statement: Ok and the rows, or the reason it failed.
struct TAnswer {
    TResult Result;
    bool Ok = false;
    bool Broken = false;       // the session is gone (or gave no answer in time)
    std::string SqlState;      // "42501" for a missing right...
    std::string Error;         // scrubbed, one line
    const char* Value(int Row, int Column) const { return PQgetvalue(Result.get(), Row, Column); }
    bool IsNull(int Row, int Column) const { return PQgetisnull(Result.get(), Row, Column) != 0; }
    int Rows() const { return Result ? PQntuples(Result.get()) : 0; }
};

// The lock id's two halves as pg_locks shows a one-argument advisory lock.
class TSession {
public:
    // Connects and makes sure the table is there (or creates it when the
    // user may); throws EMoxLockerException naming what failed.
    explicit TSession(TPgLocation Location);
    ~TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    const TPgLocation& Location() const noexcept { return FLocation; }
    const std::string& Prefix() const noexcept { return FLocation.Prefix; }

    // A statement with text parameters, answered within the statement time.
    TAnswer Exec(const char* Sql, std::initializer_list<std::string> Parameters);

    // The connection again after it broke (holds of the old one stay lost);
    // false with the reason in Why when it cannot be made.
    bool EnsureConnected(std::string& Why);
    std::uint64_t Generation() const noexcept { return FGeneration; }
    bool IsBroken(std::uint64_t Generation) const noexcept { return Generation <= FBrokenGeneration.load(); }

    // The key's lock id, made on first use of the key (cached).
    std::optional<std::int64_t> LockId(const std::string& Key, TAnswer& Failure);

    // A statement that waits in the server's lock queue: sent, and answered
    // later (PollQueued); nothing else is sent while it runs.
    bool SendQueued(const char* Sql, const std::string& Parameter, std::string& Why);
    // Sleeps until the queued statement answered, Until, or a Wake (-1:
    // none). Granted: the lock came, and Text is the answer's first value
    // ("" for NULL); Failed: Text says why.
    enum class TQueued { Waiting, Granted, Failed };
    TQueued PollQueued(TClock::time_point Until, int WakeFd, std::string& Text);
    // Ends the queued statement: cancels it, and says whether it was
    // answered before the cancel arrived (the caller gives the lock back).
    TQueued CancelQueued(std::string& Text);

    // Holds, for the lost handler.
    void HoldTaken(const void* Hold, const std::string& Key);
    void HoldGone(const void* Hold);
    void SetLostHandler(std::function<void(const std::string&)> Handler);

    std::string ServerVersion();
    int ServerVersionNum();
    std::string UserName();

private:
    // A new connection to the location; AnswerWithin > 0: the seconds the
    // server has to answer, whatever the location says.
    PGconn* Open(int AnswerWithin) const;
    void Connect();  // throws
    void EnsureSchema();  // throws
    // Marks the current connection broken and wakes the watcher, which
    // announces the lost holds.
    void MarkBroken() noexcept;
    TAnswer Collect(TClock::time_point Until);
    bool AwaitReadable(TClock::time_point Until, int WakeFd, bool& Woken);
    TQueued Outcome(const TAnswer& Answer, std::string& Text);
    void Watch();
    bool Ping();
    // Whether the server answers on a second session (made when Probe is
    // null, dropped when it failed), within the ping's time.
    bool ProbeAnswers(PGconn*& Probe) const;

    TPgLocation FLocation;
    std::string FApplicationName;
    std::chrono::seconds FStatementTime;

    // The connection: used by the locker's thread and by the watcher, one
    // at a time; the watcher only looks at it while a queued statement runs.
    std::mutex FConnMutex;
    PGconn* FConn = nullptr;
    bool FQueued = false;
    std::uint64_t FGeneration = 0;
    std::atomic<std::uint64_t> FBrokenGeneration{0};
    std::map<std::string, std::int64_t> FIds;

    std::mutex FHoldsMutex;
    struct THoldEntry {
        std::string Key;
        std::uint64_t Generation;
        bool Announced = false;
    };
    std::map<const void*, THoldEntry> FHolds;
    std::function<void(const std::string&)> FLostHandler;

    int FKick = -1;  // eventfd: wakes the watcher (a break, a new connection, the end)
    std::atomic<bool> FStopping{false};
    std::thread FWatcher;
};

}  // namespace moxlocker_postgres
