/*
 * Turns holder records into text and back, and collects from the system the facts that identify a
 * process. Formatting and parsing share one encoding and one strict number reader, so a value
 * written here reads back the same; LastTokenIn tries the strict parser first and falls back to
 * the token field alone. Facts that stay the same across a fork are read once into a static, while
 * the start time is cached per thread and read again when the process changes. ThisProcess builds
 * its holder from both, and LocalProcess reads another process's entries under /proc afresh on
 * every call.
 */
#include "HolderRecord.h"

#include "MoxLockStore.h"
#include "MoxHolderRecord.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// Every record starts with this text, and ParseHolderRecord accepts only this version.
constexpr std::string_view kVersion = "moxlock-holder/1";

// The bytes a value may hold unescaped. Space, '=', '%' and newline are left out because they
// separate fields, names, escapes and records.
bool PlainByte(char Char) {
    return (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z') || (Char >= '0' && Char <= '9') ||
           Char == '.' || Char == '_' || Char == ':' || Char == '/' || Char == '+' || Char == '@' || Char == '-';
}

// Escapes each other byte as '%' and two hex digits: "a b" becomes "a%20b", and a '%' itself
// becomes "%25", so decoding is unambiguous.
std::string Encode(std::string_view Value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string Out;
    for (const char Char : Value) {
        if (PlainByte(Char)) {
            Out += Char;
        } else {
            // Where char is signed, a byte such as 0xC3 is negative and would index before kHex;
            // as unsigned it gives 12 and 3, hence "%C3".
            const auto Byte = static_cast<unsigned char>(Char);
            Out += '%';
            Out += kHex[Byte >> 4];
            Out += kHex[Byte & 15];
        }
    }
    return Out;
}

// The value of one hex digit in either case, or -1 for another character; Encode writes upper
// case, but other writers may not.
int HexValue(char Char) {
    if (Char >= '0' && Char <= '9') return Char - '0';
    if (Char >= 'A' && Char <= 'F') return Char - 'A' + 10;
    if (Char >= 'a' && Char <= 'f') return Char - 'a' + 10;
    return -1;
}

// Undoes Encode and refuses what a writer should have escaped: a raw byte outside PlainByte, or a
// '%' without two hex digits, gives nothing. An empty value decodes to an empty string.
std::optional<std::string> Decode(std::string_view Value) {
    std::string Out;
    for (std::size_t At = 0; At < Value.size(); ++At) {
        if (Value[At] != '%') {
            if (!PlainByte(Value[At])) return std::nullopt;
            Out += Value[At];
            continue;
        }
        // Both digits must lie inside the value: "%41" has size 3 and passes with At 0, while "%4"
        // is refused.
        if (At + 2 >= Value.size()) return std::nullopt;
        const int High = HexValue(Value[At + 1]);
        const int Low = HexValue(Value[At + 2]);
        if (High < 0 || Low < 0) return std::nullopt;
        Out += static_cast<char>(High * 16 + Low);
        At += 2;
    }
    return Out;
}

// Accepts only digits, the whole text and at most 20 of them, the length of the largest 64-bit
// value; leading zeros are fine, and a number too large for Number fails. Out may be set even on
// failure ("12x" stores 12), so callers must check the result.
template <typename Number>
bool ParseDecimal(std::string_view Text, Number& Out) {
    if (Text.empty() || Text.size() > 20 || Text.front() == '+' || Text.front() == '-') return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Out);
    return Error == std::errc() && End == Text.data() + Text.size();
}

// The line without its newline, or an empty string when the file cannot be read; callers get no
// error.
std::string FirstLineOf(const char* Path) {
    std::ifstream In(Path);
    std::string Line;
    std::getline(In, Line);
    return Line;
}

struct TProcessFacts {
    std::string Host;
    std::string BootId;
    std::string User;
    std::string Program;
};

// Falls back to the number in decimal when the user database has no entry, the look-up fails or
// the entry does not fit the buffer. The name points into Buffer, so it is copied out before
// returning.
std::string UserName(uid_t Uid) {
    std::vector<char> Buffer(1024);
    struct passwd Entry;
    struct passwd* Found = nullptr;
    if (::getpwuid_r(Uid, &Entry, Buffer.data(), Buffer.size(), &Found) == 0 && Found != nullptr) {
        return Found->pw_name;
    }
    return std::to_string(Uid);
}

// The static's initialiser runs once even when several threads arrive together. A forked child
// inherits the result, and a later change of user or host name does not show.
const TProcessFacts& Facts() {
    static const TProcessFacts Instance = [] {
        TProcessFacts Made;
        char Name[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte ends the name even if
        // it was cut.
        if (::gethostname(Name, sizeof Name - 1) == 0) Made.Host = Name;
        Made.BootId = FirstLineOf("/proc/sys/kernel/random/boot_id");
        Made.User = UserName(::geteuid());
        Made.Program = FirstLineOf("/proc/self/comm");
        return Made;
    }();
    return Instance;
}

// /proc/PID/stat: "pid (comm) state ppid ..."; the comm may hold spaces and
// parentheses, so fields are counted from the last ')'. Field 22 is the
// start time.
std::optional<std::uint64_t> StartTimeFromStat(const std::string& Stat) {
    const std::size_t Close = Stat.rfind(')');
    if (Close == std::string::npos) return std::nullopt;
    // Skips ") " to land on the state, field 3; the loop then steps over 19 spaces to reach field
    // 22.
    std::size_t At = Close + 2;
    for (int Field = 3; Field < 22; ++Field) {
        At = Stat.find(' ', At);
        if (At == std::string::npos) return std::nullopt;
        ++At;
    }
    const std::size_t End = Stat.find(' ', At);
    std::uint64_t Start = 0;
    if (!ParseDecimal(std::string_view(Stat).substr(At, End - At), Start)) return std::nullopt;
    return Start;
}

// Files under /proc do not tell their size in advance, so the text is read to its end. A missing
// process reads as empty and gives nothing.
std::optional<std::uint64_t> StartTimeIn(const std::string& StatPath) {
    std::ifstream In(StatPath);
    const std::string Stat((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (Stat.empty()) return std::nullopt;
    return StartTimeFromStat(Stat);
}

// This process's start time, kept per thread so that no lock is needed. A
// fork makes another process that inherits it: the child forgets it at the
// fork, for the pid may not tell (pid 1 of a new pid namespace forked from
// pid 1 of another), and also when its pid changed (a clone that runs no
// fork handlers).
struct TKnownStart {
    // 0 means nothing is known yet: no process sees 0 as its own pid, so the first comparison in
    // ThisProcess fails and the time is read.
    long long Pid = 0;
    std::uint64_t Start = 0;
};
thread_local TKnownStart tKnownStart;

// A forked child has only the thread that called fork, so clearing that thread's copy is enough.
void ForgetStartInChild() { tKnownStart = {}; }

// Tokens are written with all 20 digits: the token then always sits at the
// same bytes of the file, so a write torn inside it leaves the digits of the
// new token before those of the old, which is never less than the old one.
std::string TokenDigits(std::uint64_t Token) {
    // Room for 20 digits and the terminating zero.
    char Digits[21];
    std::snprintf(Digits, sizeof Digits, "%020llu", static_cast<unsigned long long>(Token));
    return Digits;
}

// What FormatHolderRecord and FormatFreeRecord write before the token's digits; it must change
// together with kVersion and the field order.
constexpr std::string_view kTokenLead = "moxlock-holder/1 token=";

}  // namespace

std::string FormatHolderRecord(const TMoxHolder& Holder, std::uint64_t Through) {
    std::string Out(kVersion);
    // With token 7 and Through 70 the record says token=70 (padded to 20 digits) and held=7.
    // Without a larger Through there is no "held", and the parser takes the token as the holder's
    // own.
    if (Through > Holder.FencingToken) {
        Out += " token=" + TokenDigits(Through);
        Out += " held=" + std::to_string(Holder.FencingToken);
    } else {
        Out += " token=" + TokenDigits(Holder.FencingToken);
    }
    Out += " host=" + Encode(Holder.Host);
    Out += " boot=" + Encode(Holder.BootId);
    Out += " pid=" + std::to_string(Holder.Pid);
    Out += " start=" + std::to_string(Holder.ProcessStart);
    Out += " user=" + Encode(Holder.User);
    Out += " program=" + Encode(Holder.Program);
    Out += " since=" + std::to_string(Holder.Since);
    Out += '\n';
    return Out;
}

std::string FormatFreeRecord(std::uint64_t Token) {
    return std::string(kVersion) + " token=" + TokenDigits(Token) + " state=free\n";
}

// The result may exceed Length by a few bytes, as the field needs at least the 5 of " pad=": 100
// bytes padded to 120 get 15 dashes, but 118 become 123. An empty record stays empty, having no
// newline to insert before.
std::string PaddedRecord(std::string Record, std::size_t Length) {
    if (Record.size() >= Length || Record.empty()) {
        return Record;
    }
    constexpr std::string_view kPad = " pad=";
    const std::size_t Missing = Length - Record.size();
    std::string Pad(kPad);
    Pad.append(Missing > kPad.size() ? Missing - kPad.size() : 0, '-');
    Record.insert(Record.size() - 1, Pad);  // before the line's end
    return Record;
}

TLastToken LastTokenIn(std::string_view Text) {
    if (Text.empty()) {
        return {true, 0};
    }
    // The length is given because the literal holds a NUL, which would otherwise end it. A NUL
    // stops the line too, but only a newline counts as its proper end.
    const std::size_t End = Text.find_first_of(std::string_view("\n\0", 2));
    const bool LineEnds = End != std::string_view::npos && Text[End] == '\n';
    if (LineEnds) {
        if (const std::optional<THolderRecord> Whole = ParseHolderRecord(Text.substr(0, End + 1))) {
            return {true, Whole->Token};
        }
    }
    // A first line that is not a whole record: its token still counts if
    // the field is whole, ended by a space or by the line's end.
    const std::string_view Line = Text.substr(0, End);
    if (Line.substr(0, kTokenLead.size()) != kTokenLead) {
        return {false, 0};
    }
    const std::string_view Rest = Line.substr(kTokenLead.size());
    const std::size_t Space = Rest.find(' ');
    // "token=12" with nothing after it may be the start of a longer number, so it must not be
    // taken for 12.
    if (Space == std::string_view::npos && !LineEnds) {
        return {false, 0};  // cut short inside the token
    }
    std::uint64_t Token = 0;
    if (!ParseDecimal(Rest.substr(0, Space), Token)) {
        return {false, 0};
    }
    return {true, Token};
}

// All or nothing: one bad field discards the whole record. A repeated token, held, host or pid is
// refused; for the other known text and number fields the last one counts.
std::optional<THolderRecord> ParseHolderRecord(std::string_view Text) {
    if (Text.size() > kMaxHolderRecord || Text.empty() || Text.back() != '\n') return std::nullopt;
    Text.remove_suffix(1);
    if (Text.find('\n') != std::string_view::npos) return std::nullopt;
    // The version must be followed by a space or the end, or "moxlock-holder/10" would pass as
    // version 1.
    if (Text.substr(0, kVersion.size()) != kVersion ||
        (Text.size() > kVersion.size() && Text[kVersion.size()] != ' ')) {
        return std::nullopt;
    }
    THolderRecord Record;
    bool HaveToken = false, HaveHeld = false, HaveHost = false, HavePid = false, Free = false;
    std::uint64_t Held = 0;
    std::string_view Rest = Text.substr(kVersion.size());
    while (!Rest.empty()) {
        // Each round starts at the space before a field. Two spaces in a row or one at the end
        // leave an empty field, which has no '=' and is refused.
        if (Rest.front() != ' ') return std::nullopt;
        Rest.remove_prefix(1);
        const std::size_t End = Rest.find(' ');
        const std::string_view Field = Rest.substr(0, End);
        Rest = End == std::string_view::npos ? std::string_view() : Rest.substr(End);
        const std::size_t Equals = Field.find('=');
        if (Equals == std::string_view::npos || Equals == 0) return std::nullopt;
        const std::string_view Name = Field.substr(0, Equals);
        // Decoded before the name is looked at, so a badly encoded value spoils the record even in
        // an unknown field.
        const std::optional<std::string> Value = Decode(Field.substr(Equals + 1));
        if (!Value) return std::nullopt;
        bool Ok = true;
        if (Name == "token") {
            Ok = !HaveToken && ParseDecimal(*Value, Record.Token);
            HaveToken = true;
        } else if (Name == "held") {
            Ok = !HaveHeld && ParseDecimal(*Value, Held) && Held > 0;
            HaveHeld = true;
        } else if (Name == "host") {
            Ok = !HaveHost && !Value->empty();
            Record.Holder.Host = *Value;
            HaveHost = true;
        } else if (Name == "pid") {
            Ok = !HavePid && ParseDecimal(*Value, Record.Holder.Pid) && Record.Holder.Pid > 0;
            HavePid = true;
        } else if (Name == "boot") {
            Record.Holder.BootId = *Value;
        } else if (Name == "start") {
            Ok = ParseDecimal(*Value, Record.Holder.ProcessStart);
        } else if (Name == "user") {
            Record.Holder.User = *Value;
        } else if (Name == "program") {
            Record.Holder.Program = *Value;
        } else if (Name == "since") {
            Ok = ParseDecimal(*Value, Record.Holder.Since);
        } else if (Name == "state") {
            Ok = *Value == "free";
            Free = true;
        }
        if (!Ok) return std::nullopt;
    }
    if (!HaveToken) return std::nullopt;
    // "state=free" wins over any holder fields; otherwise both host and pid are required.
    Record.Held = !Free && HaveHost && HavePid;
    if (!Free && !Record.Held) return std::nullopt;  // neither free nor a holder
    if (HaveHeld && Held > Record.Token) return std::nullopt;  // a holder's token lies within its block
    // For token=70 held=7 the holder's own token is 7, while Record.Token stays 70 for the next
    // writer to continue from.
    Record.Holder.FencingToken = HaveHeld ? Held : Record.Token;
    return Record;
}

const std::string& ThisHost() { return Facts().Host; }
const std::string& ThisBootId() { return Facts().BootId; }

std::optional<std::uint64_t> ProcessStartTime(long long Pid) { return StartTimeIn("/proc/" + std::to_string(Pid) + "/stat"); }

TMoxHolder ThisProcess() {
    TMoxHolder Me;
    const TProcessFacts& Known = Facts();
    Me.Host = Known.Host;
    Me.BootId = Known.BootId;
    Me.User = Known.User;
    Me.Program = Known.Program;
    Me.Pid = ::getpid();
    if (tKnownStart.Pid != Me.Pid) {
        // A static, so the handler is registered once per process; children inherit the
        // registration along with the flag.
        static const int Registered = ::pthread_atfork(nullptr, nullptr, ForgetStartInChild);
        (void)Registered;
        // /proc/self, not /proc/<pid>: in a pid namespace that sees the
        // host's /proc, the pid names another process there.
        tKnownStart.Start = StartTimeIn("/proc/self/stat").value_or(0);
        // Set after the read, so that an exception there leaves the pid unmatched and the next
        // call tries again.
        tKnownStart.Pid = Me.Pid;
    }
    Me.ProcessStart = tKnownStart.Start;
    return Me;
}

// The start time decides whether the process exists. If it ends during the later reads, program or
// user may stay empty, but a holder is still returned.
std::optional<TMoxHolder> LocalProcess(long long Pid) {
    const std::optional<std::uint64_t> Start = ProcessStartTime(Pid);
    if (!Start) return std::nullopt;
    TMoxHolder Holder;
    Holder.Host = ThisHost();
    Holder.BootId = ThisBootId();
    Holder.Pid = Pid;
    Holder.ProcessStart = *Start;
    const std::string Base = "/proc/" + std::to_string(Pid);
    Holder.Program = FirstLineOf((Base + "/comm").c_str());
    std::ifstream Status(Base + "/status");
    for (std::string Line; std::getline(Status, Line);) {
        if (Line.rfind("Uid:", 0) == 0) {
            unsigned long Uid = 0;
            const std::size_t At = Line.find_first_of("0123456789");
            // The line holds several ids separated by tabs; the first is taken, up to the next
            // tab.
            if (At != std::string::npos && ParseDecimal(std::string_view(Line).substr(At, Line.find('\t', At) - At), Uid)) {
                Holder.User = UserName(static_cast<uid_t>(Uid));
            }
            break;
        }
    }
    Holder.Verified = true;
    return Holder;
}

}  // namespace moxlocker_detail

std::string MoxFormatHolderRecord(const TMoxHolder& Holder) { return moxlocker_detail::FormatHolderRecord(Holder); }

// A free record and a malformed one both give nothing; callers that must tell them apart need
// ParseHolderRecord.
std::optional<TMoxHolder> MoxParseHolderRecord(std::string_view Record) {
    const std::optional<moxlocker_detail::THolderRecord> Parsed = moxlocker_detail::ParseHolderRecord(Record);
    if (!Parsed || !Parsed->Held) return std::nullopt;
    return Parsed->Holder;
}

TMoxHolder MoxThisProcessHolder() { return moxlocker_detail::ThisProcess(); }
