// The one reader of the kernel's tables of mounts and of flocks. A line of
// /proc/self/mountinfo is
//   id parent major:minor root mount-point mount-options [optional...] - type source super-options
// with space, tab, newline, '#' and backslash inside a field written as \ooo,
// and a comma inside an option's value written the same way.
#include "MoxFileSystems.h"
#include "Mounts.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

bool IsOctal(char Char, char Highest) { return Char >= '0' && Char <= Highest; }

// Undoes \ooo. A backslash that starts no escape stays as it is.
std::string Unescape(std::string_view Field) {
    std::string Out;
    Out.reserve(Field.size());
    for (std::size_t I = 0; I < Field.size(); ++I) {
        if (Field[I] == '\\' && I + 3 < Field.size() && IsOctal(Field[I + 1], '3') &&
            IsOctal(Field[I + 2], '7') && IsOctal(Field[I + 3], '7')) {
            Out += static_cast<char>((Field[I + 1] - '0') * 64 + (Field[I + 2] - '0') * 8 + (Field[I + 3] - '0'));
            I += 3;
        } else {
            Out += Field[I];
        }
    }
    return Out;
}

// The fields between single separators; with SkipEmpty, runs of separators
// count as one.
std::vector<std::string_view> Split(std::string_view Line, char Separator, bool SkipEmpty) {
    std::vector<std::string_view> Fields;
    std::size_t Start = 0;
    for (;;) {
        const std::size_t End = Line.find(Separator, Start);
        const std::string_view Field = Line.substr(Start, End == std::string_view::npos ? End : End - Start);
        if (!Field.empty() || !SkipEmpty) {
            Fields.push_back(Field);
        }
        if (End == std::string_view::npos) {
            return Fields;
        }
        Start = End + 1;
    }
}

bool ParseUnsigned(std::string_view Text, unsigned& Value) {
    if (Text.empty() || Text.size() > 9) {
        return false;
    }
    Value = 0;
    for (const char Digit : Text) {
        if (Digit < '0' || Digit > '9') {
            return false;
        }
        Value = Value * 10 + static_cast<unsigned>(Digit - '0');
    }
    return true;
}

void AppendOptions(std::string_view List, std::vector<std::string>& Options) {
    for (const std::string_view Option : Split(List, ',', true)) {
        Options.push_back(Unescape(Option));
    }
}

}  // namespace

std::optional<TMoxMount> MoxParseMountInfoLine(std::string_view Line) {
    if (!Line.empty() && Line.back() == '\n') {
        Line.remove_suffix(1);
    }
    const std::vector<std::string_view> Fields = Split(Line, ' ', true);
    std::size_t Dash = 6;
    while (Dash < Fields.size() && Fields[Dash] != "-") {
        ++Dash;
    }
    // Six fields before the separator, and at least the type and the source after it.
    if (Fields.size() < 7 || Dash + 2 >= Fields.size()) {
        return std::nullopt;
    }
    TMoxMount Mount;
    const std::string_view Device = Fields[2];
    const std::size_t Colon = Device.find(':');
    if (Colon == std::string_view::npos || !ParseUnsigned(Device.substr(0, Colon), Mount.Major) ||
        !ParseUnsigned(Device.substr(Colon + 1), Mount.Minor)) {
        return std::nullopt;
    }
    Mount.Root = Unescape(Fields[3]);
    Mount.MountPoint = Unescape(Fields[4]);
    Mount.FsType = Unescape(Fields[Dash + 1]);
    Mount.Source = Unescape(Fields[Dash + 2]);
    AppendOptions(Fields[5], Mount.Options);
    if (Dash + 3 < Fields.size()) {
        AppendOptions(Fields[Dash + 3], Mount.Options);
    }
    return Mount;
}

std::optional<TMoxMount> MoxFindMount(std::string_view MountInfoText, const std::string& CanonicalPath,
                                      unsigned Major, unsigned Minor) {
    std::optional<TMoxMount> Best;
    bool BestOnDevice = false;
    for (const std::string_view Line : Split(MountInfoText, '\n', true)) {
        std::optional<TMoxMount> Mount = MoxParseMountInfoLine(Line);
        if (!Mount) {
            continue;
        }
        const std::string& Point = Mount->MountPoint;
        const bool Above = Point == "/" || CanonicalPath == Point ||
                           (CanonicalPath.starts_with(Point) && CanonicalPath[Point.size()] == '/');
        if (!Above) {
            continue;
        }
        // The deepest mount point wins, since a mount hides what lies under
        // it. Among mounts on one point, the latest lies on top - unless an
        // earlier one is of the path's own device (a file opened before the
        // mount on top was made). A btrfs subvolume reports a device of its
        // own that no mount shows, so a mount of another device still counts.
        const bool OnDevice = Mount->Major == Major && Mount->Minor == Minor;
        if (!Best || Point.size() > Best->MountPoint.size() ||
            (Point.size() == Best->MountPoint.size() && (OnDevice || !BestOnDevice))) {
            Best = std::move(Mount);
            BestOnDevice = OnDevice;
        }
    }
    return Best;
}

std::optional<TMoxMount> MoxMountOf(const std::string& Path) {
    char Resolved[PATH_MAX];
    struct stat Info;
    if (::realpath(Path.c_str(), Resolved) == nullptr || ::stat(Resolved, &Info) != 0) {
        return std::nullopt;
    }
    std::ifstream File("/proc/self/mountinfo");
    if (!File) {
        return std::nullopt;
    }
    std::ostringstream Text;
    Text << File.rdbuf();
    return MoxFindMount(Text.view(), Resolved, major(Info.st_dev), minor(Info.st_dev));
}

std::optional<long> MoxNfsLeaseSeconds(std::string_view MountStatsText, std::string_view MountPoint) {
    bool Ours = false;
    while (!MountStatsText.empty()) {
        const std::size_t End = std::min(MountStatsText.find('\n'), MountStatsText.size());
        const std::string_view Line = MountStatsText.substr(0, End);
        MountStatsText.remove_prefix(std::min(End + 1, MountStatsText.size()));
        if (Line.starts_with("device ")) {
            const std::size_t On = Line.find(" mounted on ");
            Ours = On != std::string_view::npos && Line.substr(On + 12).starts_with(MountPoint) &&
                   Line.substr(On + 12 + MountPoint.size()).starts_with(" with fstype nfs4");
            continue;
        }
        const std::size_t Lease = Line.find("lease_time=");
        if (!Ours || Line.find("nfsv4:") == std::string_view::npos || Lease == std::string_view::npos) {
            continue;
        }
        long Seconds = 0;
        bool Digits = false;
        for (std::size_t At = Lease + 11; At < Line.size() && Line[At] >= '0' && Line[At] <= '9' && Seconds < 1'000'000;
             ++At) {
            Seconds = Seconds * 10 + (Line[At] - '0');
            Digits = true;
        }
        return Digits && Seconds > 0 ? std::optional<long>(Seconds) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<long> MoxNfsLeaseSecondsOf(std::string_view MountPoint) {
    std::ifstream File("/proc/self/mountstats");
    if (!File) {
        return std::nullopt;
    }
    std::ostringstream Text;
    Text << File.rdbuf();
    return MoxNfsLeaseSeconds(Text.view(), MountPoint);
}

std::optional<TMoxFlockEntry> MoxParseFlockLine(std::string_view Line) {
    std::istringstream In{std::string(Line)};
    std::string Ordinal, Kind, Advisory, Access, Where;
    TMoxFlockEntry Entry;
    // A waiter's line has "->" where the holder's has its kind.
    if (!(In >> Ordinal >> Kind) || Kind != "FLOCK" || !(In >> Advisory >> Access >> Entry.Pid >> Where) ||
        (Access != "WRITE" && Access != "READ")) {
        return std::nullopt;
    }
    Entry.Exclusive = Access == "WRITE";
    // "fe:00:10953204": every part plain digits, as sscanf would not check.
    const auto Number = [](std::string_view Text, int Base, unsigned long long& Value) {
        const std::string_view Digits = Base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
        if (Text.empty() || Text.size() > (Base == 16 ? 16u : 20u) || Text.find_first_not_of(Digits) != std::string_view::npos) {
            return false;
        }
        Value = std::strtoull(std::string(Text).c_str(), nullptr, Base);
        return true;
    };
    const std::string_view Id = Where;
    const std::size_t First = Id.find(':');
    const std::size_t Second = First == std::string_view::npos ? First : Id.find(':', First + 1);
    unsigned long long Major = 0, Minor = 0;
    if (Second == std::string_view::npos || !Number(Id.substr(0, First), 16, Major) ||
        !Number(Id.substr(First + 1, Second - First - 1), 16, Minor) ||
        !Number(Id.substr(Second + 1), 10, Entry.Inode) || Major > UINT_MAX || Minor > UINT_MAX) {
        return std::nullopt;
    }
    Entry.Major = static_cast<unsigned>(Major);
    Entry.Minor = static_cast<unsigned>(Minor);
    return Entry;
}
