/*
 * Turns the key states a store has listed into the status report, either tab-separated text or one
 * JSON object. StoreWaiters gathers the waiters into a map by key name, which goes back into
 * PrintStatus as an argument and is looked up there row by row. In text the table goes to Out,
 * while notes and waiters go to Notes; in JSON everything goes to Out and Notes stays untouched.
 */
#include "Status.h"

#include <string>

#include "Printable.h"

namespace {

// Bytes from 0x80 up pass unchanged, so the result is valid JSON only if Text is valid UTF-8.
std::string JsonString(const std::string& Text) {
    std::string Out = "\"";
    for (const char Char : Text) {
        // Where char is signed, a byte such as 0xc3 would be negative without this cast, pass the
        // test for < 0x20 and be escaped as a control character.
        const unsigned char Byte = static_cast<unsigned char>(Char);
        if (Char == '"' || Char == '\\') {
            Out += '\\';
            Out += Char;
        } else if (Byte < 0x20 || Byte == 0x7f) {
            char Escape[8];
            std::snprintf(Escape, sizeof Escape, "\\u%04x", Byte);
            Out += Escape;
        } else {
            Out += Char;
        }
    }
    return Out + "\"";
}

// As its record says, not seen from here.
bool FromRecord(const TMoxKeyHolder& Holder) {
    // Without a positive Pid the holder is printed as null or "-", so there is nothing to mark as
    // taken from a record.
    return !Holder.SeenHere && Holder.Holder.Pid > 0 && !Holder.Holder.Verified;
}

}  // namespace

// Foreign outranks Condition: such a key reads "unusable" even if its Condition is Held. Mode
// counts only for a held key.
const char* StatusState(const TMoxKeyState& Key) {
    if (Key.Foreign) return "unusable";
    switch (Key.Condition) {
    case TMoxKeyCondition::Held: return Key.Mode == TMoxLockMode::Shared ? "shared" : "held";
    case TMoxKeyCondition::Unknown: return "unknown";
    case TMoxKeyCondition::Unusable: return "unusable";
    case TMoxKeyCondition::Free: return "free";
    }
    return "unknown";
}

// A key without waiters gets no entry, and the order within each key is kept as listed.
TStatusWaiters StoreWaiters(const std::vector<TMoxKeyState>& Keys) {
    TStatusWaiters Waiters;
    for (const TMoxKeyState& Key : Keys) {
        for (const TMoxKeyWaiter& Waiter : Key.Waiters) {
            // An empty Host stands for this machine, so the host is dropped for a waiter seen
            // here.
            Waiters[Key.Key].push_back({Waiter.Waiter.Holder.Pid, Waiter.Mode == TMoxLockMode::Shared,
                                        Waiter.Waiter.SeenHere ? std::string() : Waiter.Waiter.Holder.Host});
        }
    }
    return Waiters;
}

void PrintStatus(const std::vector<TMoxKeyState>& Keys, std::FILE* Out, std::FILE* Notes, bool Json,
                 const TStatusWaiters& Waiters) {
    // Waiters is const, so operator[] cannot be used; a key that is missing yields an empty list.
    const auto WaitersOf = [&](const std::string& Key) {
        const auto Found = Waiters.find(Key);
        return Found == Waiters.end() ? std::vector<TStatusWaiter>() : Found->second;
    };
    if (Json) {
        std::fputs("{\"locks\": [", Out);
        // Empty before the first row and a comma afterwards, so no comma trails the last one.
        const char* RowSeparator = "";
        for (const TMoxKeyState& Key : Keys) {
            std::fprintf(Out, "%s\n  {\"key\": %s, \"state\": %s, \"holders\": [", RowSeparator,
                         JsonString(Printable(Key.Key)).c_str(), JsonString(StatusState(Key)).c_str());
            const char* Separator = "";
            for (const TMoxKeyHolder& Holder : Key.Holders) {
                const std::string Pid = Holder.Holder.Pid > 0 ? std::to_string(Holder.Holder.Pid) : "null";
                const std::string Host = Holder.SeenHere || Holder.Holder.Host.empty()
                                             ? "null"
                                             : JsonString(Printable(Holder.Holder.Host));
                std::fprintf(Out, "%s{\"pid\": %s, \"host\": %s, \"record\": %s}", Separator, Pid.c_str(),
                             Host.c_str(), FromRecord(Holder) ? "true" : "false");
                Separator = ", ";
            }
            std::fputs("], \"waiters\": [", Out);
            Separator = "";
            for (const TStatusWaiter& Waiter : WaitersOf(Key.Key)) {
                const std::string Pid = Waiter.Pid > 0 ? std::to_string(Waiter.Pid) : "null";
                const std::string Host = Waiter.Host.empty() ? "null" : JsonString(Printable(Waiter.Host));
                std::fprintf(Out, "%s{\"pid\": %s, \"host\": %s, \"mode\": \"%s\"}", Separator, Pid.c_str(),
                             Host.c_str(), Waiter.Shared ? "shared" : "exclusive");
                Separator = ", ";
            }
            std::fprintf(Out, "], \"note\": %s}",
                         Key.Note.empty() ? "null" : JsonString(Printable(Key.Note)).c_str());
            RowSeparator = ",";
        }
        // With no keys the output closes on the same line, as {"locks": []}.
        std::fputs(Keys.empty() ? "]}\n" : "\n]}\n", Out);
        return;
    }
    std::fputs("KEY\tSTATE\tHOLDERS\n", Out);
    for (const TMoxKeyState& Key : Keys) {
        std::string Holders;
        for (const TMoxKeyHolder& Holder : Key.Holders) {
            if (!Holders.empty()) Holders += ',';
            Holders += Holder.Holder.Pid > 0 ? std::to_string(Holder.Holder.Pid) : "-";
            // A host is added only behind a pid, never behind "-". An unverified holder 4242 on
            // build-7, not seen here, ends up as 4242@build-7(record).
            if (!Holder.SeenHere && Holder.Holder.Pid > 0 && !Holder.Holder.Host.empty()) {
                Holders += "@" + Holder.Holder.Host;
            }
            if (FromRecord(Holder)) Holders += "(record)";
        }
        std::fprintf(Out, "%s\t%s\t%s\n", Printable(Key.Key).c_str(), StatusState(Key),
                     Holders.empty() ? "-" : Printable(Holders).c_str());
        if (!Key.Note.empty()) {
            std::fprintf(Notes, "moxlock: %s: %s\n", Printable(Key.Key).c_str(), Printable(Key.Note).c_str());
        }
        std::string Waiting;
        for (const TStatusWaiter& Waiter : WaitersOf(Key.Key)) {
            // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about
            // "literal" + a temporary string.
            if (!Waiting.empty()) Waiting += ", ";
            Waiting += Waiter.Pid > 0 ? std::to_string(Waiter.Pid) : std::string("-");
            // Same rule as for holders: an exclusive waiter without a pid shows as "-
            // (exclusive)", even if its host is known.
            if (!Waiter.Host.empty() && Waiter.Pid > 0) {
                Waiting += '@';
                Waiting += Printable(Waiter.Host);
            }
            Waiting += Waiter.Shared ? " (shared)" : " (exclusive)";
        }
        if (!Waiting.empty()) {
            std::fprintf(Notes, "moxlock: %s: waiting: %s\n", Printable(Key.Key).c_str(), Waiting.c_str());
        }
    }
}
