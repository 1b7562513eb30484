// The PostgreSQL lock store: the same named locks, counts and messages as on
// a folder, held as advisory locks of a PostgreSQL server.
//
//     #include "MoxLockerPostgres.h"
//
//     MoxLockerPostgres::Register();             // once, before the first use
//     locker.SetSharedDirectory("postgresql://app@db.example/appdb?prefix=myapp/");
//
// A location is one of libpq's connection URIs, postgresql://... or
// postgres://..., its path ended with '/' as every store location's is (the
// '/' is no part of the database's name), with one option of the store's
// own: prefix=NAME, the namespace of the keys (keys of different prefixes
// never exclude each other; the default is the empty prefix). Every other option is libpq's and
// goes to it unchanged; a password comes as libpq takes it (PGPASSWORD,
// ~/.pgpass, passfile=, or the URI) and no text of the store shows it.
//
// Each store (each locker) is one session of the server; a key is held by a
// session advisory lock on its lock id, which the table moxlocker_locks
// gives every (prefix, key) once (SQL: moxlocker_lock_id(prefix, key)). The
// same row keeps the key's fencing token, raised in every exclusive take.
// docs/postgres.md gives the SQL for an administrator, the rights a user
// needs, and how a lost session is found out.
#pragma once

#include <string_view>

#include "MoxLockStore.h"
#include "moxlocker_postgres_export.h"

namespace MoxLockerPostgres {

// Enables postgresql:// and postgres:// locations for every locker of the
// program (thread-safe; calling it again changes nothing).
MOXLOCKER_POSTGRES_EXPORT void Register();

// True when Location names a PostgreSQL store.
MOXLOCKER_POSTGRES_EXPORT bool IsPostgresLocation(std::string_view Location) noexcept;

}  // namespace MoxLockerPostgres
