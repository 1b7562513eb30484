/*
 * Runs a throwaway PostgreSQL server for the tests. The constructor makes a temporary folder, lets
 * initdb fill it, picks a port and starts the server, then writes the passfile and adds a role and
 * a database through Sql. Spawn starts both initdb and the server, and Reap turns a child's end
 * into an exit code. Start, Stop, Pause and Resume work on the process id in FPid, which Stop sets
 * back to -1. Sql uses the Unix socket in the folder, so it still gets through while Cut drops the
 * TCP traffic.
 */
#include "PgTestSupport.h"
#include "FreePorts.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// The unprivileged user the server runs as when the tests run as root.
struct TServerUser {
    uid_t Uid = ::getuid();
    gid_t Gid = ::getgid();
};

// The effective user decides, because only root can change to another user. getpwnam hands out
// static storage, so the two numbers are copied and the pointer is not kept.
TServerUser ServerUser() {
    TServerUser User;
    if (::geteuid() != 0) return User;
    const passwd* Nobody = ::getpwnam("nobody");
    if (Nobody == nullptr) throw std::runtime_error("running as root, and there is no user nobody to run the server as");
    User.Uid = Nobody->pw_uid;
    User.Gid = Nobody->pw_gid;
    return User;
}

// Starts Argv as the server's user, output to Log; its pid.
int Spawn(const std::vector<std::string>& Argv, const std::string& Log) {
    // Looking up the user and building the strings come before the fork: another thread may hold
    // the allocator's lock at that moment, and a child that allocated would wait for it forever.
    const TServerUser User = ServerUser();
    std::vector<std::string> Args = Argv;
    std::vector<char*> Pointers;
    // The pointers lead into Args, so Args must not change from here until the exec.
    for (std::string& Arg : Args) Pointers.push_back(Arg.data());
    Pointers.push_back(nullptr);
    const std::string Path = Args[0];
    const bool Root = ::geteuid() == 0;
    const pid_t Pid = ::fork();
    if (Pid < 0) throw std::runtime_error("fork failed");
    if (Pid == 0) {
        // Only calls that are safe after a fork of a threaded process.
        const int Out = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int In = ::open("/dev/null", O_RDONLY);
        // The child can report only by exit code: 126 for its files or the change of user, 125 for
        // a parent already gone, 127 for a failed exec. _exit leaves out the exit handlers and
        // buffers copied from the parent.
        if (Out < 0 || In < 0) ::_exit(126);
        ::dup2(In, 0);
        ::dup2(Out, 1);
        ::dup2(Out, 2);
        ::setpgid(0, 0);  // a terminal's signals are the test's, not the server's
        // Groups, then gid, then uid: once the uid is given up, the process may no longer change
        // the other two.
        if (Root && (::setgroups(0, nullptr) != 0 || ::setgid(User.Gid) != 0 || ::setuid(User.Uid) != 0)) ::_exit(126);
        // A test that dies (an abort, a timeout's SIGKILL) takes its server
        // with it: SIGQUIT is the server's immediate shutdown. Set after the
        // change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        // A parent that died before the prctl sends no signal any more; being a child of process 1
        // shows that this has happened.
        if (::getppid() == 1) ::_exit(125);
        ::execv(Path.c_str(), Pointers.data());
        ::_exit(127);
    }
    return Pid;
}

// Blocks until the child ends, and waits again when a signal interrupts it. A death by SIGKILL,
// for example, gives 128 + 9 = 137.
int Reap(int Pid) {
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// A file that cannot be opened reads as an empty string. ServerProcesses relies on this for
// processes that end while it walks /proc.
std::string ReadAll(const std::string& Path) {
    std::ifstream File(Path);
    return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

}  // namespace

TPgServer::TPgServer() {
    if (::access((kBin + "initdb").c_str(), X_OK) != 0) {
        throw std::runtime_error("PostgreSQL 15 is not installed (" + kBin + "initdb)");
    }
    // mkdtemp writes the folder's real name over the six X in place, so this string cannot be
    // const.
    std::string Template = std::filesystem::temp_directory_path().string() + "/moxlocker-pg-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FDir = Template;
    const TServerUser User = ServerUser();
    // mkdtemp makes the folder with mode 0700; without the change of owner, a server running as
    // nobody could not enter it.
    if (::chown(FDir.c_str(), User.Uid, User.Gid) != 0) throw std::runtime_error("chown of the server's folder failed");
    {
        // The inner block closes the file, so the password is written out before initdb reads it.
        std::ofstream Password(FDir + "/admin-password");
        Password << kAdminPassword << "\n";
    }
    (void)!::chown((FDir + "/admin-password").c_str(), User.Uid, User.Gid);
    // Trust on the socket lets Sql connect without a password, while connections over TCP must
    // prove theirs.
    const int Code = Reap(Spawn({kBin + "initdb", "-D", FDir + "/data", "-U", "moxadmin", "--pwfile=" + FDir + "/admin-password",
                                 "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync",
                                 "--locale=C"},
                                FDir + "/initdb.log"));
    if (Code != 0) throw std::runtime_error("initdb failed: " + ReadAll(FDir + "/initdb.log"));
    // Chosen once and kept, so the passfile and earlier URIs stay valid across Restart.
    FPort = FreeLoopbackPorts(1).front();
    Start();
    // The passfile names both roles; libpq reads it for every connection.
    {
        // The * stands for every database, so these lines serve bare as well. libpq ignores a
        // passfile that group or others can read, hence the mode set below.
        std::ofstream Pass(FDir + "/pgpass");
        Pass << "127.0.0.1:" << FPort << ":*:moxadmin:" << kAdminPassword << "\n";
        Pass << "127.0.0.1:" << FPort << ":*:moxuser:" << kUserPassword << "\n";
    }
    ::chmod((FDir + "/pgpass").c_str(), 0600);
    Sql(std::string("CREATE ROLE moxuser LOGIN PASSWORD '") + kUserPassword + "'");
    // CREATE DATABASE cannot run in a transaction, and several statements in one PQexec form one,
    // so it gets a call of its own.
    Sql("CREATE DATABASE bare");
}

TPgServer::~TPgServer() {
    // The table of nftables lives in the kernel and would outlast the process if it were not
    // deleted here.
    Uncut();
    try {
        Stop();
    } catch (...) {
    }
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
}

// Returns once the server accepts connections; 300 tries with 50 ms between them make the 15 s.
// The death signal set in Spawn goes by the forking thread, so call this on a thread that lives as
// long as the server.
void TPgServer::Start() {
    FPid = Spawn({kBin + "postgres", "-D", FDir + "/data", "-p", std::to_string(FPort), "-k", FDir, "-c",
                  "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=300", "-c",
                  "shared_buffers=16MB"},
                 FDir + "/server.log");
    // libpq takes a host that begins with a slash as the folder of a socket, the one given to the
    // server with -k.
    const std::string Ping = "host=" + FDir + " port=" + std::to_string(FPort) + " user=moxadmin dbname=postgres";
    for (int Try = 0; Try < 300; ++Try) {
        if (PQping(Ping.c_str()) == PQPING_OK) return;
        int Status = 0;
        // Notices a server that exited at once instead of waiting out all tries. The process is
        // reaped here, so FPid must be forgotten before Stop could signal a reused number.
        if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error("the server did not start: " + ReadAll(FDir + "/server.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the server did not answer within 15 s");
}

void TPgServer::Stop() {
    // Makes a repeated Stop harmless; a kill with -1 would go to every process this user may
    // signal.
    if (FPid <= 0) return;
    ::kill(FPid, SIGCONT);
    // A process stopped by Pause would not act on SIGINT until continued, and the postmaster waits
    // for its children.
    for (int Child : ServerProcesses()) ::kill(Child, SIGCONT);
    ::kill(FPid, SIGINT);  // fast shutdown: sessions end, the data is written
    // 200 tries of 50 ms give the fast shutdown about 10 s before SIGKILL.
    for (int Try = 0; Try < 200; ++Try) {
        int Status = 0;
        if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
            FPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(FPid, SIGKILL);
    Reap(FPid);
    FPid = -1;
}

void TPgServer::Restart() {
    Stop();
    Start();
}

std::vector<int> TPgServer::ServerProcesses() const {
    // The postmaster's children, from /proc.
    std::vector<int> Pids;
    DIR* Proc = ::opendir("/proc");
    if (Proc == nullptr) return Pids;
    while (const dirent* Entry = ::readdir(Proc)) {
        const int Pid = std::atoi(Entry->d_name);
        if (Pid <= 0) continue;
        const std::string Stat = ReadAll("/proc/" + std::to_string(Pid) + "/stat");
        // The name in parentheses may itself hold spaces or parentheses, so parsing starts after
        // the last one. From "812 (postgres) S 800 ..." come State 'S' and Parent 800.
        const std::size_t Close = Stat.rfind(')');
        if (Close == std::string::npos) continue;
        int Parent = 0;
        char State = 0;
        if (std::sscanf(Stat.c_str() + Close + 1, " %c %d", &State, &Parent) == 2 && Parent == FPid) Pids.push_back(Pid);
    }
    ::closedir(Proc);
    return Pids;
}

void TPgServer::Pause() {
    ::kill(FPid, SIGSTOP);
    // The postmaster was stopped first, so it cannot fork a new session between this listing and
    // the signals.
    for (int Child : ServerProcesses()) ::kill(Child, SIGSTOP);
}

void TPgServer::Resume() {
    for (int Child : ServerProcesses()) ::kill(Child, SIGCONT);
    ::kill(FPid, SIGCONT);
}

std::string TPgServer::Uri(const std::string& User, const std::string& Database, const std::string& Options) const {
    return "postgresql://" + User + "@127.0.0.1:" + std::to_string(FPort) + "/" + Database + "/?passfile=" + FDir +
           "/pgpass" + (Options.empty() ? "" : "&" + Options);
}

// Each call has a connection of its own, so session settings and advisory locks do not last from
// one call to the next.
std::vector<std::string> TPgServer::Sql(const std::string& Statement, const std::string& Database) const {
    const std::string Conninfo =
        "host=" + FDir + " port=" + std::to_string(FPort) + " user=moxadmin dbname=" + Database + " connect_timeout=10";
    PGconn* Conn = PQconnectdb(Conninfo.c_str());
    if (PQstatus(Conn) != CONNECTION_OK) {
        const std::string Why = PQerrorMessage(Conn);
        PQfinish(Conn);
        throw std::runtime_error("cannot connect as the superuser: " + Why);
    }
    PGresult* Result = PQexec(Conn, Statement.c_str());
    const ExecStatusType Status = PQresultStatus(Result);
    if (Status != PGRES_TUPLES_OK && Status != PGRES_COMMAND_OK) {
        // Copied before PQclear, which frees the message along with the result.
        const std::string Why = PQresultErrorMessage(Result);
        PQclear(Result);
        PQfinish(Conn);
        throw std::runtime_error(Statement + ": " + Why);
    }
    std::vector<std::string> Rows;
    for (int Row = 0; Row < PQntuples(Result); ++Row) {
        std::string Line;
        for (int Column = 0; Column < PQnfields(Result); ++Column) {
            if (Column > 0) Line += "|";
            Line += PQgetvalue(Result, Row, Column);
        }
        Rows.push_back(Line);
    }
    PQclear(Result);
    PQfinish(Conn);
    return Rows;
}

int TPgServer::TerminateLockers() const {
    // The filter calls pg_terminate_backend for each matching session and counts those that were
    // signalled; a session may end slightly after this returns.
    const auto Rows = Sql(
        "SELECT count(*) FILTER (WHERE pg_terminate_backend(a.pid)) FROM pg_stat_activity a "
        "WHERE a.application_name LIKE 'moxlocker:%' AND a.pid <> pg_backend_pid() "
        "AND EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND l.locktype = 'advisory')");
    return Rows.empty() ? 0 : std::atoi(Rows[0].c_str());
}

int RunCapture(const std::vector<std::string>& Argv, std::string* Output, const std::vector<std::string>& Extra) {
    int Pipe[2];
    // Close-on-exec keeps the pipe out of programs started meanwhile by other threads; an
    // inherited write end would hold back the end of file that the read loop waits for.
    if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> Args = Argv;
    std::vector<char*> ArgPointers;
    for (std::string& Arg : Args) ArgPointers.push_back(Arg.data());
    ArgPointers.push_back(nullptr);
    std::vector<std::string> Env;
    for (char** Entry = environ; *Entry != nullptr; ++Entry) Env.emplace_back(*Entry);
    for (const std::string& Entry : Extra) Env.push_back(Entry);
    std::vector<char*> EnvPointers;
    for (std::string& Entry : Env) EnvPointers.push_back(Entry.data());
    EnvPointers.push_back(nullptr);
    const pid_t Pid = ::fork();
    if (Pid < 0) throw std::runtime_error("fork failed");
    if (Pid == 0) {
        const int In = ::open("/dev/null", O_RDONLY);
        ::dup2(In, 0);
        ::dup2(Pipe[1], 1);
        ::dup2(Pipe[1], 2);
        ::execve(ArgPointers[0], ArgPointers.data(), EnvPointers.data());
        ::_exit(127);
    }
    ::close(Pipe[1]);
    // Read to the end before reaping: a command that fills the pipe would block in write while the
    // parent waited for its exit.
    std::string Text;
    char Buffer[4096];
    ssize_t Got;
    while ((Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0) Text.append(Buffer, static_cast<std::size_t>(Got));
    ::close(Pipe[0]);
    if (Output != nullptr) *Output = Text;
    return Reap(Pid);
}

bool TPgServer::Cut(std::string& Why) {
    if (::access("/usr/sbin/nft", X_OK) != 0) {
        Why = "nft (nftables) is not installed";
        return false;
    }
    // The port in the name keeps the tables of servers running side by side apart.
    const std::string Table = "moxlocker_pg_" + std::to_string(FPort);
    const std::string Port = std::to_string(FPort);
    // On loopback both directions pass the input hook, so one rule matches the server's port as
    // destination and the other as source. Dropped packets bring no reset: the connection falls
    // silent rather than closing.
    const std::string Rules = "table ip " + Table + " {\n chain input {\n  type filter hook input priority -10; policy accept;\n"
                              "  ip daddr 127.0.0.1 tcp dport " + Port + " drop\n  ip saddr 127.0.0.1 tcp sport " + Port +
                              " drop\n }\n}\n";
    const std::string File = FDir + "/cut.nft";
    {
        std::ofstream Out(File);
        Out << Rules;
    }
    std::string Output;
    if (RunCapture({"/usr/sbin/nft", "-f", File}, &Output) != 0) {
        Why = "nft refused the rules: " + Output;
        return false;
    }
    // Set only after nft took the rules, so Uncut does nothing after a failed Cut or when called
    // twice.
    FCutTable = Table;
    return true;
}

void TPgServer::Uncut() {
    if (FCutTable.empty()) return;
    (void)RunCapture({"/usr/sbin/nft", "delete", "table", "ip", FCutTable});
    FCutTable.clear();
}
