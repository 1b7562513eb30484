// The lock-file mechanism: who is refused, what a leftover or planted file
// does, and what other flock users see.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"

namespace {

class LockFile : public ::testing::Test {
protected:
    void SetUp() override {
        FFirst.SetSharedDirectory(FFolder.Dir());
        FSecond.SetSharedDirectory(FFolder.Dir());
    }
    bool HelperCanTake(const std::string& Key) {
        const int Code = RunProgram({LOCK_HELPER, "try", FFolder.Dir(), Key});
        EXPECT_TRUE(Code == 0 || Code == 1) << "lock_helper exit " << Code;
        return Code == 0;
    }
    TempFolder FFolder;
    TMoxLocker FFirst;
    TMoxLocker FSecond;
};

std::string ContentOf(const std::string& Path) {
    std::ifstream In(Path);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteFile(const std::string& Path, const std::string& Content) {
    std::ofstream(Path) << Content;
}

TEST_F(LockFile, TwoLockersInOneProcessRefuseEachOtherUntilRelease) {
    auto Lock = FFirst.Acquire("Database");
    ASSERT_NE(Lock, nullptr);
    EXPECT_EQ(FSecond.Acquire("Database"), nullptr);
    EXPECT_EQ(FSecond.Acquire("DATABASE"), nullptr);
    EXPECT_TRUE(FSecond.HeldKeys().empty());
    Lock.reset();
    EXPECT_NE(FSecond.Acquire("database"), nullptr);
}

TEST_F(LockFile, AnotherProcessIsRefusedBothWays) {
    {
        auto Lock = FFirst.Acquire("Database");
        EXPECT_FALSE(HelperCanTake("Database"));
    }
    EXPECT_TRUE(HelperCanTake("Database"));

    ChildProcess Holder({LOCK_HELPER, "hold", FFolder.Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    EXPECT_EQ(FFirst.Acquire("Database"), nullptr);
    Holder.CloseInput();
    EXPECT_EQ(Holder.Wait(), 0);
    EXPECT_NE(FFirst.Acquire("Database"), nullptr);
}

TEST_F(LockFile, HolderKilledWithSigkillFreesItsKeyAtOnce) {
    ChildProcess Holder({LOCK_HELPER, "hold", FFolder.Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    ASSERT_EQ(FFirst.Acquire("database"), nullptr);
    ::kill(Holder.Pid(), SIGKILL);
    EXPECT_EQ(Holder.Wait(), 128 + SIGKILL);
    // It died without deleting its file: the leftover blocks nobody.
    EXPECT_TRUE(FileExists(FFolder.File("database.lck")));
    EXPECT_NE(FFirst.Acquire("database"), nullptr);
}

TEST_F(LockFile, ExcludesAndIsExcludedByFlockCommand) {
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

TEST_F(LockFile, LeftoverFilesAreTakenEmptiedAndDeleted) {
    for (const std::string& Content : {std::string(), std::string("stale pid 4711\n")}) {
        const std::string Path = FFolder.File("database.lck");
        WriteFile(Path, Content);
        auto Lock = FFirst.Acquire("Database");
        ASSERT_NE(Lock, nullptr) << "leftover of " << Content.size() << " bytes";
        EXPECT_EQ(std::filesystem::file_size(Path), 0u);
        Lock.reset();
        EXPECT_FALSE(FileExists(Path));
    }
}

TEST_F(LockFile, PlantedObjectsAreRefusedUntouchedAndNeverWaitedOn) {
    const std::string Path = FFolder.File("database.lck");
    const std::string Precious = FFolder.File("precious");
    WriteFile(Precious, "do not truncate");
    struct Plant {
        const char* What;
        std::function<void()> Make;
    };
    const Plant Plants[] = {
        {"symlink to a file", [&] { std::filesystem::create_symlink(Precious, Path); }},
        {"dangling symlink", [&] { std::filesystem::create_symlink(FFolder.File("nowhere"), Path); }},
        {"directory", [&] { std::filesystem::create_directory(Path); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(Path.c_str(), 0666), 0); }},
    };
    for (const Plant& Planted : Plants) {
        Planted.Make();
        EXPECT_EQ(FFirst.Acquire("database"), nullptr) << Planted.What;
        EXPECT_TRUE(FFirst.HeldKeys().empty()) << Planted.What;
        std::filesystem::remove(Path);
    }
    EXPECT_EQ(ContentOf(Precious), "do not truncate");
    EXPECT_FALSE(FileExists(FFolder.File("nowhere")));
}

TEST_F(LockFile, ReadOnlyLeftoverOfAnotherUserStillWorksAsALock) {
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
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    };
    EXPECT_EQ(TakeAsOtherUser(), 1) << "taken while another holds it";
    ::close(Holder);
    EXPECT_EQ(TakeAsOtherUser(), 0) << "locked out by a file it cannot write";
}

TEST_F(LockFile, NoDescriptorIsLeftOpen) {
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

TEST_F(LockFile, DescriptorsAreNotInheritedByChildPrograms) {
    // A child that inherited the descriptor would hold the key after we let go.
    auto Lock = FFirst.Acquire("database");
    ChildProcess Child({"/bin/sh", "-c", "echo started; read line"});
    ASSERT_EQ(Child.ReadLine(), "started");
    const std::string ChildFds = "/proc/" + std::to_string(Child.Pid()) + "/fd";
    for (const auto& Fd : std::filesystem::directory_iterator(ChildFds)) {
        std::error_code Ignored;
        EXPECT_NE(std::filesystem::read_symlink(Fd.path(), Ignored).filename(), "database.lck")
            << "child holds the lock file";
    }
    Child.CloseInput();
    Child.Wait();
}

}  // namespace
