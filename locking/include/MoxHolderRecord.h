// The holder record (docs/holder-records.md): one line that says who holds a
// key and with which fencing token. The folder stores keep it in a network
// folder's lock file; a store that keeps it elsewhere (the etcd store keeps
// it as its keys' values) writes and reads the same line with these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MoxTypes.h"

#ifndef _WIN32
// The line for Holder; the holder of a line (nothing for a record that is not
// whole, not of version 1, or says that the key is free); and this process
// as a holder (Since and FencingToken 0).
MOXLOCKER_EXPORT std::string MoxFormatHolderRecord(const TMoxHolder& Holder);
MOXLOCKER_EXPORT std::optional<TMoxHolder> MoxParseHolderRecord(std::string_view Record);
MOXLOCKER_EXPORT TMoxHolder MoxThisProcessHolder();
#endif
