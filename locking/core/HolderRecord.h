// The holder record: one line of text that an exclusive holder writes into
// a kept lock file (network folders), so that other hosts can tell who holds
// the key and so that fencing tokens survive from one holder to the next.
//
//     moxlock-holder/1 token=7 host=build-7 boot=8c2e... pid=4242 start=81723 user=alice program=rsync since=1765794725
//     moxlock-holder/1 token=70 held=7 host=build-7 ...
//     moxlock-holder/1 token=7 state=free
//
// Fields are separated by single spaces; values are percent-encoded outside
// [A-Za-z0-9._:/+@-]; unknown fields are ignored, so later versions may add
// some. A record is trusted only whole: it must end with a newline, start
// with the version, and every number must be plain decimal. The format is
// documented for other programs in docs/holder-records.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MoxLocker.h"

namespace moxlocker_detail {

// The longest record a reader looks at.
constexpr std::size_t kMaxHolderRecord = 4096;

struct THolderRecord {
    std::uint64_t Token = 0;
    bool Held = false;   // false: the key was given up ("state=free")
    TMoxHolder Holder;   // when Held
};

// Through, when larger than the holder's token: the largest token its
// process may still hand out for this file without writing again (a block
// of tokens, see the folder store's WriteRecord). The record's token is
// then Through, so that every later writer - of any version - continues
// above the block, and the holder's own token is a field of its own
// ("held").
std::string FormatHolderRecord(const TMoxHolder& Holder, std::uint64_t Through = 0);
std::string FormatFreeRecord(std::uint64_t Token);
std::optional<THolderRecord> ParseHolderRecord(std::string_view Text);

// Record, made at least Length bytes long by a field that readers ignore, so
// that it covers all of a file of Length bytes: a record is then replaced
// by one write, and never needs a truncate that a crash could separate from
// that write.
std::string PaddedRecord(std::string Record, std::size_t Length);

// The last fencing token that the start of a lock file (Text, as far as it
// was read) shows: 0 for an empty file. A record need not be whole for its
// token to count - a crash, an older writer or a torn write may have left
// something after it - as long as the token field itself is whole.
// Readable is false when the file holds something but no token can be
// told from it: the next token is then unknown.
struct TLastToken {
    bool Readable = true;
    std::uint64_t Token = 0;
};
TLastToken LastTokenIn(std::string_view Text);

// This process as a holder (Since and FencingToken left 0). Host, boot id,
// user and program are read once per process; the pid and start time after
// every fork.
TMoxHolder ThisProcess();

// Host name and boot id of this machine.
const std::string& ThisHost();
const std::string& ThisBootId();

// The start time of process Pid (clock ticks after boot, from
// /proc/PID/stat), or nothing when there is no such process.
std::optional<std::uint64_t> ProcessStartTime(long long Pid);
// A live process of this host, as far as /proc tells.
std::optional<TMoxHolder> LocalProcess(long long Pid);

}  // namespace moxlocker_detail
