// POSIX only: how flock(2) lock files meet flock(1), planted links and FIFOs,
// files of another user, the process's descriptor table, and what a writer's
// turn among readers leaves behind.
#include <atomic>
#include <filesystem>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"

namespace {

class LockFilePosix : public TwoLockers {};

TEST_F(LockFilePosix, ExcludesAndIsExcludedByFlockCommand) {
    const std::string Path = FFolder.File("database.lck");
    {
        auto Lock = FFirst.Acquire("Database");
        EXPECT_EQ(RunProgram({"flock", "-n", Path, "true"}), 1);
    }
    ChildProcess Flock({"/usr/bin/flock", Path, "-c", "echo held; read line; exit 0"});
    ASSERT_EQ(Flock.ReadLine(), "held");
    EXPECT_EQ(FFirst.Acquire("Database"), nullptr);
    Flock.CloseInput();
    EXPECT_EQ(Flock.Wait(), 0);
    EXPECT_NE(FFirst.Acquire("Database"), nullptr);
}

TEST_F(LockFilePosix, SharedHoldsMeetFlockCommandsBothWays) {
    const std::string Path = FFolder.File("database.lck");
    {
        auto Reader = FFirst.AcquireShared("Database");
        EXPECT_EQ(RunProgram({"flock", "-n", "-s", Path, "true"}), 0) << "flock -s shares with our reader";
        EXPECT_EQ(RunProgram({"flock", "-n", Path, "true"}), 1) << "flock -x is refused by our reader";
    }
    ChildProcess Shared({"/usr/bin/flock", "-s", Path, "-c", "echo held; read line; exit 0"});
    ASSERT_EQ(Shared.ReadLine(), "held");
    EXPECT_NE(FFirst.AcquireShared("Database"), nullptr) << "our reader shares with flock -s";
    EXPECT_EQ(FFirst.Acquire("Database"), nullptr) << "our writer is refused by flock -s";
    Shared.CloseInput();
    EXPECT_EQ(Shared.Wait(), 0);
    ChildProcess Exclusive({"/usr/bin/flock", Path, "-c", "echo held; read line; exit 0"});
    ASSERT_EQ(Exclusive.ReadLine(), "held");
    EXPECT_EQ(FFirst.AcquireShared("Database"), nullptr) << "our reader is refused by flock -x";
    Exclusive.CloseInput();
    EXPECT_EQ(Exclusive.Wait(), 0);
    EXPECT_NE(FFirst.AcquireShared("Database"), nullptr);
}

// lockf, Boost.Interprocess's file_lock, Java's FileLock and Python's
// fcntl.lockf lock with fcntl, which flock does not see: a lock file that
// such a user holds a lock on is left where it is when the key is given
// back, so that its lock keeps meaning something.
TEST_F(LockFilePosix, ALockFileThatAnFcntlUserLocksIsNeverDeleted) {
    const std::string File = FFolder.File("k.lck");
    for (const bool Shared : {false, true}) {
        int Ready[2], Done[2];
        ASSERT_EQ(::pipe(Ready), 0);
        ASSERT_EQ(::pipe(Done), 0);
        const pid_t Child = ::fork();
        if (Child == 0) {
            const int Fd = ::open(File.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock Range {};
            Range.l_type = Shared ? F_RDLCK : F_WRLCK;
            Range.l_whence = SEEK_SET;
            char Byte = Fd >= 0 && ::fcntl(Fd, F_SETLK, &Range) == 0 ? 'y' : 'n';
            (void)!::write(Ready[1], &Byte, 1);
            (void)!::read(Done[0], &Byte, 1);
            _exit(0);
        }
        char Byte = 0;
        ASSERT_EQ(::read(Ready[0], &Byte, 1), 1);
        ASSERT_EQ(Byte, 'y');
        {
            const std::unique_ptr<TMoxLock> Lock = Shared ? FFirst.AcquireShared("k") : FFirst.Acquire("k");
            ASSERT_NE(Lock, nullptr);
        }
        EXPECT_TRUE(FileExists(File)) << (Shared ? "a read lock" : "a write lock") << ": its file was deleted";
        (void)!::write(Done[1], "x", 1);
        int Status = 0;
        ::waitpid(Child, &Status, 0);
        for (const int Fd : {Ready[0], Ready[1], Done[0], Done[1]}) ::close(Fd);
        // Without the fcntl user the key's file goes with its last hold again.
        { const std::unique_ptr<TMoxLock> Lock = FFirst.Acquire("k"); }
        EXPECT_FALSE(FileExists(File));
    }
}

TEST_F(LockFilePosix, PlantedObjectsAreRefusedUntouchedAndNeverWaitedOn) {
    const std::string Path = FFolder.File("database.lck");
    const std::string Precious = FFolder.File("precious");
    for (const Plant& Planted : PlantsAt(Path, Precious, FFolder.File("nowhere"))) {
        WriteFile(Precious, "do not truncate");
        Planted.Make();
        EXPECT_EQ(FFirst.AcquireWithin("database", std::chrono::hours(1)), nullptr) << Planted.What;
        EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::PlantedObject) << Planted.What;
        EXPECT_TRUE(HeldCounts(FFirst).empty()) << Planted.What;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(Path))) << Planted.What;
        EXPECT_EQ(ContentOf(Precious), "do not truncate") << Planted.What;
        std::filesystem::remove(Path);
    }
    EXPECT_FALSE(FileExists(FFolder.File("nowhere")));
}

TEST_F(LockFilePosix, ReadOnlyLeftoverOfAnotherUserStillWorksAsALock) {
    // A file this user may read but not write. As root, the check runs in a
    // child that has become "nobody", since root may write anything.
    const std::string Path = FFolder.File("shared.lck");
    WriteFile(Path, "");
    ASSERT_EQ(::chmod(Path.c_str(), 0444), 0);
    const int Holder = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Holder, 0);
    ASSERT_EQ(::flock(Holder, LOCK_EX | LOCK_NB), 0);

    auto TakeAsOtherUser = [&]() -> int {
        const pid_t Pid = ::fork();
        if (Pid == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
            if (::access(Path.c_str(), W_OK) == 0) _exit(4);  // the case under test is not set up
            TMoxLocker Locker;
            Locker.SetSharedDirectory(FFolder.Dir());
            _exit(Locker.Acquire("shared") ? 0 : 1);
        }
        int Status = 0;
        ::waitpid(Pid, &Status, 0);
        return DecodeStatus(Status);
    };
    EXPECT_EQ(TakeAsOtherUser(), 1) << "taken while another holds it";
    ::close(Holder);
    EXPECT_EQ(TakeAsOtherUser(), 0) << "locked out by a file it cannot write";
}

// Writers take turns among overlapping readers again and again - turnstiles
// made and left, lock files marked, left to a writer by the last reader and
// deleted by it: once everybody is gone, nothing of it may stay in the folder.
TEST_F(LockFilePosix, WritersTurnsAmongReadersLeaveNoFileBehind) {
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Readers;
    for (int Reader = 0; Reader < 4; ++Reader) {
        Readers.emplace_back([&, Reader] {
            TMoxLocker Mine;
            Mine.SetSharedDirectory(FFolder.Dir());
            std::this_thread::sleep_for(std::chrono::microseconds(500 * Reader));
            while (!Stop) {
                auto Read = Mine.AcquireSharedWithin("database", std::chrono::seconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    int Turns = 0;
    for (int Round = 0; Round < 10; ++Round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Turns += FFirst.AcquireWithin("database", std::chrono::seconds(10)) != nullptr;
    }
    Stop = true;
    for (std::thread& Reader : Readers) {
        Reader.join();
    }
    EXPECT_EQ(Turns, 10);
    EXPECT_EQ(FilesIn(FFolder.Dir()), std::vector<std::string>{});
}

// A writer that waits marks the holder's file; the holder's give-up then
// leaves that very file to it instead of deleting it (a writer woken on a
// deleted file must make the next one itself, which doubled its wake-up).
// While the writer holds the key a reader is refused, and once it gives the
// key up nothing stays in the folder - nor when it stopped waiting first.
TEST_F(LockFilePosix, AWaitingWriterIsHandedTheHoldersFileAndLeavesNothingBehind) {
    using namespace std::chrono_literals;
    const std::string Path = FFolder.File("database.lck");
    enum class TWait { Forever, Within, GivesUp };
    for (const TWait Wait : {TWait::Forever, TWait::Within, TWait::GivesUp}) {
        SCOPED_TRACE(static_cast<int>(Wait));
        auto Held = FFirst.Acquire("database");
        ASSERT_TRUE(Held);
        struct stat Before {}, After {};
        ASSERT_EQ(::stat(Path.c_str(), &Before), 0);
        std::unique_ptr<TMoxLock> Got;
        std::thread Writer([&] {
            Got = Wait == TWait::Forever  ? FSecond.AcquireWaiting("database")
                  : Wait == TWait::Within ? FSecond.AcquireWithin("database", 10s)
                                          : FSecond.AcquireWithin("database", 300ms);
        });
        const auto GiveUpAt = std::chrono::steady_clock::now() + 5s;
        while ((::stat(Path.c_str(), &After) != 0 || After.st_size != 1) && std::chrono::steady_clock::now() < GiveUpAt) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(After.st_size, 1) << "the waiting writer did not mark the file";
        if (Wait == TWait::GivesUp) {
            Writer.join();
            EXPECT_FALSE(Got);
        }
        Held.reset();
        if (Wait != TWait::GivesUp) {
            Writer.join();
            ASSERT_TRUE(Got);
            ASSERT_EQ(::stat(Path.c_str(), &After), 0);
            EXPECT_EQ(After.st_ino, Before.st_ino) << "the holder's file was made anew for the writer";
            TMoxLocker Reader;
            Reader.SetSharedDirectory(FFolder.Dir());
            EXPECT_FALSE(Reader.AcquireShared("database"));
            Got.reset();
        }
        EXPECT_EQ(FilesIn(FFolder.Dir()), std::vector<std::string>{});
    }
}

// A writer killed while it holds a key it waited for leaves its marked file
// and its turnstile behind; the next writer that takes the key clears the
// turnstile nobody holds, and its give-up then deletes the file.
TEST_F(LockFilePosix, AWriterKilledHoldingAKeyItWaitedForLeavesNothingAfterTheNextWriter) {
    const std::string Path = FFolder.File("database.lck");
    auto Held = FFirst.Acquire("database");
    ASSERT_TRUE(Held);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        TMoxLocker Writer;
        Writer.SetSharedDirectory(FFolder.Dir());
        auto Lock = Writer.AcquireWaiting("database");
        (void)!::write(Pipe[1], Lock ? "y" : "n", 1);
        ::_exit(0);  // dies holding it: no give-up
    }
    struct stat File {};
    const auto GiveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((::stat(Path.c_str(), &File) != 0 || File.st_size != 1) && std::chrono::steady_clock::now() < GiveUpAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Held.reset();
    char Got = 0;
    EXPECT_EQ(::read(Pipe[0], &Got, 1), 1);
    EXPECT_EQ(Got, 'y');
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    auto Again = FSecond.Acquire("database");
    EXPECT_TRUE(Again);
    Again.reset();
    EXPECT_EQ(FilesIn(FFolder.Dir()), std::vector<std::string>{});
}

// A take that does not wait is only a look: refused again and again, in
// either mode of the holder, it neither marks the holder's file nor makes a
// writer's turnstile, which would hold arriving readers back for a writer
// that is not waiting.
TEST_F(LockFilePosix, RefusedTakesThatDoNotWaitChangeNothing) {
    const std::string Path = FFolder.File("database.lck");
    for (const bool HeldShared : {false, true}) {
        auto Held = HeldShared ? FFirst.AcquireShared("database") : FFirst.Acquire("database");
        ASSERT_TRUE(Held);
        struct stat File {}, Folder {}, FileAfter {}, FolderAfter {};
        ASSERT_EQ(::stat(Path.c_str(), &File), 0);
        ASSERT_EQ(::stat(FFolder.Dir().c_str(), &Folder), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a change would show in the times
        for (int Try = 0; Try < 3; ++Try) {
            EXPECT_FALSE(FSecond.Acquire("database")) << "held shared: " << HeldShared;
        }
        ASSERT_EQ(::stat(Path.c_str(), &FileAfter), 0);
        ASSERT_EQ(::stat(FFolder.Dir().c_str(), &FolderAfter), 0);
        EXPECT_EQ(FileAfter.st_size, File.st_size) << "held shared: " << HeldShared;
        EXPECT_EQ(FileAfter.st_ctim.tv_nsec, File.st_ctim.tv_nsec) << "the holder's file changed, held shared: "
                                                                   << HeldShared;
        EXPECT_EQ(FolderAfter.st_mtim.tv_nsec, Folder.st_mtim.tv_nsec) << "a file was made or deleted, held shared: "
                                                                       << HeldShared;
    }
}

TEST_F(LockFilePosix, NoDescriptorIsLeftOpen) {
    // Each locker keeps its folder open once it has taken a key there.
    (void)FFirst.Acquire("warm");
    (void)FSecond.Acquire("warm");
    const int Before = OpenDescriptorCount();
    {
        auto A = FFirst.Acquire("a");
        auto A2 = FFirst.Acquire("a");
        auto B = FFirst.Acquire("b");
        EXPECT_EQ(OpenDescriptorCount(), Before + 2);
        EXPECT_EQ(FSecond.Acquire("a"), nullptr);
        std::filesystem::create_directory(FFolder.File("dir.lck"));
        EXPECT_EQ(FSecond.Acquire("dir"), nullptr);
        EXPECT_EQ(OpenDescriptorCount(), Before + 2);
    }
    auto C = FFirst.Acquire("c");
    FFirst.ReleaseAll();
    EXPECT_EQ(OpenDescriptorCount(), Before);
}

}  // namespace
