// A case of the suite, run once per registered rig on a fresh location of
// it, with lockers on it and the capabilities of its store.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "StoreRigs.h"

class TStoreCase : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string Why;
        FRig = Rig(GetParam(), Why);
        if (FRig == nullptr) {
            if (std::getenv("MOXLOCKER_CONFORMANCE_ALL") != nullptr) {
                FAIL() << GetParam() << " cannot run here: " << Why;
            }
            GTEST_SKIP() << GetParam() << " cannot run here: " << Why;
        }
        FLocation = FRig->FreshLocation();
        FOffers = MoxMakeLockStore(FLocation)->Capabilities();
    }

    std::unique_ptr<TMoxLocker> Locker() {
        auto Made = std::make_unique<TMoxLocker>();
        Made->SetSharedDirectory(FLocation);
        return Made;
    }
    const TMoxStoreCapabilities& Offers() const { return FOffers; }
    // Whether the store excludes lockers of other processes at all.
    bool AcrossProcesses() const { return FOffers.Scope != TMoxExclusionScope::Process; }

    TStoreRig* FRig = nullptr;
    std::string FLocation;
    TMoxStoreCapabilities FOffers;
};

// Skips the case, saying why, where the store does not make the promise.
#define REQUIRE_OFFER(Condition, What)                                                      \
    do {                                                                                    \
        if (!(Condition)) {                                                                 \
            GTEST_SKIP() << GetParam() << ": the store does not offer " << (What);          \
        }                                                                                   \
    } while (false)

#define INSTANTIATE_FOR_EVERY_RIG(Suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(Stores, Suite, ::testing::ValuesIn(RigNames()),                \
                             [](const ::testing::TestParamInfo<std::string>& Info) { return Info.param; })
