/*
 * Starts real etcd members, or any other program, as child processes and lets a test talk to them,
 * kill them and read their metrics. Every child is spawned with posix_spawn or posix_spawnp, and
 * its process id is reaped through one shared function that turns the wait status into one exit
 * number. A cluster picks all its ports first, starts its members together, then polls their
 * health pages before the constructor returns. Health, leader and counters are read over plain
 * HTTP from a separate metrics port, so they work the same with and without TLS. Certificates and
 * etcdctl calls go through the run-and-capture function.
 */
#include "EtcdTestSupport.h"
#include "FreePorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// The pointers lead into the buffers of Strings, so Strings must stay alive and unchanged while
// they are used. The closing null is how the spawn functions find the end of the array.
std::vector<char*> PointersOf(std::vector<std::string>& Strings) {
    std::vector<char*> Pointers;
    for (std::string& Text : Strings) Pointers.push_back(Text.data());
    Pointers.push_back(nullptr);
    return Pointers;
}

// The environment with Extra's NAME=VALUE entries put in (replacing).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& Extra) {
    // Keyed by name, so a later entry replaces an earlier one: PATH=/a from the environment and
    // PATH=/b from Extra leave only PATH=/b. The result comes out sorted by name.
    std::map<std::string, std::string> Entries;
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
        const std::string Text = *Entry;
        Entries[Text.substr(0, Text.find('='))] = Text;
    }
    for (const std::string& Text : Extra) Entries[Text.substr(0, Text.find('='))] = Text;
    std::vector<std::string> Result;
    for (auto& Entry : Entries) Result.push_back(Entry.second);
    return Result;
}

// Follows the shell's numbering: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int Decode(int Status) {
    if (WIFEXITED(Status)) return WEXITSTATUS(Status);
    if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
    return -1;
}

// Blocks until the child ends, trying again when a signal interrupts the wait. A process id may be
// reaped only once, because the system can then give the number to another process; the callers
// keep track of that.
int Reap(int Pid) {
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return Decode(Status);
}

// A plain HTTP GET on 127.0.0.1; the whole answer, or "" when none came.
std::string HttpGet(int Port, const std::string& Path) {
    const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return {};
    // The limit of 2 s holds for each call, not for the whole exchange. Without it a member that
    // accepts the connection but never answers would block the polling loops past their own
    // deadline.
    timeval Timeout{2, 0};
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    ::setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<std::uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string Answer;
    if (::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0) {
        // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, and
        // that close ends the read loop. The answer still has its status line and headers, so
        // callers search it for text.
        const std::string Request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(Socket, Request.data(), Request.size()) == static_cast<ssize_t>(Request.size())) {
            char Buffer[4096];
            ssize_t Got;
            while ((Got = ::read(Socket, Buffer, sizeof Buffer)) > 0) Answer.append(Buffer, static_cast<std::size_t>(Got));
        }
    }
    ::close(Socket);
    return Answer;
}

}  // namespace

TTempDir::TTempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs this writable string,
    // which afterwards holds the real path.
    std::string Template = std::filesystem::temp_directory_path().string() + "/moxlocker-etcd-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = Template;
}

TTempDir::~TTempDir() {
    std::error_code Ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(FPath, Ignored);
}

TChild::TChild(const std::vector<std::string>& Argv, const std::vector<std::string>& ExtraEnv) {
    int ToChild[2], FromChild[2];
    // Close-on-exec keeps the parent's ends out of this child and of others started later. A child
    // that inherited the write end of its own stdin would never see end of input. The dup2 copies
    // on 0 and 1 do not carry the flag.
    if (::pipe2(ToChild, O_CLOEXEC) != 0 || ::pipe2(FromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, ToChild[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, FromChild[1], 1);
    std::vector<std::string> Args = Argv;
    std::vector<std::string> Env = EnvironmentWith(ExtraEnv);
    pid_t Pid = -1;
    // Args[0] must be a path, since posix_spawn does not search PATH. The temporary pointer arrays
    // live until the end of this statement, which is long enough for the call.
    const int Error = ::posix_spawn(&Pid, Args[0].c_str(), &Actions, nullptr, PointersOf(Args).data(),
                                    PointersOf(Env).data());
    // The child's ends are closed in the parent next. While the parent kept the write end of the
    // output pipe, ReadLine could not see end of output after the child had gone.
    posix_spawn_file_actions_destroy(&Actions);
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    FIn = ToChild[1];
    FOut = FromChild[0];
    if (Error != 0) throw std::runtime_error("cannot start " + Argv[0]);
    FPid = Pid;
}

TChild::~TChild() {
    // After Wait the process id may belong to another process, so it is left alone. The test for a
    // positive id matters too: kill with -1 would signal every process the user may signal.
    if (!FWaited && FPid > 0) {
        ::kill(FPid, SIGKILL);
        ::kill(FPid, SIGCONT);
        Reap(FPid);
    }
    if (FIn >= 0) ::close(FIn);
    if (FOut >= 0) ::close(FOut);
}

void TChild::WriteLine(const std::string& Line) {
    const std::string Text = Line + "\n";
    if (::write(FIn, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size())) {
        throw std::runtime_error("write to child failed");
    }
}

// Lines already buffered are handed out before the clock is looked at, so a zero Timeout still
// returns one that is waiting. One read may bring more than a line: "a\nb" returns "a" and keeps
// "b" for the next call.
std::string TChild::ReadLine(std::chrono::milliseconds Timeout) {
    const auto Until = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const std::size_t End = FBuffer.find('\n');
        if (End != std::string::npos) {
            std::string Line = FBuffer.substr(0, End);
            FBuffer.erase(0, End + 1);
            return Line;
        }
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
        if (Left.count() <= 0) return {};
        pollfd Poll{FOut, POLLIN, 0};
        // Covers both a timeout and an interrupted poll; the loop goes back to the deadline check,
        // which decides whether to stop.
        if (::poll(&Poll, 1, static_cast<int>(Left.count())) <= 0) continue;
        char Buffer[512];
        const ssize_t Got = ::read(FOut, Buffer, sizeof Buffer);
        // An unfinished last line stays in FBuffer and is not returned.
        if (Got <= 0) return {};
        FBuffer.append(Buffer, static_cast<std::size_t>(Got));
    }
}

// Call it only before Wait, while the process id still belongs to this child.
void TChild::Signal(int Number) { ::kill(FPid, Number); }

int TChild::Wait() {
    // Tells the destructor that the process id is used up. The wait has no time limit, so the
    // child must be ending by itself or have been told to.
    FWaited = true;
    return Reap(FPid);
}

// Output is filled whatever the exit code, so callers can quote a failed program's messages. The
// result is -1 when the program could not be started.
int RunCapture(const std::vector<std::string>& Argv, std::string* Output) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> Args = Argv;
    pid_t Pid = -1;
    // Unlike TChild, this searches PATH, so bare names such as "openssl" and "etcdctl" work.
    const int Error = ::posix_spawnp(&Pid, Args[0].c_str(), &Actions, nullptr, PointersOf(Args).data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    // The pipe is read to its end before the child is reaped. In the other order a child that
    // fills the pipe would block in its write while the parent waits for it to exit.
    std::string Text;
    char Buffer[4096];
    ssize_t Got;
    while ((Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0) Text.append(Buffer, static_cast<std::size_t>(Got));
    ::close(Pipe[0]);
    if (Output != nullptr) *Output = Text;
    return Error != 0 ? -1 : Reap(Pid);
}

// Only the pointer to Tls is kept, and later calls such as Restart and Location read it, so the
// caller's object must outlive the cluster.
TEtcdCluster::TEtcdCluster(int Members, const TEtcdTls* Tls) : FTls(Tls) {
    // Three ports for each member: member 1 takes entries 3, 4 and 5 for clients, peers and
    // metrics.
    const std::vector<int> Ports = FreeLoopbackPorts(3 * Members);
    std::string Initial;
    FMembers.resize(static_cast<std::size_t>(Members));
    for (int I = 0; I < Members; ++I) {
        TMember& Member = FMembers[static_cast<std::size_t>(I)];
        // Appended, not "m" + std::to_string(I): GCC 12 at -O3 warns falsely
        // (-Wrestrict) on a literal put before a temporary string.
        std::string Name = "m";
        Name += std::to_string(I);
        Member.Name = std::move(Name);
        Member.ClientPort = Ports[static_cast<std::size_t>(3 * I)];
        Member.PeerPort = Ports[static_cast<std::size_t>(3 * I + 1)];
        Member.MetricsPort = Ports[static_cast<std::size_t>(3 * I + 2)];
        Initial += (I > 0 ? "," : "") + Member.Name + "=http://127.0.0.1:" + std::to_string(Member.PeerPort);
    }
    // The list must name every member before the first one starts, as each is given the whole of
    // it. All are started before any is waited for, because a member of three is not healthy until
    // a majority has elected a leader.
    FInitialCluster = Initial;
    for (int I = 0; I < Members; ++I) Start(I);
    WaitUntilReady();
}

// Overwrites the stored process id, so the member must not be running. The ports and name set by
// the constructor are used again, which lets a restarted member find its data.
void TEtcdCluster::Start(int Index) {
    TMember& Member = FMembers[static_cast<std::size_t>(Index)];
    const std::string ClientUrl =
        std::string(FTls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(Member.ClientPort);
    // Must equal this member's entry in the initial cluster list, which etcd checks when it first
    // starts. Only the client URL changes to https with TLS.
    const std::string PeerUrl = "http://127.0.0.1:" + std::to_string(Member.PeerPort);
    // A member that comes back finds its data folder and ignores the initial
    // cluster's flags: it rejoins as the member it was.
    std::vector<std::string> Args = {
        "/usr/bin/etcd",
        "--name=" + Member.Name,
        "--data-dir=" + FDir.Path() + "/" + Member.Name,
        "--listen-client-urls=" + ClientUrl,
        "--advertise-client-urls=" + ClientUrl,
        "--listen-peer-urls=" + PeerUrl,
        "--initial-advertise-peer-urls=" + PeerUrl,
        "--listen-metrics-urls=http://127.0.0.1:" + std::to_string(Member.MetricsPort),
        "--initial-cluster=" + FInitialCluster,
        "--initial-cluster-token=moxlocker-test-" + std::to_string(::getpid()),
        "--initial-cluster-state=new",
        "--logger=zap",
        "--log-level=warn",
    };
    if (FTls != nullptr) {
        Args.push_back("--cert-file=" + FTls->CertFile);
        Args.push_back("--key-file=" + FTls->KeyFile);
        Args.push_back("--trusted-ca-file=" + FTls->CaFile);
        if (FTls->ClientCertAuth) Args.push_back("--client-cert-auth");
    }
    const std::string Log = FDir.Path() + "/" + Member.Name + ".log";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the log from before a restart. The actions run in order, so stderr is copied
    // from descriptor 1 only after that has become the log.
    posix_spawn_file_actions_addopen(&Actions, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    pid_t Pid = -1;
    const int Error = ::posix_spawn(&Pid, Args[0].c_str(), &Actions, nullptr, PointersOf(Args).data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) throw std::runtime_error("cannot start /usr/bin/etcd");
    Member.Pid = Pid;
}

// Healthy means a majority is up: with all three members of a cluster killed, restarting just one
// would run into the 60 s limit and throw.
void TEtcdCluster::Restart(int Member) {
    if (Running(Member)) return;
    Start(Member);
    WaitUntilReady();
}

// This body runs before the fields are destroyed, so the members are dead before FDir removes
// their data folders.
TEtcdCluster::~TEtcdCluster() {
    for (int I = 0; I < Size(); ++I) Kill(I);
}

void TEtcdCluster::Kill(int Member) {
    TMember& Target = FMembers[static_cast<std::size_t>(Member)];
    if (Target.Pid <= 0) return;
    ::kill(Target.Pid, SIGKILL);
    Reap(Target.Pid);
    // Makes Running false, a second Kill a no-op, and a later Restart possible.
    Target.Pid = -1;
}

void TEtcdCluster::WaitUntilReady() const {
    // One deadline shared by all members, not 60 s for each. It is checked after a failed try, so
    // each running member is asked at least once before the limit can throw.
    const auto Until = std::chrono::steady_clock::now() + 60s;
    for (int I = 0; I < Size(); ++I) {
        if (!Running(I)) continue;
        for (;;) {
            const std::string Answer = HttpGet(MetricsPort(I), "/health");
            if (Answer.find("\"health\":\"true\"") != std::string::npos) break;
            if (std::chrono::steady_clock::now() > Until) {
                throw std::runtime_error("etcd member " + FMembers[static_cast<std::size_t>(I)].Name +
                                         " not healthy within 60 s; see " + FDir.Path());
            }
            std::this_thread::sleep_for(50ms);
        }
    }
}

// Lists killed members as well, unlike Endpoints, so the text stays the same across Kill and
// Restart. Prefix is put straight after the last port and has to bring its own leading '/'.
std::string TEtcdCluster::Location(const std::string& Prefix, const std::string& Options) const {
    std::string Text = FTls != nullptr ? "etcds://" : "etcd://";
    for (int I = 0; I < Size(); ++I) {
        Text += I > 0 ? ",127.0.0.1:" : "127.0.0.1:";
        Text += std::to_string(FMembers[static_cast<std::size_t>(I)].ClientPort);
    }
    Text += Prefix;
    if (!Options.empty()) Text += "?" + Options;
    return Text;
}

std::string TEtcdCluster::Endpoints() const {
    std::string Text;
    for (const TMember& Member : FMembers) {
        if (Member.Pid <= 0) continue;
        // Looks at the text and not at the index, since the first members may have been skipped:
        // with member 0 killed the list must not begin with a comma.
        if (!Text.empty()) Text += ",";
        Text += std::string(FTls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(Member.ClientPort);
    }
    return Text;
}

// Asks the running members in turn and takes the first that calls itself leader. During an
// election there may be none, so callers should be ready for -1.
int TEtcdCluster::Leader() const {
    for (int I = 0; I < Size(); ++I) {
        if (!Running(I)) continue;
        if (HttpGet(MetricsPort(I), "/metrics").find("\netcd_server_is_leader 1") != std::string::npos) return I;
    }
    return -1;
}

long long TEtcdCluster::CommittedProposals(int Member) const {
    const std::string Metrics = HttpGet(MetricsPort(Member), "/metrics");
    // The newline in front and the space behind match only the sample line, not the HELP and TYPE
    // lines that also hold the name. For "..._total 42" the number is read from just behind the
    // space. The result is -1 when the line or the whole answer is missing.
    const std::string Name = "\netcd_server_proposals_committed_total ";
    const std::size_t At = Metrics.find(Name);
    if (At == std::string::npos) return -1;
    return std::atoll(Metrics.c_str() + At + Name.size());
}

// A member that does not answer gives an empty map, and a method without a line has no entry.
std::map<std::string, long long> TEtcdCluster::CallsStarted(int Member) const {
    std::map<std::string, long long> Calls;
    std::istringstream Lines(HttpGet(MetricsPort(Member), "/metrics"));
    const std::string Counter = "grpc_server_started_total{grpc_method=\"";
    for (std::string Line; std::getline(Lines, Line);) {
        // rfind with position 0 tests only whether the line starts with the counter's name.
        if (Line.rfind(Counter, 0) != 0 || Line.find("grpc_service=\"etcdserverpb.") == std::string::npos) continue;
        const std::size_t End = Line.find('"', Counter.size());
        const std::size_t Value = Line.rfind(' ');
        if (End == std::string::npos || Value == std::string::npos) continue;
        // A line such as
        // grpc_server_started_total{grpc_method="Txn",grpc_service="etcdserverpb.KV",grpc_type="unary"}
        // 7 adds 7 to "Txn". It adds and does not assign, so lines that share a method name but
        // differ in another label are summed.
        Calls[Line.substr(Counter.size(), End - Counter.size())] += std::atoll(Line.c_str() + Value + 1);
    }
    return Calls;
}

// ClientCert and ClientKey count only in a TLS cluster, and ClientKey only when ClientCert is
// given.
int TEtcdCluster::Etcdctl(const std::vector<std::string>& Arguments, std::string* Output,
                          const std::string& ClientCert, const std::string& ClientKey) const {
    std::vector<std::string> Args = {"etcdctl", "--endpoints=" + Endpoints(), "--dial-timeout=5s"};
    if (FTls != nullptr) {
        Args.push_back("--cacert=" + FTls->CaFile);
        if (!ClientCert.empty()) {
            Args.push_back("--cert=" + ClientCert);
            Args.push_back("--key=" + ClientKey);
        }
    }
    Args.insert(Args.end(), Arguments.begin(), Arguments.end());
    return RunCapture(Args, Output);
}

// Name starts every file name, so several sets can share one Dir. Any openssl failure throws with
// its output.
TTestCertificates MakeCertificates(const std::string& Dir, const std::string& Name, const std::string& ClientName) {
    TTestCertificates Files;
    const std::string Base = Dir + "/" + Name;
    Files.Ca = Base + "-ca.pem";
    Files.CaKey = Base + "-ca-key.pem";
    Files.Server = Base + "-server.pem";
    Files.ServerKey = Base + "-server-key.pem";
    Files.Client = Base + "-client.pem";
    Files.ClientKey = Base + "-client-key.pem";
    const std::string Ext = Base + "-ext.cnf";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // openssl reads it. Clients check an IP address against subjectAltName. The server certificate
    // also has clientAuth because etcd's own gateway presents it when it connects to the member's
    // client port.
    std::ofstream(Ext) << "[server]\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n"
                          "[client]\nextendedKeyUsage=clientAuth\n";
    auto Run = [](const std::vector<std::string>& Args) {
        std::string Output;
        if (RunCapture(Args, &Output) != 0) throw std::runtime_error("openssl failed: " + Output);
    };
    // -nodes leaves the keys without a passphrase, so no program stops to ask for one.
    const std::vector<std::string> Key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Makes a new key each time, and with it either a self-signed certificate or a signing request
    // for Sign.
    auto Request = [&](const std::string& Subject, const std::string& KeyFile, const std::string& Out, bool SelfSigned) {
        std::vector<std::string> Args = {"openssl", "req"};
        if (SelfSigned) Args.insert(Args.end(), {"-x509", "-days", "2"});
        Args.insert(Args.end(), Key.begin(), Key.end());
        Args.insert(Args.end(), {"-keyout", KeyFile, "-out", Out, "-subj", Subject});
        Run(Args);
    };
    // Section picks the extensions from the file written above. -CAcreateserial makes the CA's
    // serial file when there is none yet.
    auto Sign = [&](const std::string& Csr, const std::string& Out, const std::string& Section) {
        Run({"openssl", "x509", "-req", "-in", Csr, "-CA", Files.Ca, "-CAkey", Files.CaKey, "-CAcreateserial",
             "-out", Out, "-days", "2", "-extfile", Ext, "-extensions", Section});
    };
    // The CA has to come first, as both signings read its certificate and key.
    Request("/CN=" + Name + " test CA", Files.CaKey, Files.Ca, true);
    Request("/CN=127.0.0.1", Files.ServerKey, Base + "-server.csr", false);
    Sign(Base + "-server.csr", Files.Server, "server");
    Request("/CN=" + ClientName, Files.ClientKey, Base + "-client.csr", false);
    Sign(Base + "-client.csr", Files.Client, "client");
    return Files;
}

// The path is fixed at compile time: the build must define ETCD_LOCK_HELPER as a string.
std::string EtcdHelperPath() { return ETCD_LOCK_HELPER; }
