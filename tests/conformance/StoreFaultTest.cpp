// The store contract under faults, checked the same way on every store and
// location: the rig inflicts the fault its way (StoreRigs.h) - a taker that
// dies at some step, a hold the store loses, a leader killed - and the case
// says what must hold afterwards. A fault that means nothing for a location
// is skipped with the rig's reason.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "MoxLocker.h"
#include "StoreCase.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class StoreFault : public TStoreCase {};

// The keys a locker was told it lost, in the order it was told.
class TLostKeys {
public:
    explicit TLostKeys(TMoxLocker& Locker) {
        Locker.SetLostHandler([this](const std::string& Key) {
            std::lock_guard<std::mutex> Guard(FMutex);
            FKeys.push_back(Key);
            FTold.notify_all();
        });
    }
    // Waits until Count keys were told or Until passed; the keys told, sorted.
    std::vector<std::string> WaitFor(std::size_t Count, Clock::time_point Until) {
        std::unique_lock<std::mutex> Guard(FMutex);
        FTold.wait_until(Guard, Until, [&] { return FKeys.size() >= Count; });
        std::vector<std::string> Sorted = FKeys;
        std::sort(Sorted.begin(), Sorted.end());
        return Sorted;
    }
    std::vector<std::string> Now() { return WaitFor(0, Clock::now()); }

private:
    std::mutex FMutex;
    std::condition_variable FTold;
    std::vector<std::string> FKeys;
};

// A taker in another process dies at every step of its take and give-up in
// turn, before the step and just after it, until one gets through. Whatever
// it left, the key is free again - at once where the process's death ends
// its lock, within about a lease where a lease holds it - and its tokens
// never go back: neither below one it was handed, nor to 1.
TEST_P(StoreFault, ATakerThatDiesAtAnyStepFreesTheKeyAndNeverSendsTokensBack) {
    auto B = Locker();
    std::uint64_t Last = 0;
    {
        auto First = B->Acquire("k");  // tokens have begun before the deaths
        ASSERT_TRUE(First);
        Last = First->FencingToken();
    }
    const auto Freed = FRig->Lease() * 2 + 5s;
    int Deaths = 0;
    bool Through = false;
    for (int Step = 0; Step < 80 && !Through; ++Step) {
        for (const bool After : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "death " << (After ? "after" : "before") << " step " << Step);
            TCrashedTaker Taker;
            std::string Why;
            if (!FRig->CrashTakerAt(FLocation, "k", Step, After, Taker, Why)) {
                GTEST_SKIP() << GetParam() << ": " << Why;
            }
            ASSERT_TRUE(Taker.Trouble.empty()) << Taker.Trouble;
            Deaths += Taker.Died ? 1 : 0;
            Through = Through || !Taker.Died;
            if (Taker.Held && Offers().FencingTokens) {
                EXPECT_GT(Taker.Token, Last) << "the dead taker was handed a token that went back";
                Last = std::max(Last, Taker.Token);
            }
            auto Next = FRig->Lease() > 0ms ? B->AcquireWithin("k", Freed) : B->Acquire("k");
            ASSERT_TRUE(Next) << "the dead taker's leftovers keep the key: "
                              << MoxRefusalText(B->LastRefusal().Reason) << " " << B->LastRefusal().Detail;
            if (Offers().FencingTokens) {
                EXPECT_GT(Next->FencingToken(), Last) << "the token went back after the death";
                Last = std::max(Last, Next->FencingToken());
            }
        }
    }
    EXPECT_TRUE(Through) << "the take and give-up never got through";
    EXPECT_GE(Deaths, 4) << "too few steps to mean anything";
}

// What a child process that inherited the hold keeps (a duplicate of the
// holder's descriptor: a command's background job) outlives the holder's
// give-up. It must block nobody: a waiter already waiting - asleep in the
// kernel's lock queue or watching the key - gets the key at the give-up,
// not when the duplicate is closed.
TEST_P(StoreFault, AGiveUpFreesTheKeyForAWaiterWhateverKeepsTheHoldersDescriptor) {
#ifdef _WIN32
    GTEST_SKIP() << GetParam() << ": on Windows a duplicate of the holder's handle holds the key until it is "
                                  "closed (TMoxLock::NativeHandle)";
#else
    struct TCase {
        const char* What;
        TMoxLockMode Holder;
        TMoxLockMode Waiter;
        bool Forever;  // AcquireWaiting, or else AcquireWithin
    };
    const TCase Cases[] = {
        {"a writer waits for ever on a writer", TMoxLockMode::Exclusive, TMoxLockMode::Exclusive, true},
        {"a writer waits for ever on a reader", TMoxLockMode::Shared, TMoxLockMode::Exclusive, true},
        {"a reader waits for ever on a writer", TMoxLockMode::Exclusive, TMoxLockMode::Shared, true},
        {"a writer waits with a deadline on a writer", TMoxLockMode::Exclusive, TMoxLockMode::Exclusive, false},
    };
    REQUIRE_OFFER(Offers().NativeHandle, "holds that a child process could keep a descriptor of");
    auto A = Locker();
    auto B = Locker();
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        auto Held = C.Holder == TMoxLockMode::Shared ? A->AcquireShared("k") : A->Acquire("k");
        ASSERT_TRUE(Held);
        ASSERT_NE(Held->NativeHandle(), kMoxNoNativeHandle) << "a store that offers native handles gave none";
        const int Kept = ::dup(static_cast<int>(Held->NativeHandle()));
        ASSERT_GE(Kept, 0);
        std::atomic<bool> Got{false};
        std::atomic<Clock::rep> GotAt{0};
        std::thread Waiter([&] {
            const bool Shared = C.Waiter == TMoxLockMode::Shared;
            auto Mine = C.Forever ? (Shared ? B->AcquireSharedWaiting("k") : B->AcquireWaiting("k"))
                                  : (Shared ? B->AcquireSharedWithin("k", 60s) : B->AcquireWithin("k", 60s));
            GotAt = Clock::now().time_since_epoch().count();
            Got = Mine != nullptr;
        });
        std::this_thread::sleep_for(300ms);  // the waiter is asleep by now
        const auto GaveUpAt = Clock::now();
        Held.reset();
        // Bounded, so that a waiter that stays asleep fails the case instead
        // of hanging it; closing the duplicate then lets it go.
        for (const auto Until = Clock::now() + 5s; !Got && Clock::now() < Until;) {
            std::this_thread::sleep_for(10ms);
        }
        ::close(Kept);
        Waiter.join();
        ASSERT_TRUE(Got);
        EXPECT_LT(Clock::time_point(Clock::duration(GotAt.load())) - GaveUpAt, 2s)
            << "the waiter waited for the duplicate rather than the holder";
    }
#endif
}

// Ends the rig's fault when the case ends, however it ends.
template <class TEnd>
class TAtEnd {
public:
    explicit TAtEnd(TEnd End) : FEnd(std::move(End)) {}
    ~TAtEnd() { FEnd(); }
    TAtEnd(const TAtEnd&) = delete;
    TAtEnd& operator=(const TAtEnd&) = delete;

private:
    TEnd FEnd;
};

// The store loses every hold of a locker at once. Each is announced exactly
// once - not again while the loss lasts, nor after - and reads as no longer
// held; its give-up then frees the key for others (at once, or within a
// lease where a lease holds it), and the same locker's next take is a hold
// like any other.
void ExpectEveryLostHoldAnnouncedOnce(TStoreRig& Rig, const std::string& Name, const std::string& Location,
                                      TStoreRig::TLoss How) {
    const auto MakeLocker = [&] {
        auto Made = std::make_unique<TMoxLocker>();
        Made->SetSharedDirectory(Location);
        return Made;
    };
    auto A = MakeLocker();
    auto B = MakeLocker();
    TLostKeys Lost(*A);
    std::vector<std::unique_ptr<TMoxLock>> Holds;
    Holds.push_back(A->Acquire("a"));
    Holds.push_back(A->Acquire("b"));
    Holds.push_back(A->AcquireShared("c"));
    for (const auto& Hold : Holds) {
        ASSERT_TRUE(Hold);
    }
    std::string Why;
    if (!Rig.LoseHolds(Location, How, Why)) {
        GTEST_SKIP() << Name << ": " << Why;
    }
    TAtEnd EndLoss([&Rig] { Rig.EndLoss(); });
    const std::vector<std::string> Every{"a", "b", "c"};
    EXPECT_EQ(Lost.WaitFor(3, Clock::now() + Rig.Lease() * 2 + 10s), Every);
    for (const auto& Hold : Holds) {
        EXPECT_FALSE(Hold->IsHeld());
    }
    std::this_thread::sleep_for(2500ms);  // the store looks again, still lost
    Rig.EndLoss();
    std::this_thread::sleep_for(2500ms);  // and again, no longer lost
    EXPECT_EQ(Lost.Now(), Every) << "a lost hold was announced more than once";

    Holds.clear();
    for (const char* Key : {"a", "b", "c"}) {
        EXPECT_TRUE(B->AcquireWithin(Key, Rig.Lease() * 2)) << Key << ": " << MoxRefusalText(B->LastRefusal().Reason)
                                                            << " " << B->LastRefusal().Detail;
    }
    auto Again = A->Acquire("d");
    ASSERT_TRUE(Again);
    std::this_thread::sleep_for(Rig.Lease() > 0ms ? Rig.Lease() : 2500ms);
    EXPECT_TRUE(Again->IsHeld());
    EXPECT_FALSE(B->Acquire("d"));
    EXPECT_EQ(Lost.Now(), Every) << "a hold taken after the loss was announced lost";
}

TEST_P(StoreFault, EveryHoldTheStoreRevokesIsAnnouncedOnceAndItsGiveUpFreesTheKey) {
    REQUIRE_OFFER(Offers().HoldsCanBeLost, "holds that can be lost");
    ExpectEveryLostHoldAnnouncedOnce(*FRig, GetParam(), FLocation, TStoreRig::TLoss::Revoked);
}

TEST_P(StoreFault, EveryHoldThatRunsOutWhileTheStoreIsCutOffIsAnnouncedOnceAndItsGiveUpFreesTheKey) {
    REQUIRE_OFFER(Offers().HoldsCanBeLost, "holds that can be lost");
    ExpectEveryLostHoldAnnouncedOnce(*FRig, GetParam(), FLocation, TStoreRig::TLoss::CutOff);
}

// The server takes one key's hold away and says so: the holders learn it
// at once - not at their next renewal, which would find nothing wrong - and
// their other holds stand. Read and written holds alike.
TEST_P(StoreFault, AHoldThatTheServerTakesAwayIsLostAtOnce) {
    REQUIRE_OFFER(Offers().HoldsCanBeLost, "holds that can be lost");
    for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
        const char* How = Mode == TMoxLockMode::Exclusive ? "exclusive" : "shared";
        auto A = Locker();
        auto B = Locker();
        TLostKeys Lost(*A);
        const std::string Key = std::string("gone") + How;
        auto Gone = Mode == TMoxLockMode::Exclusive ? A->Acquire(Key) : A->AcquireShared(Key);
        auto Kept = A->Acquire(std::string("kept") + How);
        ASSERT_TRUE(Gone && Kept) << How;
        std::string Why;
        if (!FRig->TakeAwayHold(FLocation, Key, Why)) {
            GTEST_SKIP() << GetParam() << ": " << Why;
        }
        // Well within a lease: a renewal may come meanwhile, and tells nothing.
        const auto Wait = std::max<Clock::duration>(FRig->Lease(), 4s);
        EXPECT_EQ(Lost.WaitFor(1, Clock::now() + Wait), std::vector<std::string>{Key}) << How;
        EXPECT_FALSE(Gone->IsHeld()) << How;
        EXPECT_TRUE(Kept->IsHeld()) << How;
        auto Taken = B->Acquire(Key);
        EXPECT_TRUE(Taken) << How << ": " << MoxRefusalText(B->LastRefusal().Reason) << " "
                           << B->LastRefusal().Detail;
        Gone.reset();  // gives up nothing of B's
        EXPECT_FALSE(A->Acquire(Key)) << How;
        std::this_thread::sleep_for(FRig->Lease() / 2);
        EXPECT_EQ(Lost.Now(), std::vector<std::string>{Key}) << How << ": told again, or another hold told";
    }
}

// The member that leads the store's servers dies while a locker holds a key
// exclusively and another shared: both holds go on past two leases, renewed
// through the leader the others elect, and keep excluding; a give-up frees
// the key for the next taker with a larger token. The dead member comes
// back, and the holds still stand.
TEST_P(StoreFault, HoldsOutliveTheirLeadersDeath) {
    auto A = Locker();
    auto B = Locker();
    TLostKeys Lost(*A);
    auto Held = A->Acquire("db");
    auto Read = A->AcquireShared("report");
    ASSERT_TRUE(Held);
    ASSERT_TRUE(Read);
    const std::uint64_t Before = Held->FencingToken();
    std::string Why;
    if (!FRig->KillLeader(Why)) {
        GTEST_SKIP() << GetParam() << ": " << Why;
    }
    TAtEnd BringBack([this] { FRig->BringBack(); });
    std::this_thread::sleep_for(FRig->Lease() * 2 + 500ms);
    EXPECT_TRUE(Held->IsHeld());
    EXPECT_TRUE(Read->IsHeld());
    EXPECT_FALSE(B->Acquire("db"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_FALSE(B->Acquire("report"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    Held.reset();
    auto Next = B->AcquireWithin("db", 5s);
    ASSERT_TRUE(Next) << MoxRefusalText(B->LastRefusal().Reason) << " " << B->LastRefusal().Detail;
    EXPECT_GT(Next->FencingToken(), Before);

    FRig->BringBack();
    std::this_thread::sleep_for(FRig->Lease());
    EXPECT_TRUE(Read->IsHeld());
    EXPECT_TRUE(Next->IsHeld());
    EXPECT_TRUE(Lost.Now().empty()) << "a hold was lost with the leader";
}

INSTANTIATE_FOR_EVERY_RIG(StoreFault);

}  // namespace
