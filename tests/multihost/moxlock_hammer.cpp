// moxlock_hammer: hammers one key from several processes on several hosts that
// share a folder, and counts the updates that exclusion failed to protect.
//
//   moxlock_hammer DIR HOST [--hosts N] [--procs P] [--holds H] [--duration S]
//                  [--pause-us U] [--backoff-us U] [--key KEY] [--wait S]
//                  [--no-flag] [--no-marker] [--unlocked] [--plain]
//                  [--read-share F] [--peers HOST,HOST...] [--store LOCATION]
//                  [--within-ms MS]
//
// Every host runs it at the same moment on the same DIR with its own HOST
// name. Each of P processes loops: take KEY through its own TMoxLocker (a
// refusal sleeps a random moment of up to --backoff-us and tries again), then,
// under the key, read the counter file, pause --pause-us, write the counter
// plus one, and give the key back. A process stops after H holds or when S
// seconds have passed, whichever comes first.
//
// The counter is read and written through a fresh open with O_DIRECT, so
// neither a page cache nor a cached attribute can hide (or invent) a race: an
// NFS client would otherwise write back dirty pages on close and revalidate
// on open, which is exactly what a failed exclusion would slip through. A flag
// file, written on entry and checked on exit, also counts overlaps seen while
// they happen; --no-flag leaves it out, which halves the I/O under the key
// where every file operation is a slow round trip.
//
// When its processes are done, a host publishes its hold count as
// done.<HOST> and waits (up to --wait seconds) until N hosts have done so;
// then every host reads the final counter and prints
//     TOTAL hosts=N holds=<sum over hosts> counter=<final> lost=<holds-counter>
// --unlocked skips the key altogether: the control run that shows the count
// does catch lost updates. --plain takes the key's lock file with a bare
// open and flock(LOCK_EX | LOCK_NB), kept like the library keeps it on
// network folders, but without the library: the control that shows what the
// library adds on a file system where flock alone is not enough.
//
// Markers: a writer creates w.mark with O_CREAT | O_EXCL on entry and deletes
// it on exit. The server decides an exclusive create atomically, whatever the
// clients cache, so a second writer inside finds it there (overlap). --no-marker
// leaves it out.
//
// Readers and writers: with --read-share F each hold is shared (a reader)
// with probability F. A reader creates its own marker r.<HOST>.<proc> on
// entry, reads the counter, pauses, looks for readers of the other hosts
// (--peers names every host) by trying to create their markers exclusively -
// an existing one means another host's reader is inside with it: the key was
// shared - reads the counter again (a change means a writer was inside:
// violation) and deletes its marker. A writer, inside, tries to create every
// reader's marker exclusively: an existing one is a reader beside it
// (violation); the ones it made it deletes again. The writers' count is what
// the counter must reach.
//
// --within-ms MS: every take waits up to MS for the key (AcquireWithin,
// AcquireSharedWithin) instead of trying once and backing off: the waiters
// then sleep in the server's lock queue, and are woken there, while the
// others hold.
//
// --store takes the key in another lock store (etcd://..., where the program
// was built with the etcd store) while the counter and the markers stay in
// DIR: the same proof for a store that is not a folder.
// Exit status: 0 when nothing was lost and no I/O failed, 1 otherwise, 2 for
// a usage error.
#include "MoxLockStore.h"
#include "MoxLocker.h"
#ifdef MOXLOCK_HAMMER_ETCD
#include "MoxLockerEtcd.h"
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string Dir;
    std::string Host;
    int Hosts = 1;
    int Procs = 4;
    long Holds = 100;
    double Duration = 0;  // seconds; 0 = until Holds
    long PauseUs = 1000;
    long BackoffUs = 2000;
    std::string Key = "hammer";
    double Wait = 900;
    bool Unlocked = false;
    bool Plain = false;
    bool Flag = true;
    bool Marker = true;
    double ReadShare = 0;
    long WithinMs = 0;  // > 0: takes wait up to this long (AcquireWithin) instead of trying once
    std::vector<std::string> Peers;  // every host's name, for the readers' markers
    std::string Store;               // where the key is held; DIR when empty
};

// Counters of one worker process, in memory shared with the parent.
struct WorkerStats {
    long Holds = 0;
    long Refusals = 0;
    long Errors = 0;  // EMoxLockerException
    long IoErrors = 0;
    long OverlapsOnEntry = 0;
    long OverlapsOnExit = 0;
    long Writes = 0;           // exclusive holds: counter increments
    long MarkerOverlaps = 0;   // w.mark already there on entry, or gone on exit
    long ReaderBesideWriter = 0;
    long CounterMoved = 0;     // a reader saw the counter change while inside
    long SharedWithOtherHost = 0;  // reader holds that found another host's reader inside
    double TakeMs = 0;  // time spent in successful Acquire calls
    char LastError[160] = {};
};

constexpr std::size_t kBlock = 4096;  // O_DIRECT wants aligned, block-sized I/O

// Small files read and written whole with O_DIRECT, falling back to buffered
// I/O plus fsync where the file system refuses O_DIRECT.
class DirectFile {
public:
    DirectFile() {
        void* Buffer = nullptr;
        if (::posix_memalign(&Buffer, kBlock, kBlock) != 0) {
            std::abort();
        }
        Buffer_ = static_cast<char*>(Buffer);
    }
    ~DirectFile() { std::free(Buffer_); }
    DirectFile(const DirectFile&) = delete;
    DirectFile& operator=(const DirectFile&) = delete;

    bool Read(const std::string& Path, std::string& Text) {
        const int Fd = Open(Path, O_RDONLY);
        if (Fd < 0) {
            return false;
        }
        const ssize_t Got = ::pread(Fd, Buffer_, kBlock, 0);
        ::close(Fd);
        if (Got < 0) {
            return false;
        }
        Text.assign(Buffer_, static_cast<std::size_t>(Got));
        Text.erase(std::find_if(Text.begin(), Text.end(), [](char C) { return C == '\n' || C == ' '; }),
                   Text.end());
        return true;
    }

    bool Write(const std::string& Path, std::string_view Text) {
        const int Fd = Open(Path, O_WRONLY | O_CREAT);
        if (Fd < 0) {
            return false;
        }
        std::memset(Buffer_, ' ', kBlock);
        std::memcpy(Buffer_, Text.data(), std::min(Text.size(), kBlock - 1));
        Buffer_[kBlock - 1] = '\n';
        bool Ok = ::pwrite(Fd, Buffer_, kBlock, 0) == static_cast<ssize_t>(kBlock);
        if (!Direct_) {
            Ok = ::fsync(Fd) == 0 && Ok;
        }
        return ::close(Fd) == 0 && Ok;
    }

private:
    int Open(const std::string& Path, int Flags) {
        if (Direct_) {
            const int Fd = ::open(Path.c_str(), Flags | O_DIRECT | O_CLOEXEC, 0666);
            if (Fd >= 0 || errno != EINVAL) {
                return Fd;
            }
            Direct_ = false;  // tmpfs and some FUSE file systems
        }
        return ::open(Path.c_str(), Flags | O_CLOEXEC, 0666);
    }

    char* Buffer_ = nullptr;
    bool Direct_ = true;
};

long ToLong(const std::string& Text) { return std::strtol(Text.c_str(), nullptr, 10); }

// The file system's magic, and how far the store says its locks reach.
std::string FileSystemName(const std::string& Dir) {
    struct statfs Fs;
    if (::statfs(Dir.c_str(), &Fs) != 0) {
        return "?";
    }
    char Hex[32];
    std::snprintf(Hex, sizeof Hex, "0x%llx", static_cast<unsigned long long>(static_cast<std::uint64_t>(Fs.f_type) & 0xFFFFFFFFu));
    std::string Name = Hex;
    try {
        Name += MoxMakeLockStore(Dir)->Capabilities().Scope == TMoxExclusionScope::Hosts ? "/hosts" : "/host";
    } catch (const EMoxLockerException&) {
    }
    return Name;
}

// Creates Path exclusively: 1 made, 0 it was there already, -1 failed.
int CreateExclusive(const std::string& Path) {
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd < 0) {
        return errno == EEXIST ? 0 : -1;
    }
    ::close(Fd);
    return 1;
}

// Whether somebody's marker Path exists now, asked of the server by an
// exclusive create (a made one is deleted again). Counts I/O failures.
bool MarkerThere(const std::string& Path, WorkerStats& Stats) {
    const int Made = CreateExclusive(Path);
    if (Made < 0 || (Made == 1 && ::unlink(Path.c_str()) != 0)) {
        ++Stats.IoErrors;
    }
    return Made == 0;
}

// The key's lock file taken as plain flock users take it, kept on give-up.
class PlainLock {
public:
    static std::unique_ptr<PlainLock> Take(const std::string& Path) {
        const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (Fd < 0) {
            return nullptr;
        }
        if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(Fd);
            return nullptr;
        }
        return std::unique_ptr<PlainLock>(new PlainLock(Fd));
    }
    ~PlainLock() { ::close(Fd_); }

private:
    explicit PlainLock(int Fd) : Fd_(Fd) {}
    int Fd_;
};

void Work(const Options& Opt, int Index, WorkerStats& Stats, Clock::time_point Start) {
    const std::string Counter = Opt.Dir + "/counter";
    const std::string Flag = Opt.Dir + "/inside";
    const std::string WriterMark = Opt.Dir + "/w.mark";
    const auto ReaderMark = [&](const std::string& Host, int Proc) {
        return Opt.Dir + "/r." + Host + "." + std::to_string(Proc) + ".mark";
    };
    const std::string MyMark = ReaderMark(Opt.Host, Index);
    DirectFile Io;
    std::mt19937 Random(static_cast<unsigned>(::getpid()) * 2654435761U);
    std::uniform_int_distribution<long> Backoff(0, Opt.BackoffUs);
    std::uniform_real_distribution<double> Share(0.0, 1.0);
    const std::string Token = Opt.Host + ":" + std::to_string(::getpid());

    TMoxLocker Locker;
    Locker.SetSharedDirectory(Opt.Store.empty() ? Opt.Dir + "/" : Opt.Store);
    bool Reader = Opt.ReadShare > 0 && Share(Random) < Opt.ReadShare;
    while (Stats.Holds < Opt.Holds) {
        if (Opt.Duration > 0 &&
            std::chrono::duration<double>(Clock::now() - Start).count() > Opt.Duration) {
            break;
        }
        const auto TakeStart = Clock::now();
        std::unique_ptr<TMoxLock> Lock;
        std::unique_ptr<PlainLock> Plain;
        try {
            if (Opt.Unlocked) {
                Lock = Locker.Acquire(Opt.Key + "_unused");
                Lock.reset();
            } else if (Opt.Plain) {
                Plain = PlainLock::Take(Opt.Dir + "/" + Opt.Key + ".lck");
            } else if (Opt.WithinMs > 0) {
                const std::chrono::milliseconds Within(Opt.WithinMs);
                Lock = Reader ? Locker.AcquireSharedWithin(Opt.Key, Within) : Locker.AcquireWithin(Opt.Key, Within);
            } else if (Reader) {
                Lock = Locker.AcquireShared(Opt.Key);
            } else {
                Lock = Locker.Acquire(Opt.Key);
            }
        } catch (const EMoxLockerException& Error) {
            ++Stats.Errors;
            std::snprintf(Stats.LastError, sizeof Stats.LastError, "%s", Error.what());
        }
        if (!Opt.Unlocked && !Lock && !Plain) {
            ++Stats.Refusals;
            ::usleep(static_cast<useconds_t>(Backoff(Random)));
            continue;
        }
        Stats.TakeMs += std::chrono::duration<double, std::milli>(Clock::now() - TakeStart).count();

        // Under the key.
        std::string Text;
        if (Reader) {
            int Made = 0;
            for (int Try = 0; Try < 50 && (Made = CreateExclusive(MyMark)) == 0; ++Try) {
                ::usleep(2000);  // another reader looking at it this moment
            }
            if (Made != 1) {
                ++Stats.IoErrors;
            }
            std::string Before;
            if (!Io.Read(Counter, Before)) {
                ++Stats.IoErrors;
            }
            ::usleep(static_cast<useconds_t>(Opt.PauseUs));
            bool Shared = false;
            for (const std::string& Peer : Opt.Peers) {
                for (int Proc = 0; Proc < Opt.Procs && Peer != Opt.Host; ++Proc) {
                    Shared |= MarkerThere(ReaderMark(Peer, Proc), Stats);
                }
            }
            Stats.SharedWithOtherHost += Shared ? 1 : 0;
            if (!Io.Read(Counter, Text)) {
                ++Stats.IoErrors;
            } else if (Text != Before) {
                ++Stats.CounterMoved;
            }
            if (Made == 1 && ::unlink(MyMark.c_str()) != 0) {
                ++Stats.IoErrors;
            }
        } else {
            const std::string Mine = Token + ":" + std::to_string(Stats.Holds);
            int Marked = 0;
            if (Opt.Marker) {
                Marked = CreateExclusive(WriterMark);
                if (Marked == 0) {
                    ++Stats.MarkerOverlaps;
                } else if (Marked < 0) {
                    ++Stats.IoErrors;
                }
            }
            if (Opt.Flag) {
                if (!Io.Read(Flag, Text)) {
                    ++Stats.IoErrors;
                } else if (!Text.empty() && Text != "0") {
                    ++Stats.OverlapsOnEntry;
                }
                if (!Io.Write(Flag, Mine)) {
                    ++Stats.IoErrors;
                }
            }
            if (!Io.Read(Counter, Text)) {
                ++Stats.IoErrors;
                Text.clear();
            }
            const long Value = ToLong(Text);
            ::usleep(static_cast<useconds_t>(Opt.PauseUs));
            if (Opt.ReadShare > 0) {
                for (const std::string& Peer : Opt.Peers) {
                    for (int Proc = 0; Proc < Opt.Procs; ++Proc) {
                        Stats.ReaderBesideWriter += MarkerThere(ReaderMark(Peer, Proc), Stats) ? 1 : 0;
                    }
                }
            }
            if (!Io.Write(Counter, std::to_string(Value + 1))) {
                ++Stats.IoErrors;
            }
            if (Opt.Flag) {
                if (!Io.Read(Flag, Text)) {
                    ++Stats.IoErrors;
                } else if (Text != Mine) {
                    ++Stats.OverlapsOnExit;
                }
                if (!Io.Write(Flag, "0")) {
                    ++Stats.IoErrors;
                }
            }
            if (Marked == 1 && ::unlink(WriterMark.c_str()) != 0) {
                // Somebody else took our marker away while we were inside.
                ++(errno == ENOENT ? Stats.MarkerOverlaps : Stats.IoErrors);
            }
            ++Stats.Writes;
        }
        ++Stats.Holds;
        Lock.reset();  // gives the key back (unless never taken)
        Plain.reset();
        Reader = Opt.ReadShare > 0 && Share(Random) < Opt.ReadShare;
    }
}

// What one host publishes when its processes are done, and the sum over hosts.
struct HostCounts {
    long Holds = 0;
    long Writes = 0;
    long Violations = 0;
    long Shared = 0;
};

// Publishes this host's counts and sums every host's once all are in.
// Returns false when the other hosts did not finish in time.
bool GatherCounts(const Options& Opt, const HostCounts& Mine, HostCounts& All, DirectFile& Io) {
    const std::string Temp = Opt.Dir + "/.done." + Opt.Host;
    const std::string Done = Opt.Dir + "/done." + Opt.Host;
    // One word: DirectFile reads up to the first blank.
    const std::string Text = std::to_string(Mine.Holds) + ":" + std::to_string(Mine.Writes) + ":" +
                             std::to_string(Mine.Violations) + ":" + std::to_string(Mine.Shared);
    if (!Io.Write(Temp, Text) || ::rename(Temp.c_str(), Done.c_str()) != 0) {
        std::perror("publish holds");
        return false;
    }
    const auto Deadline = Clock::now() + std::chrono::duration<double>(Opt.Wait);
    for (;;) {
        std::vector<std::string> Hosts;
        if (DIR* Folder = ::opendir(Opt.Dir.c_str())) {
            while (const dirent* Entry = ::readdir(Folder)) {
                const std::string_view Name = Entry->d_name;
                if (Name.starts_with("done.")) {
                    Hosts.emplace_back(Name.substr(5));
                }
            }
            ::closedir(Folder);
        }
        std::sort(Hosts.begin(), Hosts.end());
        if (static_cast<int>(Hosts.size()) >= Opt.Hosts) {
            All = {};
            for (const std::string& Host : Hosts) {
                std::string Counts;
                if (!Io.Read(Opt.Dir + "/done." + Host, Counts)) {
                    return false;
                }
                long Values[4] = {};
                const char* Cursor = Counts.c_str();
                for (long& Value : Values) {
                    char* End = nullptr;
                    Value = std::strtol(Cursor, &End, 10);
                    Cursor = *End == ':' ? End + 1 : End;
                }
                std::printf("HOST %s holds=%ld writes=%ld violations=%ld shared=%ld\n", Host.c_str(),
                            Values[0], Values[1], Values[2], Values[3]);
                All.Holds += Values[0];
                All.Writes += Values[1];
                All.Violations += Values[2];
                All.Shared += Values[3];
            }
            return true;
        }
        if (Clock::now() > Deadline) {
            std::fprintf(stderr, "only %zu of %d hosts finished in time\n", Hosts.size(), Opt.Hosts);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool ParseOptions(int Argc, char** Argv, Options& Opt) {
    if (Argc < 3 || Argv[1][0] == '-' || Argv[2][0] == '-') {
        return false;
    }
    Opt.Dir = Argv[1];
    Opt.Host = Argv[2];
    for (int I = 3; I < Argc; I += 2) {
        const std::string_view Name = Argv[I];
        if (Name == "--unlocked" || Name == "--plain" || Name == "--no-flag" || Name == "--no-marker") {
            Opt.Unlocked |= Name == "--unlocked";
            Opt.Plain |= Name == "--plain";
            Opt.Flag &= Name != "--no-flag";
            Opt.Marker &= Name != "--no-marker";
            --I;
            continue;
        }
        if (I + 1 >= Argc) {
            return false;
        }
        const char* Value = Argv[I + 1];
        if (Name == "--hosts") {
            Opt.Hosts = std::atoi(Value);
        } else if (Name == "--procs") {
            Opt.Procs = std::atoi(Value);
        } else if (Name == "--holds") {
            Opt.Holds = std::atol(Value);
        } else if (Name == "--duration") {
            Opt.Duration = std::atof(Value);
        } else if (Name == "--pause-us") {
            Opt.PauseUs = std::atol(Value);
        } else if (Name == "--backoff-us") {
            Opt.BackoffUs = std::atol(Value);
        } else if (Name == "--key") {
            Opt.Key = Value;
        } else if (Name == "--wait") {
            Opt.Wait = std::atof(Value);
        } else if (Name == "--within-ms") {
            Opt.WithinMs = std::atol(Value);
        } else if (Name == "--read-share") {
            Opt.ReadShare = std::atof(Value);
        } else if (Name == "--store") {
            Opt.Store = Value;
        } else if (Name == "--peers") {
            for (std::string_view Rest = Value; !Rest.empty();) {
                const std::size_t Comma = Rest.find(',');
                Opt.Peers.emplace_back(Rest.substr(0, Comma));
                Rest = Comma == std::string_view::npos ? std::string_view() : Rest.substr(Comma + 1);
            }
        } else {
            return false;
        }
    }
    if (Opt.Peers.empty()) {
        Opt.Peers.push_back(Opt.Host);
    }
    const bool Modes =
        !(Opt.Plain && (Opt.Unlocked || Opt.ReadShare > 0 || !Opt.Store.empty() || Opt.WithinMs > 0));
    return Modes && Opt.Hosts >= 1 && Opt.Procs >= 1 && Opt.Holds >= 1 && Opt.PauseUs >= 0 &&
           Opt.BackoffUs >= 0 && Opt.ReadShare >= 0 && Opt.ReadShare <= 1 && Opt.WithinMs >= 0;
}

}  // namespace

int main(int Argc, char** Argv) {
#ifdef MOXLOCK_HAMMER_ETCD
    MoxLockerEtcd::Register();
#endif
    Options Opt;
    if (!ParseOptions(Argc, Argv, Opt)) {
        std::fprintf(stderr,
                     "usage: %s DIR HOST [--hosts N] [--procs P] [--holds H] [--duration S]\n"
                     "       [--pause-us U] [--backoff-us U] [--key KEY] [--wait S]\n"
                     "       [--no-flag] [--no-marker] [--unlocked] [--plain]\n"
                     "       [--read-share F] [--peers HOST,HOST...] [--store LOCATION]\n"
                     "       [--within-ms MS]\n",
                     Argv[0]);
        return 2;
    }
    if (!moxlocker::DirectoryExists(Opt.Dir)) {
        std::fprintf(stderr, "%s is not a folder\n", Opt.Dir.c_str());
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct stat Info;
    if (::stat((Opt.Dir + "/done." + Opt.Host).c_str(), &Info) == 0) {
        std::fprintf(stderr, "%s was counted in before: use a fresh folder\n", Opt.Dir.c_str());
        return 2;
    }

    void* Shared = ::mmap(nullptr, sizeof(WorkerStats) * static_cast<std::size_t>(Opt.Procs),
                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (Shared == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* Stats = static_cast<WorkerStats*>(Shared);
    for (int P = 0; P < Opt.Procs; ++P) {
        new (&Stats[P]) WorkerStats();
    }
    for (const char* Name : {"/counter", "/inside"}) {
        // Created once and never truncated: another host may already count.
        const int Fd = ::open((Opt.Dir + Name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
    const auto Start = Clock::now();
    std::vector<pid_t> Children;
    for (int P = 0; P < Opt.Procs; ++P) {
        const pid_t Child = ::fork();
        if (Child < 0) {
            std::perror("fork");
            return 1;
        }
        if (Child == 0) {
            int Status = 0;
            try {
                Work(Opt, P, Stats[P], Start);
            } catch (const std::exception& Error) {
                std::snprintf(Stats[P].LastError, sizeof Stats[P].LastError, "%s", Error.what());
                Status = 1;
            }
            std::fflush(nullptr);
            ::_exit(Status);
        }
        Children.push_back(Child);
    }
    bool ChildFailed = false;
    for (const pid_t Child : Children) {
        int Status = 0;
        while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
        }
        ChildFailed |= !WIFEXITED(Status) || WEXITSTATUS(Status) != 0;
    }
    const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();

    WorkerStats Sum;
    std::string LastError;
    for (int P = 0; P < Opt.Procs; ++P) {
        Sum.Holds += Stats[P].Holds;
        Sum.Refusals += Stats[P].Refusals;
        Sum.Errors += Stats[P].Errors;
        Sum.IoErrors += Stats[P].IoErrors;
        Sum.OverlapsOnEntry += Stats[P].OverlapsOnEntry;
        Sum.OverlapsOnExit += Stats[P].OverlapsOnExit;
        Sum.Writes += Stats[P].Writes;
        Sum.MarkerOverlaps += Stats[P].MarkerOverlaps;
        Sum.ReaderBesideWriter += Stats[P].ReaderBesideWriter;
        Sum.CounterMoved += Stats[P].CounterMoved;
        Sum.SharedWithOtherHost += Stats[P].SharedWithOtherHost;
        Sum.TakeMs += Stats[P].TakeMs;
        if (Stats[P].LastError[0] != '\0') {
            LastError = Stats[P].LastError;
        }
    }
    std::printf("HAMMER host=%s fs=%s procs=%d holds=%ld writes=%ld refusals=%ld errors=%ld ioerrors=%ld "
                "marker_overlaps=%ld reader_beside_writer=%ld counter_moved=%ld shared_other_host=%ld "
                "overlap_entry=%ld overlap_exit=%ld elapsed=%.1fs take_ms_mean=%.1f%s%s\n",
                Opt.Host.c_str(), FileSystemName(Opt.Dir).c_str(), Opt.Procs, Sum.Holds, Sum.Writes,
                Sum.Refusals, Sum.Errors, Sum.IoErrors, Sum.MarkerOverlaps, Sum.ReaderBesideWriter,
                Sum.CounterMoved, Sum.SharedWithOtherHost, Sum.OverlapsOnEntry, Sum.OverlapsOnExit, Elapsed,
                Sum.Holds > 0 ? Sum.TakeMs / static_cast<double>(Sum.Holds) : 0.0,
                LastError.empty() ? "" : " last_error=", LastError.c_str());

    DirectFile Io;
    HostCounts Mine;
    Mine.Holds = Sum.Holds;
    Mine.Writes = Sum.Writes;
    Mine.Violations = Sum.MarkerOverlaps + Sum.ReaderBesideWriter + Sum.CounterMoved +
                      Sum.OverlapsOnEntry + Sum.OverlapsOnExit;
    Mine.Shared = Sum.SharedWithOtherHost;
    HostCounts All;
    std::string Text;
    if (!GatherCounts(Opt, Mine, All, Io) || !Io.Read(Opt.Dir + "/counter", Text)) {
        std::printf("TOTAL unknown\n");
        return 1;
    }
    const long Final = ToLong(Text);
    std::printf("TOTAL hosts=%d holds=%ld writes=%ld counter=%ld lost=%ld violations=%ld shared=%ld\n",
                Opt.Hosts, All.Holds, All.Writes, Final, All.Writes - Final, All.Violations, All.Shared);
    return All.Writes == Final && All.Violations == 0 && Sum.IoErrors == 0 && !ChildFailed ? 0 : 1;
}
