// A suite of cases on one real PostgreSQL server, started for the suite and
// stopped after it. Where no server can be started the cases are skipped -
// or fail, when MOXLOCKER_CONFORMANCE_ALL asks that nothing be skipped for
// want of a server (CI), so that a run without PostgreSQL cannot pass for one.
#pragma once

#include <cstdlib>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "MoxLockerPostgres.h"
#include "PgTestSupport.h"

class TPgServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MoxLockerPostgres::Register();
        try {
            FServer = new TPgServer();
        } catch (const std::exception& Error) {
            FWhy = Error.what();
        }
    }
    static void TearDownTestSuite() {
        delete FServer;
        FServer = nullptr;
    }
    // True when the case may go on; otherwise it is skipped or has failed.
    bool HaveServer() {
        if (FServer == nullptr) SkipOrFail();
        return FServer != nullptr;
    }
    static void SkipOrFail() {
        if (std::getenv("MOXLOCKER_CONFORMANCE_ALL") != nullptr) {
            FAIL() << "no PostgreSQL server here: " << FWhy;
        }
        GTEST_SKIP() << "no PostgreSQL server here: " << FWhy;
    }

    static inline TPgServer* FServer = nullptr;
    static inline std::string FWhy;
};
