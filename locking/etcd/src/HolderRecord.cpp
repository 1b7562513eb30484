// The holder record: what a key's value says about who holds it.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "MoxLockerEtcd.h"

namespace MoxLockerEtcd {
namespace {

// Percent-encodes what would break the line apart: spaces, '=', '%' and
// every byte outside printable ASCII.
std::string Encode(std::string_view Text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string Result;
    for (char C : Text) {
        // Plain char may be signed; without the cast a byte of 0x80 or more could be negative and
        // index outside Hex.
        const auto Byte = static_cast<unsigned char>(C);
        if (Byte <= 0x20 || Byte >= 0x7f || C == '=' || C == '%') {
            Result += '%';
            // The high four bits come first, then the low four: a space, 0x20, becomes "%20".
            Result += Hex[Byte >> 4];
            Result += Hex[Byte & 15];
        } else {
            Result += C;
        }
    }
    return Result;
}

int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
}

// Reverses Encode, taking lowercase hex digits too. A '%' without two hex digits after it makes
// the whole text invalid; other bytes pass through as they are.
std::optional<std::string> Decode(std::string_view Text) {
    std::string Result;
    for (std::size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '%') {
            Result += Text[I];
            continue;
        }
        // Both digits must lie inside Text: "%4" has size 2, so at I = 0 the test 2 >= 2 rejects
        // it.
        if (I + 2 >= Text.size()) return std::nullopt;
        const int High = HexDigit(Text[I + 1]);
        const int Low = HexDigit(Text[I + 2]);
        if (High < 0 || Low < 0) return std::nullopt;
        Result += static_cast<char>(High * 16 + Low);
        I += 2;
    }
    return Result;
}

}  // namespace

THolder ThisHolder() {
    // Host, user and program are looked up once per process (getpwuid reads
    // the user database); a forked child looks again for its own pid.
    static std::mutex Mutex;
    static THolder Cached;
    THolder Holder;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // After a fork the child inherits Cached with the parent's pid, so the mismatch makes it
        // fill the record anew.
        if (Cached.Pid != getpid()) {
            Cached = THolder();
            char Host[256] = {};
            // The last byte of the zeroed buffer is never offered to gethostname, so even a name
            // that fills the rest stays terminated. On failure Host keeps its default.
            if (gethostname(Host, sizeof Host - 1) == 0) Cached.Host = Host;
            Cached.Pid = getpid();
            if (const passwd* User = getpwuid(geteuid())) {
                Cached.User = User->pw_name;
            } else {
                // A user id without an entry in the user database is recorded as its number.
                Cached.User = std::to_string(geteuid());
            }
            Cached.Program = program_invocation_short_name;
        }
        // Copied while the lock is held, as another thread may be filling Cached. The time is set
        // on the copy alone, so each call reports its own.
        Holder = Cached;
    }
    const std::time_t Now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm Utc{};
    gmtime_r(&Now, &Utc);
    char Time[32];
    std::strftime(Time, sizeof Time, "%Y-%m-%dT%H:%M:%SZ", &Utc);
    Holder.Time = Time;
    return Holder;
}

// Fields are separated by single spaces, and Encode leaves no space or '=' in a value, so
// ParseHolderRecord can split the line again.
std::string FormatHolderRecord(const THolder& Holder) {
    return "v=1 host=" + Encode(Holder.Host) + " pid=" + std::to_string(Holder.Pid) + " user=" + Encode(Holder.User) +
           " program=" + Encode(Holder.Program) + " time=" + Encode(Holder.Time);
}

// Takes fields in any order, and the last of a repeated name wins. Fields with unknown names are
// skipped, though their values must still decode. Without v=1 there is no result, so an empty
// record gives none; other absent fields keep THolder's defaults.
std::optional<THolder> ParseHolderRecord(std::string_view Record) {
    THolder Holder;
    bool Versioned = false;
    while (!Record.empty()) {
        const std::size_t Space = Record.find(' ');
        std::string_view Field = Record.substr(0, Space);
        Record = Space == std::string_view::npos ? std::string_view() : Record.substr(Space + 1);
        // Doubled, leading or trailing spaces yield empty fields, which are harmless.
        if (Field.empty()) continue;
        const std::size_t Eq = Field.find('=');
        if (Eq == std::string_view::npos) return std::nullopt;
        const std::string_view Name = Field.substr(0, Eq);
        const std::optional<std::string> Value = Decode(Field.substr(Eq + 1));
        if (!Value) return std::nullopt;
        if (Name == "v") {
            if (*Value != "1") return std::nullopt;
            Versioned = true;
        } else if (Name == "host") {
            Holder.Host = *Value;
        } else if (Name == "pid") {
            // Eighteen digits reach at most 999999999999999999, which fits a long long, so stoll
            // below can't throw. A sign is refused as a non-digit.
            if (Value->empty() || Value->size() > 18 || Value->find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            Holder.Pid = std::stoll(*Value);
        } else if (Name == "user") {
            Holder.User = *Value;
        } else if (Name == "program") {
            Holder.Program = *Value;
        } else if (Name == "time") {
            Holder.Time = *Value;
        }
    }
    if (!Versioned) return std::nullopt;
    return Holder;
}

std::string DescribeHolder(const THolder& Holder) {
    // A record is anybody's text: nothing in it may reach a terminal as a
    // control sequence.
    auto Printable = [](std::string Text) {
        // Decoding can bring control bytes back: "%1B" becomes the escape byte, shown here as '?'.
        for (char& C : Text) {
            const auto Byte = static_cast<unsigned char>(C);
            if (Byte < 0x20 || Byte == 0x7f) C = '?';
        }
        return Text;
    };
    // The pid is always shown, the other parts only when filled, for example "pid 42 (backup) of
    // root on host db1".
    std::string Text = "pid " + std::to_string(Holder.Pid);
    if (!Holder.Program.empty()) Text += " (" + Printable(Holder.Program) + ")";
    if (!Holder.User.empty()) Text += " of " + Printable(Holder.User);
    if (!Holder.Host.empty()) Text += " on host " + Printable(Holder.Host);
    if (!Holder.Time.empty()) Text += " since " + Printable(Holder.Time);
    return Text;
}

}  // namespace MoxLockerEtcd
