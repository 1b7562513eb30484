// A postgresql:// or postgres:// location: libpq's connection URI with the
// store's one option of its own, "prefix", taken out before libpq sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moxlocker_postgres {

struct TPgLocation {
    std::string Uri;      // for libpq: the location without "prefix"
    std::string Prefix;   // the namespace of the keys (decoded); "" by default
    std::string Display;  // the location as messages may show it
    std::vector<std::string> Secrets;  // texts no message may contain (the password, raw and decoded)
    int ConnectTimeout = 5;            // seconds, libpq's connect_timeout or our default
};

// Throws EMoxLockerException naming what is wrong (never the password).
TPgLocation ParsePgLocation(const std::string& Location);

// Text with every secret of the location replaced by "***".
std::string Scrubbed(std::string Text, const std::vector<std::string>& Secrets);

// "%41" decoded; false when an escape is malformed.
bool PercentDecode(std::string_view Text, std::string& Decoded);

}  // namespace moxlocker_postgres
