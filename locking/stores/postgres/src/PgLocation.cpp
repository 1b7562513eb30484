/*
 * Turns a store location into what a session needs: a URI that libpq accepts, the decoded key
 * prefix, a display text, a connect timeout and the secrets to hide. The parser collects the
 * password from the URI text first, so that a later libpq complaint can be scrubbed of it. It then
 * rebuilds the URI without the store's own option and has libpq parse the result, reading the
 * timeout and a password option back from there. Bad input ends in an EMoxLockerException.
 */
#include "PgLocation.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "MoxLockStore.h"

namespace moxlocker_postgres {

namespace {

int HexValue(char Char) {
    if (Char >= '0' && Char <= '9') return Char - '0';
    if (Char >= 'a' && Char <= 'f') return Char - 'a' + 10;
    if (Char >= 'A' && Char <= 'F') return Char - 'A' + 10;
    return -1;
}

// The password of the URI's user-info, raw: "user:SECRET@host".
std::string UriPassword(std::string_view Location) {
    const std::size_t Start = Location.find("://");
    if (Start == std::string_view::npos) return {};
    std::string_view Rest = Location.substr(Start + 3);
    // Cut at the path or query first, so that an '@' in an option is not taken for the end of the
    // user-info.
    Rest = Rest.substr(0, Rest.find_first_of("/?"));
    const std::size_t At = Rest.rfind('@');
    if (At == std::string_view::npos) return {};
    const std::size_t Colon = Rest.substr(0, At).find(':');
    if (Colon == std::string_view::npos) return {};
    // For "app:pw@db" the colon is at 3 and the '@' at 6, so two characters from 4 on are taken:
    // "pw".
    return std::string(Rest.substr(Colon + 1, At - Colon - 1));
}

}  // namespace

// "%41" gives 4 * 16 + 1 = 65, 'A'. A '%' with fewer than two hex digits after it fails, and
// Decoded then keeps what came before it.
bool PercentDecode(std::string_view Text, std::string& Decoded) {
    Decoded.clear();
    for (std::size_t Index = 0; Index < Text.size(); ++Index) {
        if (Text[Index] != '%') {
            Decoded += Text[Index];
            continue;
        }
        const int High = Index + 1 < Text.size() ? HexValue(Text[Index + 1]) : -1;
        const int Low = Index + 2 < Text.size() ? HexValue(Text[Index + 2]) : -1;
        if (High < 0 || Low < 0) return false;
        Decoded += static_cast<char>(High * 16 + Low);
        // With the loop's own step this passes all three characters of the escape.
        Index += 2;
    }
    return true;
}

std::string Scrubbed(std::string Text, const std::vector<std::string>& Secrets) {
    for (const std::string& Secret : Secrets) {
        // An empty text is found at every position, so the loop below would insert stars without
        // end.
        if (Secret.empty()) continue;
        // The search resumes behind the three stars just written, so a secret that itself contains
        // '*' cannot match them again.
        for (std::size_t At = Text.find(Secret); At != std::string::npos; At = Text.find(Secret, At + 3)) {
            Text.replace(At, Secret.size(), "***");
        }
    }
    return Text;
}

TPgLocation ParsePgLocation(const std::string& Location) {
    TPgLocation Parsed;
    Parsed.Display = MoxLocationForDisplay(Location);
    const std::string Password = UriPassword(Location);
    if (!Password.empty()) {
        Parsed.Secrets.push_back(Password);
        std::string Decoded;
        // Messages may quote either form; a password with a malformed escape is kept raw only.
        if (PercentDecode(Password, Decoded) && Decoded != Password) Parsed.Secrets.push_back(Decoded);
    }
    const std::string Scheme = MoxLocationScheme(Location);
    if (Scheme != "postgresql" && Scheme != "postgres") {
        throw EMoxLockerException("not a PostgreSQL location (postgresql://...)");
    }
    // The query, without "prefix": every other option goes to libpq as it was.
    const std::size_t Query = Location.find('?');
    Parsed.Uri = Location.substr(0, Query);
    // To libpq the path is the database's name: ".../appdb" and ".../appdb/"
    // are one database, so one key space (the prefix option names the keys).
    const std::size_t Hosts = Parsed.Uri.find("://");
    if (Parsed.Uri.size() > Hosts + 3 && Parsed.Uri.back() == '/' &&
        Parsed.Uri.find('/', Hosts + 3) != std::string::npos) {
        Parsed.Uri.pop_back();
    }
    if (Query != std::string::npos) {
        std::string Kept;
        bool HavePrefix = false;
        std::string_view Options = std::string_view(Location).substr(Query + 1);
        while (!Options.empty()) {
            const std::size_t End = Options.find('&');
            const std::string_view Option = Options.substr(0, End);
            // Moved on before the option is looked at, so each continue below still makes
            // progress.
            Options = End == std::string_view::npos ? std::string_view() : Options.substr(End + 1);
            if (Option.substr(0, 7) == "prefix=") {
                if (HavePrefix) throw EMoxLockerException("the option prefix is given twice");
                HavePrefix = true;
                if (!PercentDecode(Option.substr(7), Parsed.Prefix)) {
                    throw EMoxLockerException("the option prefix has a malformed %-escape");
                }
                continue;
            }
            if (Option.empty()) continue;
            // The separator depends on what was kept, not on the position: "?prefix=a&x=1&&y=2"
            // becomes "?x=1&y=2", and a lone prefix leaves no '?' at all.
            Kept += Kept.empty() ? "?" : "&";
            Kept += Option;
        }
        Parsed.Uri += Kept;
    }
    // libpq's own parser says what it cannot use: an unknown option, a bad
    // escape, a malformed host. Its text may quote the URI, hence the scrub.
    char* Error = nullptr;
    PQconninfoOption* Options = PQconninfoParse(Parsed.Uri.c_str(), &Error);
    if (Options == nullptr) {
        std::string Text = Error != nullptr ? Error : "out of memory";
        // libpq allocated the message, so libpq frees it, after the copy into Text.
        PQfreemem(Error);
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) Text.pop_back();
        throw EMoxLockerException("malformed PostgreSQL location: " + Scrubbed(Text, Parsed.Secrets));
    }
    for (PQconninfoOption* Option = Options; Option->keyword != nullptr; ++Option) {
        // libpq lists every option it knows; those the URI does not set have no value.
        if (Option->val == nullptr) continue;
        const std::string Keyword = Option->keyword;
        // Also catches a password given as an option in the query, which UriPassword does not look
        // at.
        if (Keyword == "password" && *Option->val != '\0') Parsed.Secrets.push_back(Option->val);
        if (Keyword == "connect_timeout") {
            char* End = nullptr;
            const long Seconds = std::strtol(Option->val, &End, 10);
            // Refuses an empty value, trailing text such as "5s", and negative numbers.
            if (End == Option->val || *End != '\0' || Seconds < 0) {
                // The option list is a plain C allocation, so it is freed by hand before the
                // throw.
                PQconninfoFree(Options);
                throw EMoxLockerException("the option connect_timeout is no number of seconds");
            }
            // libpq takes 0 for "forever" and raises 1 to 2; a take must end.
            Parsed.ConnectTimeout = Seconds == 0 ? 5 : static_cast<int>(Seconds < 2 ? 2 : Seconds);
        }
    }
    PQconninfoFree(Options);
    return Parsed;
}

}  // namespace moxlocker_postgres
