// moxlock_hammer: hammers one key from several processes on several hosts that
// share a folder, and counts the updates that exclusion failed to protect.
//
//   moxlock_hammer DIR HOST [--hosts N] [--procs P] [--holds H] [--duration S]
//                  [--pause-us U] [--backoff-us U] [--key KEY] [--wait S]
//                  [--no-flag] [--unlocked]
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
// does catch lost updates.
// Exit status: 0 when nothing was lost and no I/O failed, 1 otherwise, 2 for
// a usage error.
#include "MoxFileSystems.h"
#include "MoxLocker.h"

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
    bool Flag = true;
};

// Counters of one worker process, in memory shared with the parent.
struct WorkerStats {
    long Holds = 0;
    long Refusals = 0;
    long Errors = 0;  // EMoxLockerException
    long IoErrors = 0;
    long OverlapsOnEntry = 0;
    long OverlapsOnExit = 0;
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

// The file system's name as the library's table knows it.
std::string FileSystemName(const std::string& Dir) {
    struct statfs Fs;
    if (::statfs(Dir.c_str(), &Fs) != 0) {
        return "?";
    }
    const auto Magic = static_cast<std::uint64_t>(Fs.f_type);
    if (const TMoxFileSystem* FileSystem = MoxFileSystemByMagic(Magic)) {
        return std::string(FileSystem->Name);
    }
    char Hex[32];
    std::snprintf(Hex, sizeof Hex, "0x%llx", static_cast<unsigned long long>(Magic & 0xFFFFFFFFu));
    return Hex;
}

void Work(const Options& Opt, WorkerStats& Stats, Clock::time_point Start) {
    const std::string Counter = Opt.Dir + "/counter";
    const std::string Flag = Opt.Dir + "/inside";
    DirectFile Io;
    std::mt19937 Random(static_cast<unsigned>(::getpid()) * 2654435761U);
    std::uniform_int_distribution<long> Backoff(0, Opt.BackoffUs);
    const std::string Token = Opt.Host + ":" + std::to_string(::getpid());

    TMoxLocker Locker;
    Locker.SetSharedDirectory(Opt.Dir + "/");
    while (Stats.Holds < Opt.Holds) {
        if (Opt.Duration > 0 &&
            std::chrono::duration<double>(Clock::now() - Start).count() > Opt.Duration) {
            break;
        }
        const auto TakeStart = Clock::now();
        std::unique_ptr<TMoxLock> Lock;
        try {
            Lock = Locker.Acquire(Opt.Unlocked ? Opt.Key + "_unused" : Opt.Key);
        } catch (const EMoxLockerException& Error) {
            ++Stats.Errors;
            std::snprintf(Stats.LastError, sizeof Stats.LastError, "%s", Error.what());
        }
        if (Opt.Unlocked) {
            Lock.reset();
        } else if (!Lock) {
            ++Stats.Refusals;
            ::usleep(static_cast<useconds_t>(Backoff(Random)));
            continue;
        }
        Stats.TakeMs += std::chrono::duration<double, std::milli>(Clock::now() - TakeStart).count();

        // Under the key.
        std::string Text;
        const std::string Mine = Token + ":" + std::to_string(Stats.Holds);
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
        ++Stats.Holds;
        Lock.reset();  // gives the key back (unless never taken)
    }
}

// Publishes this host's hold count and sums every host's once all are in.
// Returns the sum, or -1 when the other hosts did not finish in time.
long GatherHolds(const Options& Opt, long MyHolds, DirectFile& Io) {
    const std::string Temp = Opt.Dir + "/.done." + Opt.Host;
    const std::string Done = Opt.Dir + "/done." + Opt.Host;
    if (!Io.Write(Temp, std::to_string(MyHolds)) || ::rename(Temp.c_str(), Done.c_str()) != 0) {
        std::perror("publish holds");
        return -1;
    }
    const auto Deadline = Clock::now() + std::chrono::duration<double>(Opt.Wait);
    for (;;) {
        std::map<std::string, long> PerHost;
        if (DIR* Folder = ::opendir(Opt.Dir.c_str())) {
            while (const dirent* Entry = ::readdir(Folder)) {
                const std::string_view Name = Entry->d_name;
                if (Name.starts_with("done.")) {
                    PerHost[std::string(Name.substr(5))] = 0;
                }
            }
            ::closedir(Folder);
        }
        if (static_cast<int>(PerHost.size()) >= Opt.Hosts) {
            long Sum = 0;
            for (auto& [Host, Holds] : PerHost) {
                std::string Text;
                if (!Io.Read(Opt.Dir + "/done." + Host, Text)) {
                    return -1;
                }
                Holds = ToLong(Text);
                std::printf("HOST %s holds=%ld\n", Host.c_str(), Holds);
                Sum += Holds;
            }
            return Sum;
        }
        if (Clock::now() > Deadline) {
            std::fprintf(stderr, "only %zu of %d hosts finished in time\n", PerHost.size(), Opt.Hosts);
            return -1;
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
        if (Name == "--unlocked" || Name == "--no-flag") {
            (Name == "--unlocked" ? Opt.Unlocked : Opt.Flag) = Name == "--unlocked";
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
        } else {
            return false;
        }
    }
    return Opt.Hosts >= 1 && Opt.Procs >= 1 && Opt.Holds >= 1 && Opt.PauseUs >= 0 && Opt.BackoffUs >= 0;
}

}  // namespace

int main(int Argc, char** Argv) {
    Options Opt;
    if (!ParseOptions(Argc, Argv, Opt)) {
        std::fprintf(stderr,
                     "usage: %s DIR HOST [--hosts N] [--procs P] [--holds H] [--duration S]\n"
                     "       [--pause-us U] [--backoff-us U] [--key KEY] [--wait S]\n"
                     "       [--no-flag] [--unlocked]\n",
                     Argv[0]);
        return 2;
    }
    if (!DirectoryExists(Opt.Dir)) {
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
                Work(Opt, Stats[P], Start);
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
        Sum.TakeMs += Stats[P].TakeMs;
        if (Stats[P].LastError[0] != '\0') {
            LastError = Stats[P].LastError;
        }
    }
    std::printf("HAMMER host=%s fs=%s procs=%d holds=%ld refusals=%ld errors=%ld ioerrors=%ld "
                "overlap_entry=%ld overlap_exit=%ld elapsed=%.1fs take_ms_mean=%.1f%s%s\n",
                Opt.Host.c_str(), FileSystemName(Opt.Dir).c_str(), Opt.Procs, Sum.Holds, Sum.Refusals,
                Sum.Errors, Sum.IoErrors, Sum.OverlapsOnEntry, Sum.OverlapsOnExit, Elapsed,
                Sum.Holds > 0 ? Sum.TakeMs / static_cast<double>(Sum.Holds) : 0.0,
                LastError.empty() ? "" : " last_error=", LastError.c_str());

    DirectFile Io;
    const long AllHolds = GatherHolds(Opt, Sum.Holds, Io);
    std::string Text;
    if (AllHolds < 0 || !Io.Read(Opt.Dir + "/counter", Text)) {
        std::printf("TOTAL unknown\n");
        return 1;
    }
    const long Final = ToLong(Text);
    std::printf("TOTAL hosts=%d holds=%ld counter=%ld lost=%ld\n", Opt.Hosts, AllHolds, Final,
                AllHolds - Final);
    return AllHolds == Final && Sum.IoErrors == 0 && !ChildFailed ? 0 : 1;
}
