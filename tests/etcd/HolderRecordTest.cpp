// The holder record written as every etcd key's value: what goes in comes
// back out, and a reader trusts no record it cannot parse.
#include <gtest/gtest.h>
#include <unistd.h>

#include "MoxLockerEtcd.h"

using MoxLockerEtcd::THolder;

// Checks the text form of a holder record: formatting and parsing must give back the same fields,
// and malformed or foreign text must yield no record at all. The description meant for people and
// the record of the running process are checked as well.
TEST(HolderRecord, AwkwardValuesComeBackUnchanged) {
    THolder Holder;
    // Space, '=' and '%' are the characters the record's own syntax uses, so they must be escaped.
    Holder.Host = "build 7=x%y";
    Holder.Pid = 4242;
    Holder.User = "j\xc3\xb6rg";
    Holder.Program = "my prog\tname";
    Holder.Time = "2026-01-31T10:32:05Z";
    const std::string Record = MoxLockerEtcd::FormatHolderRecord(Holder);
    EXPECT_EQ(Record.find_first_of("\t\n"), std::string::npos);
    // rfind from position 0 can match only there, so this tests the prefix.
    EXPECT_EQ(Record.rfind("v=1 ", 0), 0u);
    const auto Back = MoxLockerEtcd::ParseHolderRecord(Record);
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->Host, Holder.Host);
    EXPECT_EQ(Back->Pid, Holder.Pid);
    EXPECT_EQ(Back->User, Holder.User);
    EXPECT_EQ(Back->Program, Holder.Program);
    EXPECT_EQ(Back->Time, Holder.Time);
}

// The bad records cover a missing or other version, broken % escapes, malformed, negative and
// overflowing pids, and a word without '='.
TEST(HolderRecord, ForeignAndBrokenRecordsAreNotTrusted) {
    for (const char* Record : {"", "host=a pid=1", "v=2 host=a pid=1", "v=1 host=%4", "v=1 host=%zz",
                               "v=1 pid=12x", "v=1 pid=-3", "v=1 pid=99999999999999999999", "v=1 junk",
                               "{\"host\":\"a\"}"}) {
        EXPECT_FALSE(MoxLockerEtcd::ParseHolderRecord(Record)) << Record;
    }
    // Names it does not know are skipped: a later version may add some.
    const auto Later = MoxLockerEtcd::ParseHolderRecord("v=1 host=a boot=xyz pid=7");
    ASSERT_TRUE(Later);
    EXPECT_EQ(Later->Host, "a");
    EXPECT_EQ(Later->Pid, 7);
}

TEST(HolderRecord, DescriptionShowsNoControlCharacters) {
    THolder Holder;
    Holder.Pid = 12;
    // Only the escape character turns into '?'; the printable "[2J" after it stays.
    Holder.Program = "evil\x1b[2J";
    Holder.User = "alice";
    Holder.Host = "h";
    const std::string Text = MoxLockerEtcd::DescribeHolder(Holder);
    EXPECT_EQ(Text, "pid 12 (evil?[2J) of alice on host h");
}

TEST(HolderRecord, ThisProcessIsDescribed) {
    const THolder Me = MoxLockerEtcd::ThisHolder();
    EXPECT_EQ(Me.Pid, static_cast<std::int64_t>(::getpid()));
    EXPECT_FALSE(Me.Host.empty());
    // This is the test binary's own name, so renaming the binary breaks the check.
    EXPECT_EQ(Me.Program, "moxlocker_etcd_tests");
    EXPECT_EQ(Me.Time.size(), 20u);  // 2026-01-31T10:32:05Z
}
