// A fresh folder and two lockers on it: the setting of the lock-file tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "MoxLocker.h"
#include "TestSupport.h"

class TwoLockers : public ::testing::Test {
protected:
    void SetUp() override {
        FFirst.SetSharedDirectory(FFolder.Dir());
        FSecond.SetSharedDirectory(FFolder.Dir());
    }
    // Whether another process could take Key right now (it gives it back at once).
    bool HelperCanTake(const std::string& Key) {
        const int Code = RunProgram({LockHelperPath(), "try", FFolder.Dir(), Key});
        EXPECT_TRUE(Code == 0 || Code == 1) << "lock_helper exit " << Code;
        return Code == 0;
    }
    TempFolder FFolder;
    TMoxLocker FFirst;
    TMoxLocker FSecond;
};
