#include "PgSession.h"

#include "MoxStoreSeams.h"
#include "PgVersion.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

namespace moxlocker_postgres {

const char* const kCreateSchemaSql =
    "CREATE TABLE IF NOT EXISTS moxlocker_locks (\n"
    "    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "    prefix text NOT NULL,\n"
    "    key text NOT NULL,\n"
    "    token bigint NOT NULL DEFAULT 0,\n"
    "    taken_at timestamptz,\n"
    "    raised_by integer,\n"
    "    UNIQUE (prefix, key));\n"
    "ALTER TABLE moxlocker_locks ADD COLUMN IF NOT EXISTS raised_by integer;\n"
    "CREATE OR REPLACE FUNCTION moxlocker_lock_id(lock_prefix text, lock_key text) RETURNS bigint\n"
    "LANGUAGE plpgsql AS $$\n"
    "DECLARE\n"
    "    found_id bigint;\n"
    "BEGIN\n"
    "    LOOP\n"
    "        SELECT id INTO found_id FROM moxlocker_locks WHERE prefix = lock_prefix AND key = lower(lock_key);\n"
    "        IF FOUND THEN RETURN found_id; END IF;\n"
    "        INSERT INTO moxlocker_locks (prefix, key) VALUES (lock_prefix, lower(lock_key))\n"
    "            ON CONFLICT DO NOTHING RETURNING id INTO found_id;\n"
    "        IF FOUND THEN RETURN found_id; END IF;\n"
    "    END LOOP;\n"
    "END $$;\n"
    // The key's token as it is, for a waiter just granted the lock: a
    // volatile function's query takes its snapshot when it runs, after the
    // grant, so it sees every take committed before it.
    "CREATE OR REPLACE FUNCTION moxlocker_token(lock_id bigint) RETURNS bigint\n"
    "LANGUAGE plpgsql VOLATILE AS $$\n"
    "BEGIN\n"
    "    RETURN (SELECT token FROM moxlocker_locks WHERE id = lock_id);\n"
    "END $$;\n";

namespace {

// How long the watcher waits for the answer to its look at an idle
// session, and how often it looks while the session has holds.
constexpr auto kPingAnswer = std::chrono::seconds(3);
constexpr int kLookEveryMs = 1000;
// How long a wait that ends awaits the answer to its cancel: a live server
// answers at once; a stopped one never does, and the wait must end at its
// deadline - the session is then given up (the server drops it, and every
// lock of it, when it runs again).
constexpr auto kCancelAnswer = std::chrono::seconds(1);

std::string OneLine(const char* Text) {
    std::string Line = Text != nullptr ? Text : "";
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == ' ')) Line.pop_back();
    for (std::size_t At = Line.find('\n'); At != std::string::npos; At = Line.find('\n', At)) {
        Line.replace(At, 1, "; ");
    }
    return Line;
}

std::string OwnProgram() {
    std::ifstream Comm("/proc/self/comm");
    std::string Name;
    std::getline(Comm, Name);
    return Name.empty() ? "?" : Name;
}

std::string OwnHost() {
    char Name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(Name, sizeof Name - 1) != 0) return "?";
    return Name;
}

void Kick(int Fd) noexcept {
    const std::uint64_t One = 1;
    (void)!::write(Fd, &One, sizeof One);
}

void Drain(int Fd) noexcept {
    std::uint64_t Count = 0;
    (void)!::read(Fd, &Count, sizeof Count);
}

int MillisecondsUntil(TClock::time_point Until) {
    if (Until == TClock::time_point::max()) return -1;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - TClock::now()).count();
    if (Left <= 0) return 0;
    return Left > INT_MAX ? INT_MAX : static_cast<int>(Left);
}

}  // namespace

TSession::TSession(TPgLocation Location)
    : FLocation(std::move(Location)), FStatementTime(FLocation.ConnectTimeout) {
    // "moxlocker:PID:HOST:PROGRAM", within the server's 63 bytes.
    FApplicationName = "moxlocker:" + std::to_string(::getpid()) + ":" + OwnHost() + ":" + OwnProgram();
    if (FApplicationName.size() > 63) FApplicationName.resize(63);
    FKick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FKick < 0) throw EMoxLockerException(std::string("eventfd: ") + std::strerror(errno));
    try {
        Connect();
        EnsureSchema();
    } catch (...) {
        if (FConn != nullptr) PQfinish(FConn);
        ::close(FKick);
        throw;
    }
    // The watcher starts with every signal blocked: the program's handlers
    // run on its own threads only.
    TMoxSignalsBlocked Blocked;
    FWatcher = std::thread([this] { Watch(); });
}

TSession::~TSession() {
    FStopping = true;
    Kick(FKick);
    FWatcher.join();
    // Ending the session gives back every advisory lock it still has.
    if (FConn != nullptr) PQfinish(FConn);
    ::close(FKick);
}

PGconn* TSession::Open(int AnswerWithin) const {
    // Defaults first: what the location says overrides them (expand_dbname),
    // except the application name, which names the holder in pg_locks, and
    // a time to answer that the caller insists on (after the location).
    const std::string Timeout = std::to_string(AnswerWithin > 0 ? AnswerWithin : FLocation.ConnectTimeout);
    const char* Keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", "dbname", "application_name",
                              AnswerWithin > 0 ? "connect_timeout" : nullptr, nullptr};
    const char* Values[] = {Timeout.c_str(), "1", "2", "1", "2", "4000", FLocation.Uri.c_str(),
                            FApplicationName.c_str(), Timeout.c_str(), nullptr};
    return PQconnectdbParams(Keywords, Values, 1);
}

void TSession::Connect() {
    MoxStoreStep(false);
    PGconn* Conn = Open(0);
    MoxStoreStep(true);
    if (Conn == nullptr) throw EMoxLockerException("libpq could not allocate a connection");
    if (PQstatus(Conn) != CONNECTION_OK) {
        const std::string Why = Scrubbed(OneLine(PQerrorMessage(Conn)), FLocation.Secrets);
        PQfinish(Conn);
        throw EMoxLockerException("cannot connect: " + Why);
    }
    if (const auto TooOld = TooOldServer(PQserverVersion(Conn), OneLine(PQparameterStatus(Conn, "server_version")))) {
        PQfinish(Conn);
        throw EMoxLockerException(*TooOld);
    }
    // The server's notices (a give-up of a lock no longer held warns) are
    // nobody's business on the program's stderr.
    PQsetNoticeProcessor(Conn, [](void*, const char*) {}, nullptr);
    {
        std::lock_guard<std::mutex> Guard(FConnMutex);
        if (FConn != nullptr) PQfinish(FConn);
        FConn = Conn;
        FQueued = false;
        ++FGeneration;
    }
    // The server's end of a cut connection must give the session's locks up
    // too - but only after this end announced them lost (within about 4 s):
    // its keep-alives declare the peer dead after about 8 s of silence,
    // instead of the system's two hours. And a waiter that died must leave
    // the server's queue (a backend blocked in a lock wait reads nothing
    // from its client): from version 14 the server looks every second.
    const int Version = PQserverVersion(Conn);
    std::string Settings = "SELECT set_config('tcp_keepalives_idle', '5', false), "
                           "set_config('tcp_keepalives_interval', '1', false), "
                           "set_config('tcp_keepalives_count', '3', false)";
    if (Version >= 120000) Settings += ", set_config('tcp_user_timeout', '8000', false)";
    if (Version >= 140000) Settings += ", set_config('client_connection_check_interval', '1000', false)";
    const TAnswer Set = Exec(Settings.c_str(), {});
    if (!Set.Ok) throw EMoxLockerException("cannot set up the session: " + Set.Error);
}

void TSession::EnsureSchema() {
    TAnswer Present = Exec(
        "SELECT to_regclass('moxlocker_locks') IS NOT NULL, "
        "to_regprocedure('moxlocker_lock_id(text,text)') IS NOT NULL, "
        "to_regprocedure('moxlocker_token(bigint)') IS NOT NULL, "
        "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('moxlocker_locks') "
        "AND attname = 'raised_by' AND NOT attisdropped)",
        {});
    if (!Present.Ok) throw EMoxLockerException("cannot look for the table moxlocker_locks: " + Present.Error);
    const bool Table = std::strcmp(Present.Value(0, 0), "t") == 0;
    std::string Missing;
    auto Lacks = [&](int Column, const char* What) {
        if (std::strcmp(Present.Value(0, Column), "t") != 0) Missing += std::string(Missing.empty() ? "" : ", ") + What;
    };
    Lacks(0, "the table moxlocker_locks");
    Lacks(1, "the function moxlocker_lock_id");
    Lacks(2, "the function moxlocker_token");
    if (Table) Lacks(3, "the column moxlocker_locks.raised_by");
    if (Missing.empty()) return;
    // All or nothing, and one creator at a time (IF NOT EXISTS races).
    std::string Script = "BEGIN;\nSELECT pg_advisory_xact_lock(5074808, 1);\n";
    Script += kCreateSchemaSql;
    Script += "COMMIT;\n";
    std::unique_lock<std::mutex> Guard(FConnMutex);
    TAnswer Made;
    MoxStoreStep(false);
    if (PQsendQuery(FConn, Script.c_str()) == 0) {
        Made.Error = Scrubbed(OneLine(PQerrorMessage(FConn)), FLocation.Secrets);
    } else {
        Made = Collect(TClock::now() + FStatementTime);
    }
    MoxStoreStep(true);
    if (Made.Ok) return;
    if (!Made.Broken && PQsendQuery(FConn, "ROLLBACK") != 0) (void)Collect(TClock::now() + FStatementTime);
    const std::string User = OneLine(PQuser(FConn));
    Guard.unlock();
    if (Made.SqlState == "42501") {
        // A table of an earlier version of the store lacks the newer parts.
        const std::string Whose =
            Table ? " (the table there was made by an earlier version of the store, or by hand)" : "";
        throw EMoxLockerException(Missing + " " + (Missing.find(", ") == std::string::npos ? "is" : "are") +
                                  " missing" + Whose + ", and user \"" + User + "\" may not create it ("  + Made.Error +
                                  "); docs/postgres.md gives the SQL that an administrator runs once");
    }
    throw EMoxLockerException("cannot create the table moxlocker_locks: " + Made.Error);
}

void TSession::MarkBroken() noexcept {
    // The server must see the session end too, once it runs again: a
    // session we gave up on must not keep the locks it had.
    if (FConn != nullptr && PQsocket(FConn) >= 0) ::shutdown(PQsocket(FConn), SHUT_RDWR);
    FBrokenGeneration = FGeneration;
    Kick(FKick);
}

bool TSession::EnsureConnected(std::string& Why) {
    if (!IsBroken(FGeneration)) return true;
    try {
        Connect();
        Kick(FKick);  // the watcher looks at the new socket
        return true;
    } catch (const EMoxLockerException& Failure) {
        Why = Failure.what();
        return false;
    }
}

TAnswer TSession::Collect(TClock::time_point Until) {
    TAnswer Answer;
    const auto Allowed = std::chrono::ceil<std::chrono::seconds>(Until - TClock::now()).count();
    for (;;) {
        while (PQisBusy(FConn) != 0) {
            pollfd Poll{PQsocket(FConn), POLLIN, 0};
            const int Ready = ::poll(&Poll, 1, MillisecondsUntil(Until));
            if (Ready < 0 && errno == EINTR) continue;
            if (Ready == 0) {
                Answer.Broken = true;
                Answer.Ok = false;
                Answer.Error = "the server gave no answer within " + std::to_string(Allowed) + " s";
                MarkBroken();
                return Answer;
            }
            if (PQconsumeInput(FConn) == 0) break;
        }
        PGresult* Result = PQgetResult(FConn);
        if (Result == nullptr) break;
        const ExecStatusType Status = PQresultStatus(Result);
        const bool Failed = Status == PGRES_FATAL_ERROR || Status == PGRES_BAD_RESPONSE || Status == PGRES_NONFATAL_ERROR;
        if (Failed && Answer.Error.empty()) {
            const char* State = PQresultErrorField(Result, PG_DIAG_SQLSTATE);
            Answer.SqlState = State != nullptr ? State : "";
            const char* Primary = PQresultErrorField(Result, PG_DIAG_MESSAGE_PRIMARY);
            Answer.Error = Scrubbed(OneLine(Primary != nullptr ? Primary : PQresultErrorMessage(Result)),
                                    FLocation.Secrets);
            Answer.Result.reset(Result);
        } else if (!Answer.Result || (Status == PGRES_TUPLES_OK && Answer.Error.empty())) {
            Answer.Result.reset(Result);
        } else {
            PQclear(Result);
        }
        if (PQstatus(FConn) != CONNECTION_OK) break;
    }
    if (PQstatus(FConn) != CONNECTION_OK) {
        Answer.Broken = true;
        if (Answer.Error.empty()) {
            Answer.Error = "the session ended: " + Scrubbed(OneLine(PQerrorMessage(FConn)), FLocation.Secrets);
        }
        MarkBroken();
    }
    Answer.Ok = Answer.Error.empty() && !Answer.Broken && Answer.Result != nullptr;
    return Answer;
}

TAnswer TSession::Exec(const char* Sql, std::initializer_list<std::string> Parameters) {
    std::vector<const char*> Values;
    for (const std::string& Parameter : Parameters) Values.push_back(Parameter.c_str());
    std::lock_guard<std::mutex> Guard(FConnMutex);
    TAnswer Answer;
    if (IsBroken(FGeneration) || FQueued) {
        Answer.Broken = !FQueued;
        Answer.Error = FQueued ? "a wait is running on this session" : "the session ended";
        return Answer;
    }
    // Each statement is one step for the tests' seam (MoxStoreSeams.h).
    MoxStoreStep(false);
    if (PQsendQueryParams(FConn, Sql, static_cast<int>(Values.size()), nullptr, Values.data(), nullptr, nullptr, 0) ==
        0) {
        Answer.Broken = true;
        Answer.Error = "the session ended: " + Scrubbed(OneLine(PQerrorMessage(FConn)), FLocation.Secrets);
        MarkBroken();
        MoxStoreStep(true);
        return Answer;
    }
    Answer = Collect(TClock::now() + FStatementTime);
    MoxStoreStep(true);
    return Answer;
}

std::optional<std::int64_t> TSession::LockId(const std::string& Key, TAnswer& Failure) {
    const auto Known = FIds.find(Key);
    if (Known != FIds.end()) return Known->second;
    Failure = Exec("SELECT moxlocker_lock_id($1, $2)", {FLocation.Prefix, Key});
    if (!Failure.Ok || Failure.Rows() != 1) return std::nullopt;
    const std::int64_t Id = std::stoll(Failure.Value(0, 0));
    FIds.emplace(Key, Id);
    return Id;
}

bool TSession::SendQueued(const char* Sql, const std::string& Parameter, std::string& Why) {
    std::lock_guard<std::mutex> Guard(FConnMutex);
    const char* Values[] = {Parameter.c_str()};
    if (IsBroken(FGeneration) || FQueued) {
        Why = "the session ended";
        return false;
    }
    // The queued statement is one step, from its sending to its answer.
    MoxStoreStep(false);
    if (PQsendQueryParams(FConn, Sql, 1, nullptr, Values, nullptr, nullptr, 0) == 0) {
        Why = "the session ended: " + Scrubbed(OneLine(PQerrorMessage(FConn)), FLocation.Secrets);
        MarkBroken();
        MoxStoreStep(true);
        return false;
    }
    FQueued = true;
    return true;
}

TSession::TQueued TSession::PollQueued(TClock::time_point Until, int WakeFd, std::string& Why) {
    for (;;) {
        int Fd = -1;
        {
            std::lock_guard<std::mutex> Guard(FConnMutex);
            if (!FQueued) {
                Why = "nothing is queued";
                return TQueued::Failed;
            }
            if (PQconsumeInput(FConn) == 0 || PQisBusy(FConn) == 0) {
                const TAnswer Answer = Collect(TClock::now() + FStatementTime);
                FQueued = false;
                MoxStoreStep(true);
                return Outcome(Answer, Why);
            }
            Fd = PQsocket(FConn);
        }
        pollfd Polls[2] = {{Fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        const int Ready = ::poll(Polls, 2, MillisecondsUntil(Until));
        if (Ready < 0 && errno == EINTR) continue;
        if (Ready == 0) return TQueued::Waiting;
        if (WakeFd >= 0 && (Polls[1].revents & POLLIN) != 0) {
            Drain(WakeFd);
            return TQueued::Waiting;
        }
    }
}

TSession::TQueued TSession::Outcome(const TAnswer& Answer, std::string& Text) {
    if (!Answer.Ok) {
        Text = Answer.Error;
        return TQueued::Failed;
    }
    Text = Answer.Rows() > 0 && PQnfields(Answer.Result.get()) > 0 && !Answer.IsNull(0, 0) ? Answer.Value(0, 0) : "";
    return TQueued::Granted;
}

TSession::TQueued TSession::CancelQueued(std::string& Why) {
    std::lock_guard<std::mutex> Guard(FConnMutex);
    if (!FQueued) {
        Why = "nothing is queued";
        return TQueued::Failed;
    }
    // PQcancel waits for the server to close its end; a stopped server never
    // does, so the request goes from a thread of its own, and the answer is
    // awaited here for a moment only (kCancelAnswer).
    if (PGcancel* Cancel = PQgetCancel(FConn)) {
        TMoxSignalsBlocked Blocked;
        std::thread([Cancel] {
            char Error[256];
            (void)PQcancel(Cancel, Error, sizeof Error);
            PQfreeCancel(Cancel);
        }).detach();
    }
    const TAnswer Answer = Collect(TClock::now() + std::min<TClock::duration>(FStatementTime, kCancelAnswer));
    FQueued = false;
    MoxStoreStep(true);
    return Outcome(Answer, Why);  // Granted: just before the cancel came
}

void TSession::HoldTaken(const void* Hold, const std::string& Key) {
    std::lock_guard<std::mutex> Guard(FHoldsMutex);
    FHolds[Hold] = THoldEntry{Key, FGeneration, false};
    // The watcher looks every second anyway: no wake-up on the take's path.
}

void TSession::HoldGone(const void* Hold) {
    std::lock_guard<std::mutex> Guard(FHoldsMutex);
    FHolds.erase(Hold);
}

void TSession::SetLostHandler(std::function<void(const std::string&)> Handler) {
    std::lock_guard<std::mutex> Guard(FHoldsMutex);
    FLostHandler = std::move(Handler);
}

std::string TSession::ServerVersion() {
    std::lock_guard<std::mutex> Guard(FConnMutex);
    return OneLine(PQparameterStatus(FConn, "server_version"));
}
int TSession::ServerVersionNum() {
    std::lock_guard<std::mutex> Guard(FConnMutex);
    return PQserverVersion(FConn);
}
std::string TSession::UserName() {
    std::lock_guard<std::mutex> Guard(FConnMutex);
    return OneLine(PQuser(FConn));
}

bool TSession::ProbeAnswers(PGconn*& Probe) const {
    const auto Start = TClock::now();
    const int Within = static_cast<int>(kPingAnswer.count());
    if (Probe == nullptr) {
        Probe = Open(Within);
        if (Probe != nullptr && PQstatus(Probe) != CONNECTION_OK) {
            PQfinish(Probe);
            Probe = nullptr;
            // A refusal that came (too many sessions...) is an answer: only
            // silence for the whole time means a server that does not run.
            return TClock::now() - Start < kPingAnswer - std::chrono::milliseconds(500);
        }
        if (Probe == nullptr) return true;  // no memory: nothing learnt
        PQsetNoticeProcessor(Probe, [](void*, const char*) {}, nullptr);
    }
    bool Answered = PQsendQuery(Probe, "") != 0;
    while (Answered && PQisBusy(Probe) != 0) {
        pollfd Poll{PQsocket(Probe), POLLIN, 0};
        const int Ready = ::poll(&Poll, 1, MillisecondsUntil(Start + kPingAnswer));
        if (Ready < 0 && errno == EINTR) continue;
        Answered = Ready > 0 && PQconsumeInput(Probe) != 0;
    }
    while (Answered) {
        PGresult* Result = PQgetResult(Probe);
        if (Result == nullptr) break;
        PQclear(Result);
    }
    if (!Answered || PQstatus(Probe) != CONNECTION_OK) {
        PQfinish(Probe);
        Probe = nullptr;
    }
    return Answered;
}

bool TSession::Ping() {
    // The empty statement: one round trip, no parse, no snapshot.
    if (PQsendQuery(FConn, "") == 0) {
        MarkBroken();
        return false;
    }
    const TAnswer Answer = Collect(TClock::now() + kPingAnswer);
    return !Answer.Broken;
}

void TSession::Watch() {
    PGconn* Probe = nullptr;
    while (!FStopping) {
        // Announce what broke.
        std::vector<std::string> Lost;
        std::function<void(const std::string&)> Handler;
        bool HaveHolds = false;
        {
            std::lock_guard<std::mutex> Guard(FHoldsMutex);
            for (auto& [Hold, Entry] : FHolds) {
                if (IsBroken(Entry.Generation)) {
                    if (!Entry.Announced) {
                        Entry.Announced = true;
                        Lost.push_back(Entry.Key);
                    }
                } else {
                    HaveHolds = true;
                }
            }
            Handler = FLostHandler;
        }
        if (Handler) {
            for (const std::string& Key : Lost) Handler(Key);
        }
        int Fd = -1;
        bool Queued = false;
        std::uint64_t Generation = 0;
        {
            std::lock_guard<std::mutex> Guard(FConnMutex);
            if (FConn != nullptr && !IsBroken(FGeneration)) Fd = PQsocket(FConn);
            Queued = FQueued;
            Generation = FGeneration;
        }
        // An idle session's socket speaks only when the session ends (the
        // server's farewell, or a reset); while a wait runs, the locker's
        // thread reads it, and only the hang-up is looked at here.
        pollfd Polls[2] = {{FKick, POLLIN, 0}, {Fd, static_cast<short>(Queued ? POLLRDHUP : (POLLIN | POLLRDHUP)), 0}};
        const int Ready = ::poll(Polls, Fd >= 0 ? 2 : 1, kLookEveryMs);
        if (Ready < 0) continue;
        if ((Polls[0].revents & POLLIN) != 0) {
            Drain(FKick);
            continue;
        }
        // While a wait runs the session cannot be asked; when it has holds,
        // a second session asks the server instead, for as long as the
        // wait runs (a stopped server keeps the waiting session's socket
        // open and its kernel answers the keep-alives).
        if (!(Queued && HaveHolds) && Probe != nullptr) {
            PQfinish(Probe);
            Probe = nullptr;
        }
        if (Ready == 0 && Queued && HaveHolds && Fd >= 0) {
            const bool Answers = ProbeAnswers(Probe);
            std::lock_guard<std::mutex> Guard(FConnMutex);
            if (!Answers && FGeneration == Generation && !IsBroken(FGeneration) && FQueued) MarkBroken();
            continue;
        }
        std::lock_guard<std::mutex> Guard(FConnMutex);
        if (FGeneration != Generation || IsBroken(FGeneration) || FConn == nullptr) continue;
        if (Ready > 0 && Fd >= 0 && Polls[1].revents != 0) {
            if (FQueued) {
                if ((Polls[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) MarkBroken();
            } else if (PQconsumeInput(FConn) == 0 || PQstatus(FConn) != CONNECTION_OK) {
                MarkBroken();
            }
        } else if (Ready == 0 && !FQueued && HaveHolds) {
            (void)Ping();
        }
    }
    if (Probe != nullptr) PQfinish(Probe);
}

}  // namespace moxlocker_postgres
