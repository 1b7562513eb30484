// Which servers the store can use: the judgement of a server's version,
// apart from the connection so that it can be checked for any version.
#pragma once

#include <optional>
#include <string>

namespace moxlocker_postgres {

// The oldest server the store works with: identity columns (its table)
// came with version 10.
inline constexpr int kOldestServer = 100000;
inline constexpr const char* kOldestServerText = "10";

// The refusal for a server of VersionNum (server_version_num; Text as the
// server names itself), or nothing when the store can use it.
inline std::optional<std::string> TooOldServer(int VersionNum, const std::string& Text) {
    if (VersionNum >= kOldestServer) return std::nullopt;
    return "PostgreSQL " + Text + " is too old: the store needs version " + kOldestServerText + " or later";
}

}  // namespace moxlocker_postgres
