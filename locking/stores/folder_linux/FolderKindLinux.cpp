/*
 * Decides what kind of file system a folder lies on by looking up statfs's magic in the table and
 * refining the entry with the mount's type name. TableName supplies that name, so WSL drives get
 * their own entry. ReadFlockTable is independent of this and reads the kernel's locks afresh on
 * each call.
 */
#include "FolderKind.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace moxlocker_detail {

TFolderFileSystem ClassifyFolder(const struct statfs* Fs, const std::string& Path, bool WithMount) {
    TFolderFileSystem Kind;
    const bool HaveMagic = Fs != nullptr;
    // f_type may be a signed 32-bit type: 0xFF534D42 would widen to 0xFFFFFFFFFF534D42 and match
    // no entry without the mask.
    const auto Magic = HaveMagic ? static_cast<std::uint64_t>(Fs->f_type) & 0xFFFFFFFFu : 0;
    Kind.Entry = HaveMagic ? MoxFileSystemByMagic(Magic) : nullptr;
    if (WithMount || Kind.Entry == nullptr) {
        Kind.Mount = MoxMountOf(Path);
    }
    if (Kind.Mount) {
        // The name tells FUSE's subtypes and WSL's drives apart; the magic
        // stays the judge of what is shared, so the name may only add to it.
        if (const TMoxFileSystem* Named = MoxFileSystemByName(TableName(*Kind.Mount))) {
            // A name whose entry has a different, nonzero magic does not replace the entry;
            // Kind.Name still shows the mount's type.
            if (Kind.Entry == nullptr || Named->Magic == 0 || Named->Magic == Kind.Entry->Magic) {
                Kind.Entry = Named;
            }
        }
        Kind.Name = TableName(*Kind.Mount);
    } else if (Kind.Entry != nullptr) {
        Kind.Name = std::string(Kind.Entry->Name);
    } else {
        char Hex[40];
        // With neither statfs nor a mount this gives "statfs type 0x0".
        std::snprintf(Hex, sizeof Hex, "statfs type 0x%llx", static_cast<unsigned long long>(Magic));
        Kind.Name = Hex;
    }
    // Looked up again because Entry may now be the named one, which must not turn a shared magic
    // into a local folder.
    const TMoxFileSystem* ByMagic = HaveMagic ? MoxFileSystemByMagic(Magic) : nullptr;
    Kind.Shared = !HaveMagic || (ByMagic != nullptr && ByMagic->Shared) || (Kind.Entry != nullptr && Kind.Entry->Shared);
    Kind.NeedsHostGate = Kind.Entry != nullptr && Kind.Entry->HostGate;
    return Kind;
}

std::vector<TMoxFlockEntry> ReadFlockTable() {
    std::vector<TMoxFlockEntry> Table;
    std::ifstream Locks("/proc/locks");
    for (std::string Line; std::getline(Locks, Line);) {
        // Lines that do not parse are skipped; an unreadable /proc/locks gives an empty table, the
        // same as no locks.
        if (std::optional<TMoxFlockEntry> Entry = MoxParseFlockLine(Line)) {
            Table.push_back(*Entry);
        }
    }
    return Table;
}

std::string TableName(const TMoxMount& Mount) {
    if (Mount.FsType == "9p") {
        for (const std::string& Option : Mount.Options) {
            // A prefix match, since more may follow the name within the same option.
            if (Option.starts_with("aname=drvfs")) {
                return "drvfs";
            }
        }
    }
    return Mount.FsType;
}

}  // namespace moxlocker_detail
