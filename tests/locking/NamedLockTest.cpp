// TMoxNamedLock as the standard lock types use it, and the chrono waits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "MoxLocker.h"
#include "TestSupport.h"

// A program's own helpers of the same names as the library's: they must
// neither clash with the library's when compiled nor when linked.
std::string GetTempDirectory() { return "mine"; }
// Answers false for every path, so a call that reached the wrong definition shows at once: the
// library's function says true for "/". It stands outside the unnamed namespace to have external
// linkage, without which a clash at link time could not appear.
bool DirectoryExists(const std::string&) { return false; }

namespace {

using namespace std::chrono_literals;

// Two lockers on one folder exclude each other as two processes do.
struct TwoOnOneFolder {
    // Declared before the lockers so that it is destroyed after them, once they have let go of
    // their files.
    TempFolder Folder;
    TMoxLocker Mine, Other;
    TwoOnOneFolder() {
        Mine.SetSharedDirectory(Folder.Dir());
        Other.SetSharedDirectory(Folder.Dir());
    }
    // The handle is a temporary that dies with the expression, so a successful probe gives the key
    // back before returning and does not disturb the next check.
    bool OtherGets(const char* Key) { return Other.Acquire(Key) != nullptr; }
    bool OtherGetsShared(const char* Key) { return Other.AcquireShared(Key) != nullptr; }
};

TEST(NamedLock, TheStandardLockTypesHoldAndGiveBackTheKey) {
    TwoOnOneFolder Two;
    TMoxNamedLock Db(Two.Mine, "db"), Log(Two.Mine, "log");
    {
        // The guard calls lock() and its destructor unlock(); Hold() gives the handle in between
        // and is null again afterwards.
        std::lock_guard<TMoxNamedLock> Guard(Db);
        ASSERT_NE(Db.Hold(), nullptr);
        EXPECT_TRUE(Db.Hold()->IsHeld());
        EXPECT_EQ(Db.Hold()->Mode(), TMoxLockMode::Exclusive);
        EXPECT_EQ(Db.Hold()->FencingToken(), 0u) << "a local folder keeps no tokens";
        EXPECT_FALSE(Two.OtherGets("db"));
    }
    EXPECT_EQ(Db.Hold(), nullptr);
    EXPECT_TRUE(Two.OtherGets("db"));
    {
        // With two locks, scoped_lock goes through std::lock, which also uses try_lock() and backs
        // off when one is refused, so this exercises more than two plain lock() calls.
        std::scoped_lock Both(Db, Log);
        EXPECT_FALSE(Two.OtherGets("db"));
        EXPECT_FALSE(Two.OtherGets("log"));
    }
    EXPECT_TRUE(Two.OtherGets("db") && Two.OtherGets("log"));
    {
        std::unique_lock<TMoxNamedLock> Guard(Db);
        EXPECT_TRUE(Guard.owns_lock());
        Guard.unlock();
        EXPECT_TRUE(Two.OtherGets("db"));
        Guard.lock();
        EXPECT_FALSE(Two.OtherGets("db"));
        // Unlike Acquire on a locker, which counts retakes, a TMoxNamedLock carries one hold at a
        // time and throws on the second.
        EXPECT_THROW(Db.lock(), std::system_error) << "a second hold through one TMoxNamedLock";
    }
    {
        std::shared_lock<TMoxNamedLock> Reader(Db);
        ASSERT_TRUE(Reader.owns_lock());
        EXPECT_EQ(Db.Hold()->Mode(), TMoxLockMode::Shared);
        // The other reader's probe is over before the next line asks for an exclusive hold, so
        // that refusal is due to Reader alone.
        EXPECT_TRUE(Two.OtherGetsShared("db"));
        EXPECT_FALSE(Two.OtherGets("db"));
    }
    EXPECT_TRUE(Two.OtherGets("db"));
    EXPECT_THROW(Db.unlock(), std::system_error) << "giving back what is not held";
}

TEST(NamedLock, TheTryAndTimedFormsAreRefusedWhileTheKeyIsHeldElsewhere) {
    TwoOnOneFolder Two;
    TMoxNamedLock Db(Two.Mine, "db");
    {
        const std::unique_ptr<TMoxLock> Elsewhere = Two.Other.Acquire("db");
        ASSERT_NE(Elsewhere, nullptr);
        // A key held elsewhere is an ordinary refusal: these forms return false and do not throw.
        // The calls mix both clocks and a floating-point duration because the templates must
        // accept each of them.
        EXPECT_FALSE(Db.try_lock());
        EXPECT_FALSE(Db.try_lock_for(20ms));
        EXPECT_FALSE(Db.try_lock_until(std::chrono::system_clock::now() + 20ms));
        EXPECT_FALSE(Db.try_lock_shared());
        EXPECT_FALSE(Db.try_lock_shared_for(std::chrono::duration<double>(0.02)));
        EXPECT_FALSE(Db.try_lock_shared_until(std::chrono::steady_clock::now() + 20ms));
        // This constructor calls try_lock_for(), and the one with a time point below calls
        // try_lock_shared_until(); a refusal leaves the guard without ownership, so its destructor
        // does not call unlock.
        std::unique_lock<TMoxNamedLock> Timed(Db, 20ms);
        EXPECT_FALSE(Timed.owns_lock());
        std::shared_lock<TMoxNamedLock> TimedReader(Db, std::chrono::steady_clock::now() + 20ms);
        EXPECT_FALSE(TimedReader.owns_lock());
        EXPECT_EQ(Db.Hold(), nullptr);
    }
    std::unique_lock<TMoxNamedLock> Timed(Db, 20ms);
    EXPECT_TRUE(Timed.owns_lock());
    // Frees Db for Reader, which uses the same object; defer_lock then builds Reader without
    // taking anything, leaving the take to the timed call.
    Timed.unlock();
    std::shared_lock<TMoxNamedLock> Reader(Db, std::defer_lock);
    EXPECT_TRUE(Reader.try_lock_until(std::chrono::system_clock::now() + 20ms));
}

// lock() waits for the key to be given back.
TEST(NamedLock, LockWaitsForTheKey) {
    TwoOnOneFolder Two;
    std::unique_ptr<TMoxLock> Elsewhere = Two.Other.Acquire("db");
    ASSERT_NE(Elsewhere, nullptr);
    // The key is already held when this thread starts, and stays so for at least 100 ms, so lock()
    // below normally finds it taken and has to wait.
    std::thread Giver([&] {
        std::this_thread::sleep_for(100ms);
        Elsewhere.reset();
    });
    TMoxNamedLock Db(Two.Mine, "db");
    std::unique_lock<TMoxNamedLock> Guard(Db);
    EXPECT_TRUE(Guard.owns_lock());
    // A std::thread destroyed while still joinable ends the program, so the join must come before
    // the end of the test.
    Giver.join();
}

// A lock file that cannot be had at all is no "busy": every form throws,
// with the reason.
TEST(NamedLock, AKeyThatCannotBeHadThrowsWithTheReason) {
    TempFolder Folder;
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Folder.Dir());
    ASSERT_TRUE(std::filesystem::create_directory(Folder.File("db.lck")));  // a planted object
    // Building the named lock takes nothing yet, so the blocked file shows only when one of the
    // forms below is called.
    TMoxNamedLock Db(Locker, "db");
    const std::string Reason = MoxRefusalText(TMoxRefusalReason::PlantedObject);
    for (const auto& Take : std::initializer_list<std::function<void()>>{
             [&] { Db.lock(); }, [&] { (void)Db.try_lock(); }, [&] { (void)Db.try_lock_for(10ms); },
             [&] { Db.lock_shared(); }, [&] { (void)Db.try_lock_shared_until(std::chrono::system_clock::now()); }}) {
        try {
            Take();
            // Reached only when a form returned normally, be it with false; the failure is not
            // fatal, so the remaining forms are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const EMoxLockerException& Error) {
            // The message has to name the key as well as the reason, so that a caller with several
            // locks can tell which one failed.
            EXPECT_NE(std::string(Error.what()).find("db"), std::string::npos) << Error.what();
            EXPECT_NE(std::string(Error.what()).find(Reason), std::string::npos) << Error.what();
        }
    }
    EXPECT_EQ(Db.Hold(), nullptr);
}

// Any duration waits: one shorter than a millisecond is a wait, not a try.
TEST(NamedLock, AcquireWithinTakesAnyDuration) {
    TwoOnOneFolder Two;
    const std::unique_ptr<TMoxLock> Elsewhere = Two.Other.Acquire("db");
    ASSERT_NE(Elsewhere, nullptr);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Two.Mine.AcquireWithin("db", 500us), nullptr);
    // Cut down to whole milliseconds, 500us would become 0 and the call would return after one
    // try; the elapsed time reveals that.
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 500us) << "a single try";
    EXPECT_EQ(Two.Mine.AcquireWithin("db", std::chrono::duration<double>(0.01)), nullptr);
    EXPECT_EQ(Two.Mine.AcquireSharedWithin("db", 2000us), nullptr);
    // A negative duration is accepted and simply ends in a refusal, as the key is still held.
    EXPECT_EQ(Two.Mine.AcquireWithin("db", -1s), nullptr);
#ifdef MOXLOCKER_HAS_STOP_TOKEN
    std::stop_source Stop;
    // No stop was requested yet, so the wait runs out and the reason is HeldElsewhere; after
    // request_stop() the same refusal must be reported as Cancelled.
    EXPECT_EQ(Two.Mine.AcquireSharedWithin("db", 250us, Stop.get_token()), nullptr);
    EXPECT_EQ(Two.Mine.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    Stop.request_stop();
    EXPECT_EQ(Two.Mine.AcquireWithin("db", 1.5s, Stop.get_token()), nullptr);
    EXPECT_EQ(Two.Mine.LastRefusal().Reason, TMoxRefusalReason::Cancelled);
#endif
    EXPECT_NE(Two.Mine.AcquireWithin("free", 1.5s), nullptr);
    // With a 64-bit count, hours::max() overflows when multiplied by 3,600,000 to get
    // milliseconds. The key is free, so a correct call returns at once, while a wrapped value must
    // not turn it into a failure.
    EXPECT_NE(Two.Mine.AcquireSharedWithin("free2", std::chrono::hours::max()), nullptr);
}

TEST(NamedLock, TheLibrarysHelpersLeaveAProgramsOwnAlone) {
    // Unqualified names find the program's own functions defined above, and only the moxlocker::
    // prefix reaches the library's; both sets are linked into this one program.
    EXPECT_EQ(GetTempDirectory(), "mine");
    EXPECT_FALSE(DirectoryExists("/"));
    EXPECT_TRUE(moxlocker::DirectoryExists("/"));
    EXPECT_NE(moxlocker::GetTempDirectory(), "mine");
}

}  // namespace
