// The store contract (MoxLockStore.h), checked the same way on every store
// and location: whatever the store, two lockers of one process exclude each
// other as two processes do, counts and modes behave alike, refusals say
// why, waits end with the key, at their deadline or on request, tokens only
// grow, readers are refused by writers alone - holding or waiting - and a
// waiting writer gets its turn among readers that overlap, and a hold
// survives an idle lease.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>

#include <pthread.h>
#endif

#include "MoxLocker.h"
#include "StoreCase.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class StoreContract : public TStoreCase {};

TEST_P(StoreContract, AnExclusiveHolderRefusesEveryOtherLockerInTheProcess) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("Database");
    ASSERT_TRUE(Held);
    EXPECT_EQ(A->LastRefusal().Reason, TMoxRefusalReason::None);
    for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
        auto Other = Mode == TMoxLockMode::Exclusive ? B->Acquire("database") : B->AcquireShared("database");
        EXPECT_FALSE(Other);
        EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    }
    Held.reset();
    EXPECT_TRUE(B->Acquire("database"));
}

TEST_P(StoreContract, ReadersShareAndRefuseAWriterUntilTheLastLeaves) {
    auto A = Locker();
    auto B = Locker();
    auto W = Locker();
    auto ReadA = A->AcquireShared("k");
    auto ReadB = B->AcquireShared("k");
    ASSERT_TRUE(ReadA);
    ASSERT_TRUE(ReadB);
    EXPECT_FALSE(W->Acquire("k"));
    EXPECT_EQ(W->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    ReadA.reset();
    EXPECT_FALSE(W->Acquire("k"));
    ReadB.reset();
    EXPECT_TRUE(W->Acquire("k"));
}

TEST_P(StoreContract, HoldsAreCountedAndTheLastOneGivesTheKeyBack) {
    auto A = Locker();
    auto B = Locker();
    auto First = A->Acquire("k");
    auto Second = A->Acquire("K");
    ASSERT_TRUE(First);
    ASSERT_TRUE(Second);
    EXPECT_THROW((void)A->AcquireShared("k"), EMoxLockerException);
    First.reset();
    EXPECT_TRUE(Second->IsHeld());
    EXPECT_FALSE(B->Acquire("k"));
    Second.reset();
    EXPECT_TRUE(A->HeldLocks().empty());
    EXPECT_TRUE(B->Acquire("k"));
}

TEST_P(StoreContract, HandlesThatOutliveTheirLockerAreInertAndTheKeyIsFree) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    A.reset();
    EXPECT_FALSE(Held->IsHeld());
    EXPECT_TRUE(B->Acquire("k"));
    Held.reset();  // harmless
}

TEST_P(StoreContract, AWaitEndsWithTheKeyOnceItIsGivenBackOrRefusesAtTheDeadline) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);

    const auto Start = Clock::now();
    EXPECT_FALSE(B->AcquireWithin("k", 300ms));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_GE(Clock::now() - Start, 300ms);

    for (const bool Forever : {false, true}) {
        std::thread Releaser([&] {
            std::this_thread::sleep_for(200ms);
            Held.reset();
        });
        auto Got = Forever ? B->AcquireWaiting("k") : B->AcquireWithin("k", 20s);
        Releaser.join();
        ASSERT_TRUE(Got) << (Forever ? "AcquireWaiting" : "AcquireWithin");
        Got.reset();
        Held = A->Acquire("k");
        ASSERT_TRUE(Held);
    }
}

// The four waiting calls, each with a stop token.
struct TStoppableWait {
    const char* Name;
    std::unique_ptr<TMoxLock> (*Wait)(TMoxLocker&, std::stop_token);
};
const TStoppableWait kStoppableWaits[] = {
    {"AcquireWithin", [](TMoxLocker& L, std::stop_token S) { return L.AcquireWithin("k", 60s, S); }},
    {"AcquireWaiting", [](TMoxLocker& L, std::stop_token S) { return L.AcquireWaiting("k", S); }},
    {"AcquireSharedWithin", [](TMoxLocker& L, std::stop_token S) { return L.AcquireSharedWithin("k", 60s, S); }},
    {"AcquireSharedWaiting", [](TMoxLocker& L, std::stop_token S) { return L.AcquireSharedWaiting("k", S); }},
};

TEST_P(StoreContract, AStopRequestEndsAWaitWithCancelled) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    for (const TStoppableWait& Case : kStoppableWaits) {
        std::stop_source Source;
        auto Waiting = std::async(std::launch::async, [&] { return Case.Wait(*B, Source.get_token()); });
        // Well into the wait: sleeping in the store, not trying.
        EXPECT_EQ(Waiting.wait_for(300ms), std::future_status::timeout) << Case.Name;
        Source.request_stop();
        // A wait of a minute (or for ever) that is still running here was
        // not ended by the stop.
        ASSERT_EQ(Waiting.wait_for(10s), std::future_status::ready) << Case.Name;
        EXPECT_FALSE(Waiting.get()) << Case.Name;
        EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::Cancelled) << Case.Name;
        EXPECT_TRUE(Held->IsHeld());
    }
}

// A wait that ends without the key - at its deadline, or by a stop - leaves
// no trace: no place in a queue, nothing that would hold the key once its
// holder lets go. Writers and readers, behind a writer and behind readers.
TEST_P(StoreContract, AWaitEndedByDeadlineOrStopLeavesNothingBehind) {
    auto A = Locker();
    auto B = Locker();
    auto C = Locker();
    for (const TMoxLockMode Held : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
        const char* With = Held == TMoxLockMode::Exclusive ? "behind a writer" : "behind a reader";
        auto Hold = Held == TMoxLockMode::Exclusive ? A->Acquire("k") : A->AcquireShared("k");
        ASSERT_TRUE(Hold) << With;
        for (const TStoppableWait& Case : kStoppableWaits) {
            const bool Shared = std::string(Case.Name).find("Shared") != std::string::npos;
            if (Shared && Held == TMoxLockMode::Shared) continue;  // it would get in
            std::stop_source Source;
            auto Waiting = std::async(std::launch::async, [&] { return Case.Wait(*B, Source.get_token()); });
            EXPECT_EQ(Waiting.wait_for(300ms), std::future_status::timeout) << With << ", " << Case.Name;
            Source.request_stop();
            ASSERT_EQ(Waiting.wait_for(10s), std::future_status::ready) << With << ", " << Case.Name;
            EXPECT_FALSE(Waiting.get()) << With << ", " << Case.Name;
        }
        EXPECT_FALSE(B->AcquireWithin("k", 300ms)) << With;
        if (Held == TMoxLockMode::Exclusive) {
            EXPECT_FALSE(B->AcquireSharedWithin("k", 300ms)) << With;
        }
        if (const auto State = MoxMakeLockStore(FLocation)->KeyState("k")) {
            EXPECT_TRUE(State->Waiters.empty()) << With << ": " << State->Waiters.size() << " waiter(s) listed";
        }
        Hold.reset();
        // At once, without waiting: nothing of B's stands before C.
        auto Taken = C->Acquire("k");
        EXPECT_TRUE(Taken) << With << ": " << MoxRefusalText(C->LastRefusal().Reason) << " "
                           << C->LastRefusal().Detail;
        Taken.reset();
        EXPECT_TRUE(C->AcquireShared("k")) << With << ": " << C->LastRefusal().Detail;
    }
}

// A waiter is woken by the give-up itself - the kernel's or the server's lock
// queue, an inotify event, an etcd watch - not by its next look: after a
// second of waiting a poller naps a quarter second between looks. The four
// give-ups come 60 ms further into the wait each, so that whatever the
// poller's rhythm, one of them finds it more than 180 ms from its next look.
TEST_P(StoreContract, AWaiterIsWokenByTheGiveUpNotByItsNextLook) {
    REQUIRE_OFFER(Offers().WakesOnRelease, "a wake-up on release (its waiters look again after naps)");
    auto A = Locker();
    auto B = Locker();
    auto GiveUpAfter = 1100ms;
    for (const TStoppableWait& Case : kStoppableWaits) {
        GiveUpAfter += 60ms;
        auto Held = A->Acquire("k");
        ASSERT_TRUE(Held) << Case.Name;
        std::stop_source Source;  // never stopped: a wait that only may be
        std::atomic<Clock::rep> WokeAt{0};
        auto Waiting = std::async(std::launch::async, [&] {
            auto Got = Case.Wait(*B, Source.get_token());
            WokeAt = Clock::now().time_since_epoch().count();
            return Got;
        });
        std::this_thread::sleep_for(GiveUpAfter);
        const auto GaveUpAt = Clock::now();
        Held.reset();
        ASSERT_EQ(Waiting.wait_for(10s), std::future_status::ready) << Case.Name;
        EXPECT_TRUE(Waiting.get()) << Case.Name;
        const auto Woke = Clock::time_point(Clock::duration(WokeAt.load())) - GaveUpAt;
        EXPECT_LT(Woke, 150ms) << Case.Name << ": woken "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(Woke).count()
                               << " ms after the give-up";
    }
}

#ifndef _WIN32
// A deadline and a stop end a wait whatever the waiting thread's signal mask
// (a server's threads often block every signal), leave that mask as it was
// with no signal left pending in it, and never reach a signal handler of the
// program: a store that ends a blocked wait with a signal of its own must
// find another way once the program handles that signal itself.
TEST_P(StoreContract, WaitsEndOnTimeWhateverTheSignalMaskAndReachNoHandlerOfTheProgram) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    // Both waits end on their own (the stop comes from a thread of its own).
    const auto Waits = [&](const char* Situation) {
        const auto Start = Clock::now();
        EXPECT_FALSE(B->AcquireWithin("k", 300ms)) << Situation;
        EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere) << Situation;
        const auto Took = Clock::now() - Start;
        EXPECT_GE(Took, 300ms) << Situation;
        EXPECT_LT(Took, 2300ms) << Situation;
        std::stop_source Source;
        std::thread Stopper([&] {
            std::this_thread::sleep_for(200ms);
            Source.request_stop();
        });
        const auto Stopped = Clock::now();
        EXPECT_FALSE(B->AcquireWaiting("k", Source.get_token())) << Situation;
        EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::Cancelled) << Situation;
        EXPECT_LT(Clock::now() - Stopped, 2200ms) << Situation;
        Stopper.join();
    };

    // A store whose waits a blocked signal cannot end would hold the test
    // here for ever: the holder gives the key back after 10 s, and the wait
    // that then ends fails the checks of its time.
    std::promise<void> Done;
    std::thread Rescuer([&, Over = Done.get_future()] {
        if (Over.wait_for(10s) == std::future_status::timeout) {
            Held.reset();
        }
    });
    std::thread Blocking([&] {
        sigset_t All;
        sigset_t Set;
        sigset_t After;
        sigset_t Pending;
        ::sigfillset(&All);
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &All, nullptr), 0);
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &Set), 0);  // as the C library left it
        Waits("every signal blocked");
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &After), 0);
        ASSERT_EQ(::sigpending(&Pending), 0);
        for (int Signal = 1; Signal <= SIGRTMAX; ++Signal) {
            EXPECT_EQ(::sigismember(&After, Signal), ::sigismember(&Set, Signal)) << "signal " << Signal;
            EXPECT_EQ(::sigismember(&Pending, Signal), 0) << "signal " << Signal << " left pending";
        }
    });
    Blocking.join();
    Done.set_value();
    Rescuer.join();
    ASSERT_TRUE(Held) << "the waits of a thread that blocks every signal never ended";

    const TProgramHandlesRealTimeSignals Program;
    Waits("the program handles every real-time signal");
    std::thread Releaser([&] {
        std::this_thread::sleep_for(200ms);
        Held.reset();
    });
    EXPECT_TRUE(B->AcquireWithin("k", 20s));
    Releaser.join();
    EXPECT_EQ(Program.Calls(), 0);
    EXPECT_TRUE(Program.Replaced().empty()) << "a handler of the program was replaced";
}
#endif  // Windows has no signal masks

TEST_P(StoreContract, AStopRequestedBeforehandStillTakesAFreeKeyAndRefusesAHeldOne) {
    auto A = Locker();
    auto B = Locker();
    std::stop_source Source;
    Source.request_stop();
    auto Free = B->AcquireWaiting("free", Source.get_token());
    EXPECT_TRUE(Free);
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    EXPECT_FALSE(B->AcquireWaiting("k", Source.get_token()));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::Cancelled);
}

TEST_P(StoreContract, FencingTokensGrowWithEveryExclusiveGrantOfAKey) {
    REQUIRE_OFFER(Offers().FencingTokens, "fencing tokens");
    auto A = Locker();
    auto B = Locker();
    std::uint64_t Last = 0;
    for (int Round = 0; Round < 6; ++Round) {
        TMoxLocker& Taker = Round % 2 == 0 ? *A : *B;
        if (Round % 3 == 2) {
            ASSERT_TRUE(Taker.AcquireShared("k")) << "round " << Round;  // a reader in between
        }
        auto Held = Taker.Acquire("k");
        ASSERT_TRUE(Held) << "round " << Round;
        EXPECT_GT(Held->FencingToken(), Last) << "round " << Round;
        Last = Held->FencingToken();
    }
}

// Readers come and go on several lockers at once, no writer anywhere: not
// one of their takes may be refused.
TEST_P(StoreContract, ReadersAloneAreNeverRefused) {
    constexpr int kReaders = 4;
    // Up to 300 rounds each, or as many as a store whose takes are round
    // trips to a server makes in two seconds.
    const auto Until = Clock::now() + 2s;
    std::atomic<int> Refused{0};
    std::vector<std::thread> Readers;
    for (int Reader = 0; Reader < kReaders; ++Reader) {
        Readers.emplace_back([&] {
            auto Mine = Locker();
            for (int Round = 0; Round < 300 && (Round < 10 || Clock::now() < Until); ++Round) {
                if (!Mine->AcquireShared("k")) {
                    ++Refused;
                }
            }
        });
    }
    for (std::thread& Reader : Readers) {
        Reader.join();
    }
    EXPECT_EQ(Refused, 0);
}

// However many readers of one machine hold a key at once, none is refused on
// the others' account; a writer still is, until the last of them is gone.
// Count readers of "k", each on a locker of its own, that all hold it; the
// case fails where one is refused.
struct TReaders {
    std::vector<std::unique_ptr<TMoxLocker>> Lockers;
    std::vector<std::unique_ptr<TMoxLock>> Held;
};

template <class TMakeLocker>
TReaders HoldAsReaders(int Count, TMakeLocker&& MakeLocker) {
    TReaders Readers;
    for (int Reader = 0; Reader < Count; ++Reader) {
        Readers.Lockers.push_back(MakeLocker());
        Readers.Held.push_back(Readers.Lockers.back()->AcquireShared("k"));
        if (!Readers.Held.back()) {
            ADD_FAILURE() << "reader " << Reader << " refused: "
                          << MoxRefusalText(Readers.Lockers.back()->LastRefusal().Reason) << " "
                          << Readers.Lockers.back()->LastRefusal().Detail;
            break;
        }
    }
    return Readers;
}

TEST_P(StoreContract, AnyNumberOfReadersHoldAKeyAtOnce) {
    TReaders Readers = HoldAsReaders(16, [this] { return Locker(); });
    ASSERT_FALSE(HasFailure());
    std::vector<std::unique_ptr<TMoxLock>>& Held = Readers.Held;
    auto Writer = Locker();
    EXPECT_FALSE(Writer->Acquire("k"));
    EXPECT_EQ(Writer->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    Held.resize(1);
    EXPECT_FALSE(Writer->Acquire("k")) << "the last reader's hold went with the others'";
    Held.clear();
    EXPECT_TRUE(Writer->Acquire("k"));
}

// Readers that may not write the key's file - another user's leftover, a
// read-only share - are readers like any other: many hold the key at once
// (on SMB, one per place of the host gate: 23 on one machine), none is
// refused on the others' account, and they may leave in any order; a writer
// is refused until the last of them is gone.
TEST_P(StoreContract, ReadersThatMayNotWriteTheFileHoldAKeyTogether) {
    std::string Why;
    if (!FRig->RefuseWrites(FLocation, "k", Why)) {
        GTEST_SKIP() << GetParam() << ": " << Why;
    }
    struct TAllow {
        TStoreRig* Rig;
        ~TAllow() { Rig->AllowWrites(); }
    } Allow{FRig};
    constexpr int kReaders = 20;
    TReaders Readers = HoldAsReaders(kReaders, [this] { return Locker(); });
    ASSERT_FALSE(HasFailure());
    std::vector<std::unique_ptr<TMoxLock>>& Held = Readers.Held;
    auto Writer = Locker();
    EXPECT_FALSE(Writer->Acquire("k"));
    EXPECT_EQ(Writer->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    // The first ones go first, then every other one: whoever came in beside
    // whom, the key stays held by those left.
    Held.erase(Held.begin(), Held.begin() + kReaders / 2);
    for (std::size_t At = 0; At < Held.size(); At += 2) {
        Held[At].reset();
    }
    EXPECT_FALSE(Writer->Acquire("k")) << "the readers left lost the key with the others'";
    EXPECT_EQ(Writer->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    auto OneMore = Locker();
    EXPECT_TRUE(OneMore->AcquireShared("k")) << MoxRefusalText(OneMore->LastRefusal().Reason) << " "
                                             << OneMore->LastRefusal().Detail;
    Held.clear();
    OneMore.reset();
    FRig->AllowWrites();
    EXPECT_TRUE(Writer->Acquire("k")) << MoxRefusalText(Writer->LastRefusal().Reason) << " "
                                      << Writer->LastRefusal().Detail;
}

// Four readers on lockers of their own take the key, hold it 30 ms and take
// it again, staggered so that one of them is always inside: without a turn
// for writers a writer would never see the key free. Each counts itself in
// while it holds, and tells whether it ever held beside the writer.
class TReaderStream {
public:
    template <class TMakeLocker>
    explicit TReaderStream(TMakeLocker&& MakeLocker) {
        for (int Reader = 0; Reader < kReaders; ++Reader) {
            FThreads.emplace_back([this, Reader, Mine = MakeLocker()] {
                std::this_thread::sleep_for(Reader * kHold / kReaders);
                while (!FStop) {
                    auto Read = Mine->AcquireSharedWithin("k", 20s);
                    if (!Read) {
                        continue;
                    }
                    ++FInside;
                    if (FWriterIn) {
                        ++FBesideWriter;
                    }
                    ++FTakes;
                    std::this_thread::sleep_for(kHold);
                    --FInside;
                }
            });
        }
    }
    ~TReaderStream() { Stop(); }
    void Stop() {
        FStop = true;
        for (std::thread& Thread : FThreads) {
            if (Thread.joinable()) {
                Thread.join();
            }
        }
    }

    static constexpr int kReaders = 4;
    static constexpr auto kHold = 30ms;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FWriterIn{false};
    std::atomic<int> FInside{0};
    std::atomic<int> FBesideWriter{0};
    std::atomic<long> FTakes{0};
    std::vector<std::thread> FThreads;
};

TEST_P(StoreContract, AWaitingWriterGetsItsTurnAmongOverlappingReaders) {
    REQUIRE_OFFER(Offers().WritersTurn, "a turn for waiting writers");
    TReaderStream Readers([this] { return Locker(); });
    // The stream runs (every reader in at least once; a busy cluster may take
    // a while to grant their leases): from now on the key is never free.
    for (const auto Until = Clock::now() + 10s; Readers.FTakes < TReaderStream::kReaders && Clock::now() < Until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(Readers.FTakes, TReaderStream::kReaders);
    auto W = Locker();
    // The readers exclude a writer that does not wait: without that, a writer
    // that gets in proves no turn at all.
    ASSERT_FALSE(W->Acquire("k")) << "the readers excluded no writer";
    ASSERT_EQ(W->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    auto Written = W->AcquireWithin("k", 4s);
    const bool GotIn = Written != nullptr;
    if (Written) {
        Readers.FWriterIn = true;
        EXPECT_EQ(Readers.FInside, 0) << "a reader held the key beside the writer";
        std::this_thread::sleep_for(20ms);
        Readers.FWriterIn = false;
        Written.reset();
    }
    const long TakesBefore = Readers.FTakes;
    std::this_thread::sleep_for(100ms);  // the readers go on once the writer left
    Readers.Stop();
    ASSERT_TRUE(GotIn) << "the writer never got in among " << Readers.FTakes << " reader takes: "
                         << MoxRefusalText(W->LastRefusal().Reason) << " " << W->LastRefusal().Error;
    EXPECT_EQ(Readers.FBesideWriter, 0);
    EXPECT_GT(Readers.FTakes, TakesBefore);
}

// A writer held back by a reader holds new readers back while it waits -
// even a reader that does not wait is refused, as held elsewhere - and lets
// them in the moment it stops waiting, whichever way it stops.
TEST_P(StoreContract, AWriterThatStopsWaitingLetsTheReadersItHeldBackInAtOnce) {
    REQUIRE_OFFER(Offers().WritersTurn, "a turn for waiting writers");
    auto Holder = Locker();
    auto Reader = Locker();
    auto Waiter = Locker();
    auto Writer = Locker();
    auto Held = Holder->AcquireShared("k");
    ASSERT_TRUE(Held);
    for (const bool ByStop : {false, true}) {
        const char* How = ByStop ? "stopped" : "timed out";
        std::stop_source Source;
        auto Writing = std::async(std::launch::async, [&] {
            return ByStop ? Writer->AcquireWithin("k", 60s, Source.get_token()) : Writer->AcquireWithin("k", 2s);
        });
        // The writer waits - once it has told the store so (on etcd a lease
        // and a place in the queue, which a busy cluster may take a while to
        // grant), a reader that does not wait is refused.
        bool Refused = false;
        for (const auto Until = Clock::now() + 1500ms; !Refused && Clock::now() < Until;) {
            std::this_thread::sleep_for(20ms);
            Refused = !Reader->AcquireShared("k");
        }
        EXPECT_TRUE(Refused) << How << ": readers were never held back";
        EXPECT_EQ(Reader->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere) << How;
        auto Waiting = std::async(std::launch::async, [&] { return Waiter->AcquireSharedWaiting("k"); });
        EXPECT_EQ(Waiting.wait_for(100ms), std::future_status::timeout) << How << ": a reader passed the writer";
        if (ByStop) {
            Source.request_stop();
        }
        EXPECT_FALSE(Writing.get()) << How;
        // At once: a take that does not wait, just after the writer returned.
        auto Now = Reader->AcquireShared("k");
        EXPECT_TRUE(Now) << How << ": " << MoxRefusalText(Reader->LastRefusal().Reason);
        ASSERT_EQ(Waiting.wait_for(5s), std::future_status::ready) << How << ": the waiting reader is still held back";
        EXPECT_TRUE(Waiting.get()) << How;
    }
}

// Another process on the location (store_helper), as the rig sees it.
class TOtherProcess {
public:
    TOtherProcess(const TStoreRig& Rig, const std::string& Location) : FChild(HelperCommand(Rig, Location)) {
        EXPECT_EQ(FChild.ReadLine(), "ready");
    }
    std::string Say(const std::string& Line) {
        FChild.WriteLine(Line);
        return FChild.ReadLine();
    }
    ChildProcess& Child() { return FChild; }

private:
    ChildProcess FChild;
};

// The same across processes: readers in four other processes, and a writer
// there that dies while it waits.
TEST_P(StoreContract, AWriterGetsItsTurnAmongReadersOfOtherProcessesAndADeadOneHoldsNobodyBack) {
    REQUIRE_OFFER(AcrossProcesses(), "exclusion across processes");
    REQUIRE_OFFER(Offers().WritersTurn, "a turn for waiting writers");
    std::vector<std::unique_ptr<TOtherProcess>> Readers;
    for (int Reader = 0; Reader < 4; ++Reader) {
        Readers.push_back(std::make_unique<TOtherProcess>(*FRig, FLocation));
        ASSERT_EQ(Readers.back()->Say("read-loop k"), "reading");
        std::this_thread::sleep_for(8ms);
    }
    std::this_thread::sleep_for(100ms);
    auto W = Locker();
    ASSERT_FALSE(W->Acquire("k")) << "the readers of other processes excluded no writer";
    auto Written = W->AcquireWithin("k", 4s);
    EXPECT_TRUE(Written) << "the writer never got in among readers of other processes";
    Written.reset();
    for (auto& Reader : Readers) {
        EXPECT_NE(Reader->Say("stop k").find(" refused 0"), std::string::npos);
        Reader->Child().CloseInput();
        EXPECT_EQ(Reader->Child().Wait(), 0);
    }

    auto Holder = Locker();
    auto Reader = Locker();
    auto Held = Holder->AcquireShared("k");
    ASSERT_TRUE(Held);
    TOtherProcess Writer(*FRig, FLocation);
    ASSERT_EQ(Writer.Say("wait k"), "waiting");
    // Until the writer waits (a busy server may take a while to queue it),
    // a reader that does not wait is refused.
    bool Refused = false;
    for (const auto Until = Clock::now() + 3s; !Refused && Clock::now() < Until;) {
        std::this_thread::sleep_for(20ms);
        auto Read = Reader->AcquireShared("k");
        Refused = !Read;
    }
    EXPECT_TRUE(Refused) << "a reader passed the writer of another process";
    Writer.Child().Kill();
    Writer.Child().Wait();
    // A waiter may block in a task of its own that shares its descriptors
    // (a network folder's queue) and dies a moment after the process; a
    // queued waiter of a server goes with its session: the reader may wait
    // that moment (or the lease), not for ever.
    EXPECT_TRUE(Reader->AcquireSharedWithin("k", FRig->Lease() * 2 + 2s))
        << "a writer that died still holds readers back";
}

// A holder in another process excludes every locker here until it dies.
TEST_P(StoreContract, AHolderInAnotherProcessExcludesUntilItDies) {
    REQUIRE_OFFER(AcrossProcesses(), "exclusion across processes");
    auto B = Locker();
    TOtherProcess Other(*FRig, FLocation);
    ASSERT_EQ(Other.Say("take k").rfind("held", 0), 0u);
    EXPECT_FALSE(B->Acquire("k"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    auto Shared = B->AcquireShared("k");
    EXPECT_FALSE(Shared);
    Other.Child().Kill();
    Other.Child().Wait();
    // At once on a folder; after the lease where a lease holds it.
    EXPECT_TRUE(B->AcquireWithin("k", FRig->Lease() * 3 + 5s));
}

// A locker that held and gave up a key, then sat idle for most of a lease
// (or a moment, where holds cannot run out), takes another key: that hold
// must live on past the end of the first lease.
TEST_P(StoreContract, AHoldTakenAfterAnIdlePauseOutlivesTheLease) {
    const auto Lease = FRig->Lease() > 0ms ? FRig->Lease() : std::chrono::milliseconds(200);
    auto A = Locker();
    auto B = Locker();
    A->Acquire("first").reset();
    std::this_thread::sleep_for(Lease * 7 / 10);
    auto Held = A->Acquire("second");
    ASSERT_TRUE(Held);
    std::this_thread::sleep_for(Lease * 3 / 2);
    EXPECT_TRUE(Held->IsHeld());
    EXPECT_FALSE(B->Acquire("second"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

#ifndef _WIN32
// Every thread that the store (or a client library it calls) starts in a
// process that waits for a key blocks the signals a program handles itself:
// a SIGTERM, SIGINT or SIGHUP meant for the program's own handling (moxlock
// stops its wait on them), or the SIGCHLD it waits for, would otherwise be
// taken by a thread it does not know of. The waiting process has no thread
// of its own but its main one.
TEST_P(StoreContract, EveryThreadTheStoreStartsInAWaitingProcessBlocksTheProgramsSignals) {
    REQUIRE_OFFER(AcrossProcesses(), "exclusion across processes");
    auto Holder = Locker();
    auto Held = Holder->Acquire("k");
    ASSERT_TRUE(Held);
    TOtherProcess Waiter(*FRig, FLocation);
    ASSERT_EQ(Waiter.Say("wait-here k"), "waiting");
    // Well into the wait: its watches, renewals and client threads started.
    std::this_thread::sleep_for(FRig->Lease() > 0ms ? FRig->Lease() / 2 : 500ms);
    const std::string Tasks = "/proc/" + std::to_string(Waiter.Child().Pid()) + "/task";
    int Others = 0;
    for (const auto& Task : std::filesystem::directory_iterator(Tasks)) {
        if (Task.path().filename() == std::to_string(Waiter.Child().Pid())) {
            continue;  // the program's own thread, waiting
        }
        ++Others;
        std::ifstream Status(Task.path() / "status");
        std::string Name, Blocked;
        for (std::string Line; std::getline(Status, Line);) {
            if (Line.rfind("Name:", 0) == 0) Name = Line.substr(5);
            if (Line.rfind("SigBlk:", 0) == 0) Blocked = Line.substr(7);
        }
        ASSERT_FALSE(Blocked.empty()) << Task.path();
        const unsigned long long Mask = std::stoull(Blocked, nullptr, 16);
        for (const int Signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) {
            EXPECT_NE(Mask & (1ULL << (Signal - 1)), 0u) << "thread" << Name << " takes signal " << Signal;
        }
    }
    Held.reset();
    EXPECT_EQ(Waiter.Child().ReadLine().rfind("held", 0), 0u);
    RecordProperty("store_threads", Others);
}

// A holder stopped (SIGSTOP) for longer than its lease: another locker may
// then take the key only if the stopped one finds, once it runs again, that
// its hold is gone - and was told so, once. Never both.
TEST_P(StoreContract, AHolderPausedPastItsLeaseNeverHoldsBesideTheNext) {
    REQUIRE_OFFER(AcrossProcesses(), "exclusion across processes");
    const auto Pause = FRig->Lease() > 0ms ? FRig->Lease() * 2 : std::chrono::milliseconds(300);
    auto B = Locker();
    TOtherProcess Other(*FRig, FLocation);
    ASSERT_EQ(Other.Say("take k").rfind("held", 0), 0u);
    Other.Child().Signal(SIGSTOP);
    std::this_thread::sleep_for(Pause);
    auto Next = B->AcquireWithin("k", FRig->Lease());
    Other.Child().Signal(SIGCONT);
    const std::string State = Other.Say("state");
    if (Next) {
        EXPECT_EQ(State, "held=0 callbacks=1") << "the next holder took the key beside the paused one";
    } else {
        EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        EXPECT_EQ(State, "held=1 callbacks=0");
    }
    if (FRig->Lease() > 0ms) {
        EXPECT_TRUE(Next) << "a lease that ran out must free the key";
    }
}
#endif

INSTANTIATE_FOR_EVERY_RIG(StoreContract);

}  // namespace
