// The statements of a take, a wait and a give-up, in one place: the store
// sends them, and the benchmark sends the same ones inline as its floor.
#pragma once

namespace moxlocker_postgres {

// One statement: the lock, and in the same round trip the token, raised
// only when the lock came (never past the largest bigint: a token that
// cannot grow refuses the take).
inline constexpr const char* kTryExclusiveSql =
    "WITH l AS MATERIALIZED (SELECT pg_try_advisory_lock($1::bigint) AS got), "
    "u AS (UPDATE moxlocker_locks SET token = token + 1, taken_at = now() FROM l "
    "WHERE id = $1::bigint AND l.got AND token < 9223372036854775807 RETURNING token) "
    "SELECT l.got, (SELECT token FROM u) FROM l";
// Refused also while an exclusive taker waits in the server's queue: the
// server queues a request behind every waiter it conflicts with, and a try
// does not queue - the writer's turn, kept by the server itself.
inline constexpr const char* kTrySharedSql = "SELECT pg_try_advisory_lock_shared($1::bigint)";
// An exclusive wait raises the token before it queues, in a statement (and
// transaction) of its own, and marks the row with its backend's pid.
inline constexpr const char* kRaiseBeforeWaitSql =
    "UPDATE moxlocker_locks SET token = token + 1, taken_at = NULL, raised_by = pg_backend_pid() "
    "WHERE id = $1::bigint AND token < 9223372036854775807 RETURNING token";
// The wait in the server's queue; once granted, the key's token as it is
// then (moxlocker_token reads it with a snapshot taken after the grant): the
// waiter keeps the token it raised when nobody raised it since - no write
// on the wake path. A cancel that comes after the grant fails the statement
// with the lock held (session locks outlive a failed statement): whoever
// cancels it gives the lock up whatever the answer.
inline constexpr const char* kWaitExclusiveSql =
    "WITH l AS MATERIALIZED (SELECT pg_advisory_lock($1::bigint)) SELECT moxlocker_token($1::bigint) FROM l";
// A granted waiter whose token was outgrown raises it again.
inline constexpr const char* kRaiseAfterWaitSql =
    "UPDATE moxlocker_locks SET token = token + 1, taken_at = now(), raised_by = pg_backend_pid() "
    "WHERE id = $1::bigint AND token < 9223372036854775807 RETURNING token";
// The bare wait, for the benchmark's floor.
inline constexpr const char* kBareWaitSql = "SELECT pg_advisory_lock($1::bigint)";
inline constexpr const char* kWaitSharedSql = "SELECT pg_advisory_lock_shared($1::bigint)";
inline constexpr const char* kUnlockExclusiveSql = "SELECT pg_advisory_unlock($1::bigint)";
inline constexpr const char* kUnlockSharedSql = "SELECT pg_advisory_unlock_shared($1::bigint)";
}  // namespace moxlocker_postgres
