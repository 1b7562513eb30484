// The sentence that names a key's holder after a refusal: a reader is said
// to hold it shared, and a take from another day shows its date (a bare
// clock time would read as today's).
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "HolderText.h"

namespace {

TEST(HolderText, NamesAReaderAsSharedAndDatesATakeOfAnotherDay) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t Now = 1797379200 - 12 * 3600;  // 2026-12-15 12:00:00 UTC
    TMoxHolder Holder;
    Holder.Pid = 4242;
    Holder.Program = "rsync";
    Holder.User = "alice";
    Holder.Host = "build-7";
    Holder.Verified = true;
    struct Case {
        std::int64_t Since;
        bool Shared;
        std::string Sentence;
    };
    const std::string Who = "pid 4242 (rsync) of alice on host build-7";
    const Case Cases[] = {
        {Now - 3600, false, "db is held by " + Who + " since 11:00:00"},
        {Now - 3600, true, "db is held shared by " + Who + " since 11:00:00"},
        {Now - 12 * 3600, false, "db is held by " + Who + " since 00:00:00"},
        {Now - 12 * 3600 - 1, false, "db is held by " + Who + " since 2026-12-14 23:59:59"},
        {Now - 400 * 86400, true, "db is held shared by " + Who + " since 2025-11-10 12:00:00"},
        {0, false, "db is held by " + Who},
    };
    for (const Case& C : Cases) {
        Holder.Since = C.Since;
        EXPECT_EQ(DescribeHolder("db", Holder, C.Shared, Now), C.Sentence);
    }
    Holder.Since = 0;
    Holder.Verified = false;
    EXPECT_EQ(DescribeHolder("db", Holder, false, Now), "db is held by " + Who + " (as its record says; not checked from here)");
}

}  // namespace
