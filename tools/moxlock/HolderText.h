// The sentence that names who holds a key, after a refusal.
#pragma once

#include <ctime>
#include <string>

#include "MoxLocker.h"

// "database is held by pid 4242 (rsync) of alice on host build-7 since 10:32:05";
// "is held shared by" for a reader; the date too when the take was not on
// Now's day (in local time).
std::string DescribeHolder(const std::string& Key, const TMoxHolder& Holder, bool Shared, std::time_t Now);
