// An etcd location taken apart: where the members are, how to reach them,
// and which names the keys get. The grammar is in MoxLockerEtcd.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace moxlocker_etcd {

struct TEtcdLocation {
    bool Tls = false;
    std::vector<std::string> Endpoints;  // "host:port", "[v6]:port"
    std::string Prefix;                  // of every key's name in etcd
    std::string User;
    bool UserInLocation = false;         // then never named in messages
    std::string Password;                // from the environment only
    std::string CaFile;
    std::string CertFile;
    std::string KeyFile;
    std::chrono::milliseconds LeaseTime{10000};
    std::chrono::milliseconds DialTimeout{5000};
    std::chrono::milliseconds RequestTimeout{5000};
};

// The shortest lease accepted when several members are listed: a renewal
// must get through to a new leader before the lease runs out, and electing
// one takes up to two election timeouts (etcd's default: 1 s each), plus a
// member that hangs before the renewal moves on.
inline constexpr std::chrono::milliseconds kShortestSharedLease{4000};

// How long one request waits for one member before it tries the next: a
// fraction of the lease, so that a hung member costs a renewal a small part
// of the time it has. Doubled on every further round over the members (a
// cluster that is merely slow still gets its answer), never past half the
// request timeout. With one member, the whole request timeout.
std::chrono::milliseconds MemberPatience(const TEtcdLocation& Location, int Round);

// Throws EMoxLockerException with a text that says what is wrong (and never
// repeats a secret).
TEtcdLocation ParseEtcdLocation(std::string_view Location);

// The scheme prefixes this store serves.
inline constexpr std::string_view kEtcdScheme = "etcd://";
inline constexpr std::string_view kEtcdsScheme = "etcds://";

}  // namespace moxlocker_etcd
