// The store: session advisory locks on each key's lock id.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "MoxLockerPostgres.h"
#include "PgLocation.h"
#include "PgSession.h"
#include "PgStatements.h"

namespace moxlocker_postgres {
namespace {

// Every holder and waiter of the prefix's keys (or of one key): holders
// first, the exclusive one before readers, then the waiters in the order
// they began to wait (the server's order; pg_locks says when from version
// 14, before that by pid). A one-argument advisory lock shows its id's
// halves in classid and objid. The row's token and time are the holder's
// when no waiter raised the token since the holder's take (a waiter raises
// it before it queues and marks the row with its backend's pid; a try does
// not mark it), otherwise unknown (0).
std::string HoldersSql(int ServerVersion) {
    return std::string(
               "SELECT t.key, CASE WHEN coalesce(t.raised_by, l.pid) = l.pid AND l.granted THEN t.token ELSE 0 END, "
               "CASE WHEN coalesce(t.raised_by, l.pid) = l.pid AND l.granted THEN coalesce(extract(epoch FROM t.taken_at)::bigint, 0) "
               "ELSE 0 END, l.mode = 'ExclusiveLock', "
               "l.granted, l.pid, coalesce(a.application_name, ''), coalesce(a.usename::text, '') "
               "FROM moxlocker_locks t "
               "JOIN pg_locks l ON l.locktype = 'advisory' AND l.objsubid = 1 "
               "AND l.classid::bigint = (t.id >> 32) AND l.objid::bigint = (t.id & 4294967295) "
               "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
               "LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
               "WHERE t.prefix = $1 AND ($2 = '' OR t.key = $2) "
               "ORDER BY t.key, l.granted DESC, CASE WHEN l.granted THEN l.mode = 'ExclusiveLock' END DESC, ") +
           (ServerVersion >= 140000 ? "l.waitstart, " : "") + "l.pid";
}

TMoxRefusal Unavailable(const std::string& Detail) { return TMoxRefusal{TMoxRefusalReason::Unavailable, 0, Detail}; }

// A statement that failed: a missing right is the user's, anything else
// the store's.
TMoxRefusal RefusalOf(const TAnswer& Answer) {
    if (!Answer.Broken && Answer.SqlState == "42501") {
        return TMoxRefusal{TMoxRefusalReason::NoPermission, 0, Answer.Error};
    }
    return Unavailable(Answer.Error);
}

class THold final : public TMoxStoreHold {
public:
    THold(TSession& Session, const std::string& Key, std::int64_t Id, TMoxLockMode Mode, std::uint64_t Token)
        : FSession(Session), FId(std::to_string(Id)), FMode(Mode), FToken(Token),
          FGeneration(Session.Generation()) {
        FSession.HoldTaken(this, Key);
    }
    ~THold() override {
        FSession.HoldGone(this);
        if (FSession.IsBroken(FGeneration)) return;  // the session, and with it the lock, is gone
        // A failure breaks the session, which gives the lock back with it.
        (void)FSession.Exec(FMode == TMoxLockMode::Exclusive ? kUnlockExclusiveSql : kUnlockSharedSql, {FId});
    }
    std::uint64_t FencingToken() const noexcept override { return FToken; }
    bool IsLost() const noexcept override { return FSession.IsBroken(FGeneration); }

private:
    TSession& FSession;
    std::string FId;
    TMoxLockMode FMode;
    std::uint64_t FToken;
    std::uint64_t FGeneration;
};

class TAttempt final : public TMoxTakeAttempt {
public:
    explicit TAttempt(TSession& Session) : FSession(Session) {
        FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FWake < 0) throw EMoxLockerException(std::string("eventfd: ") + std::strerror(errno));
    }
    ~TAttempt() override { ::close(FWake); }

    void Ready(std::string_view Key, TMoxLockMode Mode) {
        FKey.assign(Key);
        FMode = Mode;
        FId.reset();
        FState = TState::Idle;
        FBegun = false;
        std::uint64_t Count = 0;
        (void)!::read(FWake, &Count, sizeof Count);  // an Interrupt of an earlier take
    }

    TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) override {
        if (FState == TState::Queued) {
            std::string Why;
            // No wake-up is used up here: it belongs to the next Wait.
            const TSession::TQueued Now = FSession.PollQueued(TClock::now(), -1, Why);
            if (Now == TSession::TQueued::Waiting) return TMoxRefusal{TMoxRefusalReason::HeldElsewhere, 0, {}};
            if (Now == TSession::TQueued::Granted) FGrantedToken = Why;
            // A failed wait (the session broke) tries again on a new session.
            FState = Now == TSession::TQueued::Granted ? TState::Granted : TState::Idle;
        }
        if (FState == TState::Granted) {
            FState = TState::Idle;
            return Granted(Hold);
        }
        std::string Why;
        if (!FSession.EnsureConnected(Why)) return Unavailable(Why);
        if (!FId) {
            TAnswer Failure;
            FId = FSession.LockId(FKey, Failure);
            if (!FId) return RefusalOf(Failure);
        }
        const std::string Id = std::to_string(*FId);
        if (FMode == TMoxLockMode::Shared) {
            const TAnswer Answer = FSession.Exec(kTrySharedSql, {Id});
            if (!Answer.Ok) return RefusalOf(Answer);
            if (std::strcmp(Answer.Value(0, 0), "t") != 0) return TMoxRefusal{TMoxRefusalReason::HeldElsewhere, 0, {}};
            Hold = std::make_unique<THold>(FSession, FKey, *FId, FMode, 0);
            return {};
        }
        const TAnswer Answer = FSession.Exec(kTryExclusiveSql, {Id});
        if (!Answer.Ok) return RefusalOf(Answer);
        if (std::strcmp(Answer.Value(0, 0), "t") != 0) return TMoxRefusal{TMoxRefusalReason::HeldElsewhere, 0, {}};
        if (Answer.IsNull(0, 1)) {
            (void)FSession.Exec(kUnlockExclusiveSql, {Id});
            return NoToken();
        }
        Hold = std::make_unique<THold>(FSession, FKey, *FId, FMode, std::stoull(Answer.Value(0, 1)));
        return {};
    }

    // The waiter joins the server's queue once, and stays in it for the
    // whole wait: the server grants it the lock at the release, in its order.
    void BeginWait() override {
        FBegun = true;
        Enqueue();
    }

    void Wait(TClock::time_point Until) override {
        // A session that broke in the wait is a new one by now (the last
        // try made it): the waiter queues again there.
        if (FState == TState::Idle) Enqueue();
        if (FState != TState::Queued) {
            BackOff().SleepUntil(Until);
            return;
        }
        std::string Why;
        const TSession::TQueued Now = FSession.PollQueued(Until, FWake, Why);
        if (Now == TSession::TQueued::Granted) {
            FState = TState::Granted;
            FGrantedToken = Why;
        }
        if (Now == TSession::TQueued::Failed) FState = TState::Idle;
    }

    // Leaves the queue at once; a grant that came just before the cancel is
    // given back, so that a wait that ended holds nothing.
    void EndWait() noexcept override {
        FBegun = false;
        std::string Why;
        bool GiveUp = FState == TState::Granted;
        if (FState == TState::Queued) {
            // An exclusive wait may have been granted and then failed by the
            // cancel; giving up a lock not held only warns.
            GiveUp = FSession.CancelQueued(Why) == TSession::TQueued::Granted || FMode == TMoxLockMode::Exclusive;
        }
        if (GiveUp && !FSession.IsBroken(FSession.Generation())) {
            try {
                (void)FSession.Exec(FMode == TMoxLockMode::Exclusive ? kUnlockExclusiveSql : kUnlockSharedSql,
                                    {std::to_string(*FId)});
            } catch (...) {
            }
        }
        FState = TState::Idle;
    }

    void Interrupt() noexcept override {
        const std::uint64_t One = 1;
        (void)!::write(FWake, &One, sizeof One);
        BackOff().Interrupt();
    }

    bool Begun() const noexcept { return FBegun; }

private:
    void Enqueue() {
        if (!FId || FState != TState::Idle) return;
        std::string Why;
        FRaised.clear();
        if (FMode == TMoxLockMode::Exclusive) {
            // Committed before the wait: off the wake path. A token that
            // cannot grow leaves FRaised empty (refused at the grant).
            const TAnswer Raised = FSession.Exec(kRaiseBeforeWaitSql, {std::to_string(*FId)});
            if (!Raised.Ok) return;  // a broken session: the next try makes a new one
            if (Raised.Rows() == 1) FRaised = Raised.Value(0, 0);
        }
        if (FSession.SendQueued(FMode == TMoxLockMode::Exclusive ? kWaitExclusiveSql : kWaitSharedSql,
                                std::to_string(*FId), Why)) {
            FState = TState::Queued;
        }
    }

    TMoxRefusal NoToken() const {
        return TMoxRefusal{TMoxRefusalReason::Other, 0,
                           "the key's fencing token cannot grow any more (its row in moxlocker_locks was changed)"};
    }

    // The wait's answer: the lock, and for an exclusive one its token.
    TMoxRefusal Granted(std::unique_ptr<TMoxStoreHold>& Hold) {
        std::uint64_t Token = 0;
        if (FMode == TMoxLockMode::Exclusive) {
            // The raised token stands when it is still the key's: every take
            // raises the token, so one granted since this waiter raised it
            // would show. Otherwise it is raised once more, now.
            std::string Latest = FGrantedToken;
            if (FRaised.empty() || Latest != FRaised) {
                const TAnswer Raised = FSession.Exec(kRaiseAfterWaitSql, {std::to_string(*FId)});
                if (!Raised.Ok) {
                    // A broken session took the lock with it; otherwise it is given back.
                    if (!Raised.Broken) (void)FSession.Exec(kUnlockExclusiveSql, {std::to_string(*FId)});
                    return RefusalOf(Raised);
                }
                Latest = Raised.Rows() == 1 ? Raised.Value(0, 0) : "";
            }
            if (Latest.empty()) {
                (void)FSession.Exec(kUnlockExclusiveSql, {std::to_string(*FId)});
                return NoToken();
            }
            Token = std::stoull(Latest);
        }
        Hold = std::make_unique<THold>(FSession, FKey, *FId, FMode, Token);
        return {};
    }

    enum class TState { Idle, Queued, Granted };
    TSession& FSession;
    std::string FKey;
    TMoxLockMode FMode = TMoxLockMode::Exclusive;
    std::optional<std::int64_t> FId;
    TState FState = TState::Idle;
    std::string FGrantedToken;
    std::string FRaised;  // the token this waiter raised before it queued
    bool FBegun = false;
    int FWake = -1;
};

// "moxlocker:PID:HOST:PROGRAM" as the session named itself; another
// application's session is named by its backend.
TMoxHolder HolderOf(const TAnswer& Rows, int Row) {
    TMoxHolder Holder;
    const bool Exclusive = std::strcmp(Rows.Value(Row, 3), "t") == 0;
    if (Exclusive && std::strcmp(Rows.Value(Row, 4), "t") == 0) {
        Holder.FencingToken = std::stoull(Rows.Value(Row, 1));
        Holder.Since = std::stoll(Rows.Value(Row, 2));
    }
    Holder.User = Rows.Value(Row, 7);
    Holder.Verified = true;  // the server's own lock table: the session is alive
    const std::string Name = Rows.Value(Row, 6);
    const std::size_t A = Name.find(':');
    const std::size_t B = A == std::string::npos ? A : Name.find(':', A + 1);
    const std::size_t C = B == std::string::npos ? B : Name.find(':', B + 1);
    if (Name.rfind("moxlocker:", 0) == 0 && C != std::string::npos) {
        Holder.Pid = std::atoll(Name.substr(A + 1, B - A - 1).c_str());
        Holder.Host = Name.substr(B + 1, C - B - 1);
        Holder.Program = Name.substr(C + 1);
    } else {
        Holder.Program = "backend " + std::string(Rows.Value(Row, 5)) + (Name.empty() ? "" : " (" + Name + ")");
    }
    return Holder;
}

class TPostgresStore final : public TMoxLockStore {
public:
    explicit TPostgresStore(TPgLocation Location) : FSession(std::move(Location)), FAttempt(FSession) {}
    ~TPostgresStore() override { FSession.SetLostHandler(nullptr); }

    TMoxTakeAttempt& BeginTake(std::string_view Key, TMoxLockMode Mode) override {
        FAttempt.Ready(Key, Mode);
        return FAttempt;
    }
    // The locker ends every wait it began; a take that threw inside one is
    // ended here.
    void EndTake() noexcept override {
        if (FAttempt.Begun()) FAttempt.EndWait();
    }

    TMoxStoreCapabilities Capabilities() const noexcept override {
        TMoxStoreCapabilities Offered;
        Offered.Scope = TMoxExclusionScope::Hosts;
        Offered.FencingTokens = true;
        Offered.HoldsCanBeLost = true;
        Offered.WakesOnRelease = true;  // the server grants the lock to its first waiter at the release
        Offered.WritersTurn = true;     // the server queues a reader's request behind a waiting writer
        return Offered;
    }

    void SetLostHandler(std::function<void(const std::string& Key)> Handler) override {
        FSession.SetLostHandler(std::move(Handler));
    }

    // Nothing when the server cannot be asked: the caller (a refusal's
    // message) goes on without a name.
    std::optional<TMoxHolder> Holder(std::string_view Key) override {
        TAnswer Rows;
        try {
            Rows = Look(std::string(Key));
        } catch (const EMoxLockerException&) {
            return std::nullopt;
        }
        for (int Row = 0; Row < Rows.Rows(); ++Row) {
            if (std::strcmp(Rows.Value(Row, 4), "t") == 0) return HolderOf(Rows, Row);
        }
        return std::nullopt;
    }

    std::vector<TMoxKeyState> ListKeys() override {
        const TAnswer Rows = Look("");
        std::vector<TMoxKeyState> States;
        for (int Row = 0; Row < Rows.Rows(); ++Row) {
            const std::string Key = Rows.Value(Row, 0);
            if (States.empty() || States.back().Key != Key) {
                TMoxKeyState State;
                State.Key = Key;
                State.Condition = TMoxKeyCondition::Free;
                States.push_back(std::move(State));
            }
            TMoxKeyState& State = States.back();
            const TMoxLockMode Mode =
                std::strcmp(Rows.Value(Row, 3), "t") == 0 ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
            if (std::strcmp(Rows.Value(Row, 4), "t") != 0) {
                TMoxKeyWaiter Waiter;
                Waiter.Waiter.Holder = HolderOf(Rows, Row);
                Waiter.Mode = Mode;
                State.Waiters.push_back(std::move(Waiter));
                continue;
            }
            State.Condition = TMoxKeyCondition::Held;
            State.Mode = Mode;
            TMoxKeyHolder Holder;
            Holder.Holder = HolderOf(Rows, Row);
            State.Holders.push_back(std::move(Holder));
        }
        // A key only waited for is held by somebody this user cannot see.
        for (TMoxKeyState& State : States) {
            if (State.Condition == TMoxKeyCondition::Free) State.Condition = TMoxKeyCondition::Unknown;
        }
        return States;
    }

    TMoxLocationReport Describe() override {
        TMoxLocationReport Report;
        Report.Findings.push_back("location:      " + FSession.Location().Display);
        Report.Findings.push_back("server:        PostgreSQL " + FSession.ServerVersion());
        Report.Findings.push_back("user:          " + FSession.UserName());
        const TAnswer Rights = FSession.Exec(
            "SELECT has_table_privilege('moxlocker_locks', 'SELECT'), has_table_privilege('moxlocker_locks', 'INSERT'), "
            "has_table_privilege('moxlocker_locks', 'UPDATE'), "
            "has_function_privilege('moxlocker_lock_id(text,text)', 'EXECUTE') AND "
            "has_function_privilege('moxlocker_token(bigint)', 'EXECUTE')",
            {});
        if (!Rights.Ok) {
            Report.Findings.push_back("table:         cannot be checked: " + Rights.Error);
            Report.Verdict = "not fit: the table moxlocker_locks cannot be used";
            return Report;
        }
        std::string Missing;
        const char* Names[] = {"SELECT", "INSERT", "UPDATE", "EXECUTE on moxlocker_lock_id and moxlocker_token"};
        for (int Column = 0; Column < 4; ++Column) {
            if (std::strcmp(Rights.Value(0, Column), "t") != 0) Missing += std::string(Missing.empty() ? "" : ", ") + Names[Column];
        }
        Report.Findings.push_back("table:         moxlocker_locks is there");
        Report.Findings.push_back("rights:        " + (Missing.empty() ? std::string("select, insert, update, execute")
                                                                       : "missing " + Missing));
        Report.FitAcrossHosts = Missing.empty();
        Report.Verdict = Missing.empty()
                             ? "fit for locks across machines: the server's advisory locks decide every take"
                             : "not fit: the user lacks " + Missing + " on moxlocker_locks";
        return Report;
    }

private:
    TAnswer Look(const std::string& Key) {
        std::string Why;
        if (!FSession.EnsureConnected(Why)) throw EMoxLockerException(Why);
        TAnswer Rows = FSession.Exec(HoldersSql(FSession.ServerVersionNum()).c_str(), {FSession.Prefix(), Key});
        if (!Rows.Ok) throw EMoxLockerException("cannot read the server's lock table: " + Rows.Error);
        return Rows;
    }

    TSession FSession;
    TAttempt FAttempt;  // one take at a time: readied again for every take
};

std::unique_ptr<TMoxLockStore> MakeStore(const std::string& Location) {
    return std::make_unique<TPostgresStore>(ParsePgLocation(Location));
}

}  // namespace
}  // namespace moxlocker_postgres

namespace MoxLockerPostgres {

void Register() {
    RegisterMoxLockStore("postgresql", moxlocker_postgres::MakeStore);
    RegisterMoxLockStore("postgres", moxlocker_postgres::MakeStore);
}

bool IsPostgresLocation(std::string_view Location) noexcept {
    const std::string Scheme = MoxLocationScheme(Location);
    return Scheme == "postgresql" || Scheme == "postgres";
}

}  // namespace MoxLockerPostgres
