/*
 * Turns the text of an etcd location, together with the MOXLOCK_ETCD_ environment variables, into
 * one checked TEtcdLocation, or throws EMoxLockerException. The text is cut from the outside in:
 * scheme, options, prefix, user, then the members, which are brought to host:port form. What the
 * text says is stored first, the environment fills in what it left empty, and the rules that tie
 * several fields together are checked last. The patience for one member is computed from the
 * finished location, and nothing here keeps state between calls.
 */
#include "EtcdLocation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "MoxLockStore.h"

namespace moxlocker_etcd {
namespace {

// Why ends up in a message, so callers pass fixed texts or an option name that is known or has
// passed LooksSecret, never an option's value.
[[noreturn]] void Malformed(const std::string& Why) {
    throw EMoxLockerException("malformed etcd location: " + Why);
}

// An unset variable and an empty one look the same to callers: both count as not given.
std::string Env(const char* Name) {
    const char* Value = std::getenv(Name);
    return Value != nullptr ? std::string(Value) : std::string();
}

// "2", "0.5": a positive number of seconds.
std::chrono::milliseconds Seconds(std::string_view Name, const std::string& Text) {
    // strtod sets errno on a range error but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* End = nullptr;
    const double Value = std::strtod(Text.c_str(), &End);
    // End must reach the end of the text, so "5s" is refused. The upper bound, 365 days, also
    // keeps the cast to whole milliseconds in range.
    if (Text.empty() || End != Text.c_str() + Text.size() || errno != 0 || !std::isfinite(Value) ||
        Value <= 0 || Value > 86400.0 * 365) {
        Malformed(std::string(Name) + " must be a positive number of seconds");
    }
    // Rounded up, so that a tiny positive value never becomes zero: "0.0004" gives 1 ms, "0.5"
    // gives 500 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(Value * 1000)));
}

// One "host[:port]" of the member list; IPv6 addresses in brackets.
std::string Endpoint(std::string_view Text) {
    std::string_view Host;
    std::string_view Port;
    if (!Text.empty() && Text.front() == '[') {
        const std::size_t Close = Text.find(']');
        if (Close == std::string_view::npos) Malformed("unclosed '[' in a member address");
        // The brackets stay part of the host, since the colons inside would otherwise run into the
        // port: "[::1]" becomes "[::1]:2379".
        Host = Text.substr(0, Close + 1);
        std::string_view Rest = Text.substr(Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != ':') Malformed("junk after an IPv6 address");
            Port = Rest.substr(1);
        }
        if (Host.size() <= 2) Malformed("empty IPv6 address");
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails below:
        // "fe80::1" leaves ":1" as its port, which is not a number.
        const std::size_t Colon = Text.find(':');
        Host = Text.substr(0, Colon);
        if (Colon != std::string_view::npos) Port = Text.substr(Colon + 1);
        for (char C : Host) {
            const bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
                            C == '-' || C == '.' || C == '_';
            if (!Ok) Malformed("a member's host name has a character that no host name has");
        }
    }
    if (Host.empty()) Malformed("a member without a host");
    if (Port.empty()) return std::string(Host) + ":2379";
    unsigned long Number = 0;
    for (char C : Port) {
        if (C < '0' || C > '9') Malformed("a member's port is not a number");
        Number = Number * 10 + static_cast<unsigned long>(C - '0');
        // Checked after every digit, so a long run of digits is refused before Number can
        // overflow.
        if (Number > 65535) Malformed("a member's port is out of range");
    }
    if (Number == 0) Malformed("a member's port is out of range");
    return std::string(Host) + ":" + std::to_string(Number);
}

// Option names that look like a secret: refused, and their value never shown.
bool LooksSecret(std::string Name) {
    // Name is a copy, so lowering its case leaves the caller's spelling alone.
    for (char& C : Name) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    // Matched anywhere in the name, so "db_Password" is caught too. A new option whose name
    // contains one of these words would be refused before its value is looked at.
    for (const char* Word : {"pass", "pwd", "secret", "token", "auth", "credential"}) {
        if (Name.find(Word) != std::string::npos) return true;
    }
    return false;
}

// Decides only whether a message may repeat the name. The list must match the options that
// ParseEtcdLocation handles.
bool IsKnownOption(std::string_view Name) {
    for (const char* Known : {"lease", "dial-timeout", "timeout", "cacert", "cert", "key"}) {
        if (Name == Known) return true;
    }
    return false;
}

std::string FirstLineOf(const std::string& File) {
    std::ifstream In(File);
    std::string Line;
    // An empty file fails here as an unreadable one does; a file whose first line is blank yields
    // an empty password.
    if (!In || !std::getline(In, Line)) {
        throw EMoxLockerException("cannot read the etcd password file named by MOXLOCK_ETCD_PASSWORD_FILE");
    }
    // getline drops only the line feed, so a file with CRLF line ends would leave a carriage
    // return in the password.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

}  // namespace

TEtcdLocation ParseEtcdLocation(std::string_view Location) {
    // The prefix is used like a folder: one spelling per key space.
    if (const std::string Problem = MoxKeyPrefixProblem(Location); !Problem.empty()) {
        throw EMoxLockerException(Problem);
    }
    TEtcdLocation Result;
    std::string_view Rest;
    if (Location.substr(0, kEtcdScheme.size()) == kEtcdScheme) {
        Rest = Location.substr(kEtcdScheme.size());
    } else if (Location.substr(0, kEtcdsScheme.size()) == kEtcdsScheme) {
        Rest = Location.substr(kEtcdsScheme.size());
        Result.Tls = true;
    } else {
        Malformed("it must begin with etcd:// or etcds://");
    }

    // The options are cut off before the slash and the '@' are looked for, so a file path among
    // them cannot be taken for the prefix or a user.
    const std::size_t Query = Rest.find('?');
    std::string_view Options = Query == std::string_view::npos ? std::string_view() : Rest.substr(Query + 1);
    Rest = Rest.substr(0, Query);
    const std::size_t Slash = Rest.find('/');
    std::string_view Authority = Rest.substr(0, Slash);
    Result.Prefix = Slash == std::string_view::npos ? std::string() : std::string(Rest.substr(Slash));

    // The last '@' counts, so a user name may contain one itself.
    const std::size_t At = Authority.rfind('@');
    if (At != std::string_view::npos) {
        std::string_view UserInfo = Authority.substr(0, At);
        if (UserInfo.find(':') != std::string_view::npos) {
            // Said without repeating it: the location is what messages show.
            throw EMoxLockerException(
                "an etcd location must not contain a password (it would show in messages); "
                "set MOXLOCK_ETCD_PASSWORD or MOXLOCK_ETCD_PASSWORD_FILE instead");
        }
        if (UserInfo.empty()) Malformed("empty user name before '@'");
        Result.User = std::string(UserInfo);
        Result.UserInLocation = true;
        Authority = Authority.substr(At + 1);
    }
    if (Authority.empty()) Malformed("no member address");
    while (!Authority.empty()) {
        const std::size_t Comma = Authority.find(',');
        Result.Endpoints.push_back(Endpoint(Authority.substr(0, Comma)));
        // Needed to end the loop: npos + 1 wraps to 0, and the last member would be read again and
        // again.
        if (Comma == std::string_view::npos) break;
        Authority = Authority.substr(Comma + 1);
        if (Authority.empty()) Malformed("empty member address after ','");
    }

    bool TlsOption = false;
    while (!Options.empty()) {
        const std::size_t Amp = Options.find('&');
        std::string_view Option = Options.substr(0, Amp);
        Options = Amp == std::string_view::npos ? std::string_view() : Options.substr(Amp + 1);
        // Doubled or trailing '&' signs are harmless.
        if (Option.empty()) continue;
        const std::size_t Eq = Option.find('=');
        if (Eq == std::string_view::npos) {
            // Anything else may be a secret pasted in the wrong place.
            Malformed(IsKnownOption(Option) ? "option without a value: " + std::string(Option)
                                            : std::string("an option without a value (not shown)"));
        }
        const std::string Name(Option.substr(0, Eq));
        // Comes before the value is used or the name is repeated in the unknown-option message.
        if (LooksSecret(Name)) {
            throw EMoxLockerException(
                "an etcd location must not contain a password (it would show in messages); "
                "set MOXLOCK_ETCD_PASSWORD or MOXLOCK_ETCD_PASSWORD_FILE instead");
        }
        const std::string Value(Option.substr(Eq + 1));
        // A repeated option overwrites the earlier one, so the last counts.
        if (Name == "lease") {
            Result.LeaseTime = Seconds(Name, Value);
        } else if (Name == "dial-timeout") {
            Result.DialTimeout = Seconds(Name, Value);
        } else if (Name == "timeout") {
            Result.RequestTimeout = Seconds(Name, Value);
        } else if (Name == "cacert") {
            Result.CaFile = Value;
            TlsOption = true;
        } else if (Name == "cert") {
            Result.CertFile = Value;
            TlsOption = true;
        } else if (Name == "key") {
            Result.KeyFile = Value;
            TlsOption = true;
        } else {
            Malformed("unknown option " + Name);
        }
    }

    // UserInLocation stays false for a user taken from the environment.
    if (Result.User.empty()) Result.User = Env("MOXLOCK_ETCD_USER");
    Result.Password = Env("MOXLOCK_ETCD_PASSWORD");
    const std::string PasswordFile = Env("MOXLOCK_ETCD_PASSWORD_FILE");
    // MOXLOCK_ETCD_PASSWORD wins, and the file is then not even opened.
    if (Result.Password.empty() && !PasswordFile.empty()) Result.Password = FirstLineOf(PasswordFile);
    if (!Result.Password.empty() && Result.User.empty()) {
        throw EMoxLockerException("an etcd password is set but no user (MOXLOCK_ETCD_USER)");
    }
    if (Result.CaFile.empty()) Result.CaFile = Env("MOXLOCK_ETCD_CACERT");
    if (Result.CertFile.empty()) Result.CertFile = Env("MOXLOCK_ETCD_CERT");
    if (Result.KeyFile.empty()) Result.KeyFile = Env("MOXLOCK_ETCD_KEY");
    // Checked after the environment has filled the gaps, so a certificate from the location may
    // pair with a key from the environment.
    if (Result.CertFile.empty() != Result.KeyFile.empty()) {
        throw EMoxLockerException("an etcd client certificate needs its key, and a key its certificate");
    }
    // Only options in the location count here: TLS files named in the environment do not make a
    // plain location fail.
    if (!Result.Tls && TlsOption) Malformed("TLS files are given for a plain etcd:// location (use etcds://)");
    if (Result.Endpoints.size() > 1 && Result.LeaseTime < kShortestSharedLease) {
        throw EMoxLockerException(
            "the etcd lease must be at least 4 s with several members: a shorter one can run out while the "
            "cluster elects a new leader, and the holds on it would be lost");
    }
    return Result;
}

// With the default times, a lease of 10 s and a timeout of 5 s, several members get 1250 ms each
// in round 0 and 2500 ms from round 1 on.
std::chrono::milliseconds MemberPatience(const TEtcdLocation& Location, int Round) {
    if (Location.Endpoints.size() <= 1) return Location.RequestTimeout;
    const auto Most = Location.RequestTimeout / 2;
    auto Patience = std::max<std::chrono::milliseconds>(Location.LeaseTime / 8, std::chrono::milliseconds(250));
    // Stops once Most is reached, so a high Round cannot overflow the doubling; the last step may
    // overshoot, which the min below cuts back.
    for (int I = 0; I < Round && Patience < Most; ++I) Patience *= 2;
    return std::min(Patience, Most);
}

}  // namespace moxlocker_etcd
