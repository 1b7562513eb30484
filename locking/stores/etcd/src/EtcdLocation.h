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
    std::string Password;                // from the environment only
    std::string CaFile;
    std::string CertFile;
    std::string KeyFile;
    std::chrono::milliseconds LeaseTime{10000};
    std::chrono::milliseconds DialTimeout{5000};
    std::chrono::milliseconds RequestTimeout{5000};
};

// Throws EMoxLockerException with a text that says what is wrong (and never
// repeats a secret).
TEtcdLocation ParseEtcdLocation(std::string_view Location);

// The scheme prefixes this store serves.
inline constexpr std::string_view kEtcdScheme = "etcd://";
inline constexpr std::string_view kEtcdsScheme = "etcds://";

}  // namespace moxlocker_etcd
