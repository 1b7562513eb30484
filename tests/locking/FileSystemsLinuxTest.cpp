// The library's file-system table and mountinfo reader, which the library,
// moxlock --check, moxlock --status and the cross-host hammer all answer from.
#include "MoxFileSystems.h"
#include "Mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/vfs.h>

namespace {

TEST(FileSystems, EverySharedFileSystemKeepsItsLockFilesAndOnlyNfsAndSmbAreProven) {
    struct Case {
        const char* Name;
        std::uint64_t Magic;  // 0: looked up by name only
        bool Shared;
        bool Proven;
    };
    const Case Cases[] = {
        {"nfs", 0x6969, true, true},
        {"nfs4", 0, true, true},
        {"cifs", 0xFF534D42, true, true},
        {"smb3", 0, true, true},
        {"ceph", 0x00C36400, true, false},
        {"afs", 0x6B414653, true, false},
        {"9p", 0x01021997, true, false},
        {"drvfs", 0, true, false},
        {"virtiofs", 0, true, false},
        {"fuse.sshfs", 0, true, false},
        {"fuse.rclone", 0, true, false},  // a subtype the table does not name is FUSE
        {"lustre", 0x0BD00BD0, true, false},
        {"gpfs", 0x47504653, true, false},
        {"ocfs2", 0x7461636F, true, false},
        {"gfs2", 0x01161970, true, false},
        {"beegfs", 0x19830326, true, false},
        {"pvfs2", 0x20030528, true, false},  // OrangeFS
        {"ext4", 0xEF53, false, false},
        {"xfs", 0x58465342, false, false},
        {"btrfs", 0x9123683E, false, false},
        {"tmpfs", 0x01021994, false, false},
        {"overlay", 0x794C7630, false, false},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TMoxFileSystem* ByName = MoxFileSystemByName(C.Name);
        ASSERT_NE(ByName, nullptr);
        EXPECT_EQ(ByName->Shared, C.Shared);
        EXPECT_EQ(ByName->ProvenAcrossMachines, C.Proven);
        // What --check says of it: proven, or not proven and why.
        EXPECT_NE(std::string(ByName->Note).find(C.Proven ? "proven exclusive" : C.Shared ? "not proven" : "local"),
                  std::string::npos)
            << ByName->Note;
        if (C.Magic != 0) {
            const TMoxFileSystem* ByMagic = MoxFileSystemByMagic(C.Magic);
            ASSERT_NE(ByMagic, nullptr);
            EXPECT_EQ(ByMagic->Name, C.Name);
            EXPECT_EQ(MoxKeepsLockFiles(C.Magic), C.Shared);
        }
    }
    // One name for a magic, whichever dialect or mount type reported it.
    EXPECT_EQ(MoxFileSystemByMagic(0xFE534D42)->Name, "cifs");
    // A sign-extended 32-bit f_type is the same magic.
    EXPECT_TRUE(MoxKeepsLockFiles(0xFFFFFFFFFF534D42ull));
    // Unknown magics and names are local: the library deletes lock files there.
    EXPECT_EQ(MoxFileSystemByMagic(0), nullptr);
    EXPECT_EQ(MoxFileSystemByMagic(0x12345678), nullptr);
    EXPECT_FALSE(MoxKeepsLockFiles(0x12345678));
    EXPECT_EQ(MoxFileSystemByName("fuseless"), nullptr);
    // FUSE on a local disk is local by name; by magic every FUSE file system
    // keeps its files, for any of them may be remote.
    EXPECT_FALSE(MoxFileSystemByName("fuseblk")->Shared);
    EXPECT_TRUE(MoxKeepsLockFiles(0x65735546));
}

TEST(FileSystems, TheTableAgreesWithTheKernelAboutThisMachine) {
    struct statfs Fs;
    ASSERT_EQ(::statfs("/dev/shm", &Fs), 0);
    const TMoxFileSystem* Shm = MoxFileSystemByMagic(static_cast<std::uint64_t>(Fs.f_type));
    ASSERT_NE(Shm, nullptr);
    EXPECT_EQ(Shm->Name, "tmpfs");
    const std::optional<TMoxMount> Mount = MoxMountOf("/dev/shm/");
    ASSERT_TRUE(Mount);
    EXPECT_EQ(Mount->FsType, "tmpfs");
    EXPECT_EQ(Mount->MountPoint, "/dev/shm");
    EXPECT_FALSE(MoxMountOf("/nonexistent/folder"));
}

// Mount lines as the kernel writes them, with the option lists of real mounts.
struct MountLineCase {
    const char* Line;
    const char* FsType;
    const char* MountPoint;
    const char* Source;
    std::vector<std::string> Options;
};

const MountLineCase kMountLines[] = {
    {"412 29 0:52 / /mnt/share rw,relatime shared:210 - nfs4 server:/srv/share "
     "rw,vers=4.2,hard,proto=tcp,local_lock=none,addr=10.77.0.1",
     "nfs4", "/mnt/share", "server:/srv/share",
     {"rw", "relatime", "rw", "vers=4.2", "hard", "proto=tcp", "local_lock=none", "addr=10.77.0.1"}},
    // Escapes in the mount point and, for a comma, in an option's value.
    {"120 29 0:60 / /mnt/smb\\040share\\011x rw - cifs //server/my\\040share rw,vers=3.1.1,nobrl,"
     "password=a\\054b",
     "cifs", "/mnt/smb share\tx", "//server/my share", {"rw", "rw", "vers=3.1.1", "nobrl", "password=a,b"}},
    // WSL 2's Windows drive: a 9p mount whose attach name says drvfs.
    {"95 63 0:67 / /mnt/c rw,noatime - 9p C:\\134 rw,dirsync,aname=drvfs;path=C:\\134;uid=1000,mmap,"
     "trans=virtio",
     "9p", "/mnt/c", "C:\\", {"rw", "noatime", "rw", "dirsync", "aname=drvfs;path=C:\\;uid=1000", "mmap", "trans=virtio"}},
    {"33 26 0:29 / /home/u/remote rw,nosuid,nodev - fuse.sshfs u@host:/srv rw,user_id=1000",
     "fuse.sshfs", "/home/u/remote", "u@host:/srv", {"rw", "nosuid", "nodev", "rw", "user_id=1000"}},
    // Several optional fields, and no super-block options at all.
    {"30 26 0:25 / /dev/shm rw,nosuid shared:3 master:1 - tmpfs tmpfs", "tmpfs", "/dev/shm", "tmpfs",
     {"rw", "nosuid"}},
    // A backslash that starts no escape stays.
    {"31 26 0:26 / /a\\9b rw - ext4 /dev/vdb rw", "ext4", "/a\\9b", "/dev/vdb", {"rw", "rw"}},
};

TEST(FileSystems, ParsesMountInfoLines) {
    for (const MountLineCase& Case : kMountLines) {
        SCOPED_TRACE(Case.Line);
        const std::optional<TMoxMount> Mount = MoxParseMountInfoLine(Case.Line);
        ASSERT_TRUE(Mount);
        EXPECT_EQ(Mount->FsType, Case.FsType);
        EXPECT_EQ(Mount->MountPoint, Case.MountPoint);
        EXPECT_EQ(Mount->Source, Case.Source);
        EXPECT_EQ(Mount->Options, Case.Options);
    }
    const std::optional<TMoxMount> Nfs = MoxParseMountInfoLine(kMountLines[0].Line);
    EXPECT_EQ(Nfs->Major, 0u);
    EXPECT_EQ(Nfs->Minor, 52u);
    EXPECT_EQ(Nfs->Root, "/");
    for (const char* Broken : {"", "26 1 254:0 / / rw - ext4", "26 1 254 / / rw - ext4 /dev/vda rw",
                               "26 1 254:0 / / rw shared:1 ext4 /dev/vda rw", "26 1 a:0 / / rw - ext4 /dev/vda rw"}) {
        EXPECT_FALSE(MoxParseMountInfoLine(Broken)) << Broken;
    }
}

TEST(FileSystems, ParsesFlockLinesOfTheLockTable) {
    const std::optional<TMoxFlockEntry> Writer = MoxParseFlockLine("3: FLOCK  ADVISORY  WRITE 5128 fe:01:10953204 0 EOF");
    ASSERT_TRUE(Writer);
    EXPECT_EQ(Writer->Major, 0xfeu);
    EXPECT_EQ(Writer->Minor, 1u);
    EXPECT_EQ(Writer->Inode, 10953204u);
    EXPECT_EQ(Writer->Pid, 5128);
    EXPECT_TRUE(Writer->Exclusive);
    // fdinfo's "lock:" line after its tag, a shared hold.
    const std::optional<TMoxFlockEntry> Reader = MoxParseFlockLine("\t1: FLOCK  ADVISORY  READ 77 00:2c:12 0 EOF");
    ASSERT_TRUE(Reader);
    EXPECT_FALSE(Reader->Exclusive);
    EXPECT_EQ(Reader->Minor, 0x2cu);
    for (const char* Other : {"3: -> FLOCK  ADVISORY  WRITE 5130 fe:01:10953204 0 EOF",  // a waiter
                              "4: POSIX  ADVISORY  WRITE 600 fe:01:42 0 EOF",
                              "5: OFDLCK ADVISORY  READ -1 fe:01:42 0 EOF",
                              "6: LEASE  ACTIVE    READ 600 fe:01:42 0 EOF",
                              "7: FLOCK  ADVISORY  WRITE 600 fe:01:42x 0 EOF",
                              "7: FLOCK  ADVISORY  WRITE 600 fe:-1:42 0 EOF",
                              "7: FLOCK  ADVISORY  WRITE 600 fe01:42 0 EOF",
                              "7: FLOCK  ADVISORY  WRITE 600 :01:42 0 EOF",
                              "7: FLOCK  ADVISORY  BOTH 600 fe:01:42 0 EOF",
                              "7: FLOCK  ADVISORY  WRITE", ""}) {
        EXPECT_FALSE(MoxParseFlockLine(Other)) << Other;
    }
}

// An NFSv4 mount's lease is read from its own "nfsv4:" line, never from
// another mount's, nor from a mount point that only begins like it.
TEST(FileSystems, ReadsTheNfsLeaseOfOneMountFromMountStats) {
    const std::string_view Stats =
        "device server:/a mounted on /mnt/a with fstype nfs4 statvers=1.1\n"
        "\tnfsv4:\tbm0=0xfdffbfff,acl=0x3,sessions,pnfs=not configured,lease_time=90,lease_expired=0\n"
        "device server:/b mounted on /mnt/ab with fstype nfs4 statvers=1.1\n"
        "\tnfsv4:\tbm0=0xfdffbfff,acl=0x3,sessions,pnfs=not configured,lease_time=20,lease_expired=0\n"
        "device server:/c mounted on /mnt/c with fstype nfs4 statvers=1.1\n"
        "\tnfsv4:\tbm0=0xfdffbfff,acl=0x3,sessions,pnfs=not configured,lease_time=15,lease_expired=0\n"
        "device server:/d mounted on /mnt/d with fstype nfs statvers=1.1\n"
        "\tage:\t12\n"
        "device /dev/vda mounted on / with fstype ext4\n";
    const struct {
        const char* MountPoint;
        std::optional<long> Lease;
    } kCases[] = {{"/mnt/a", 90}, {"/mnt/ab", 20}, {"/mnt/c", 15}, {"/mnt/d", std::nullopt}, {"/", std::nullopt},
                  {"/mnt", std::nullopt}, {"/mnt/e", std::nullopt}};
    for (const auto& Case : kCases) {
        EXPECT_EQ(MoxNfsLeaseSeconds(Stats, Case.MountPoint), Case.Lease) << Case.MountPoint;
    }
    EXPECT_EQ(MoxNfsLeaseSeconds("device s:/ mounted on /m with fstype nfs4\n\tnfsv4:\tlease_time=,x\n", "/m"),
              std::nullopt);
}

TEST(FileSystems, FindsTheMountThatHoldsAPath) {
    const std::string Table =
        "26 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 26 0:52 / /mnt/share rw - nfs4 server:/a rw,vers=4.2\n"
        "41 26 0:53 / /mnt/sharefolder rw - nfs4 server:/b rw,vers=4.2\n"
        "42 40 0:54 / /mnt/share rw - nfs server:/c rw,vers=3\n"
        "43 26 0:55 / /mnt/other\\040x rw - cifs //x/y rw\n"
        "44 26 0:30 / /data rw - btrfs /dev/vdc rw\n";
    const auto Pick = [&](const std::string& Path, unsigned Minor) {
        const std::optional<TMoxMount> Mount = MoxFindMount(Table, Path, 0, Minor);
        return Mount ? Mount->Source : std::string("none");
    };
    EXPECT_EQ(Pick("/mnt/share/locks", 54), "server:/c");    // the mount on top
    EXPECT_EQ(Pick("/mnt/share/locks", 52), "server:/a");    // the device's own mount, though covered
    EXPECT_EQ(Pick("/mnt/share/locks", 99), "server:/c");    // neither: the one on top
    EXPECT_EQ(Pick("/mnt/share", 54), "server:/c");
    EXPECT_EQ(Pick("/mnt/sharefolder/x", 53), "server:/b");  // not a prefix match of /mnt/share
    EXPECT_EQ(Pick("/mnt/other x/k", 55), "//x/y");         // an escaped mount point
    EXPECT_EQ(Pick("/data/subvolume", 45), "/dev/vdc");     // a btrfs subvolume's own device
    EXPECT_EQ(Pick("/home/u", 0), "/dev/vda");
}

}  // namespace
