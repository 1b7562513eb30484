// Blocks of fencing tokens: where a take of a network folder writes its
// holder record, the record reserves the next tokens of the key for the
// process that wrote it, and that process's later takes of the key hand
// them out without writing again - for as long as the file still holds that
// very record.
//
// Why: the record's one synchronous write is the dearest round trip of a
// take on NFS (the server writes it to its disk before it answers), and a
// program that takes the same key again and again paid it with every take.
// Why it is safe: the record's token is the block's last token, so every
// other holder - of this process or not, of any version of this library -
// continues above the whole block; and a take that finds the record it
// wrote still in the file knows that no other holder has written a token
// since, so none above the ones it handed out. A holder that writes nothing
// (a reader, a read-only descriptor, a failed write) hands out no token (0).
// Another process (a forked child included) never uses a block it did not
// write: the block carries a mark of the process lifetime that wrote it,
// which a fork wipes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace moxlocker_detail {

// How many tokens a record reserves: its writer's own and the next ones.
inline constexpr std::uint64_t kMoxTokenBlock = 64;

// The next token of this process's block for the file (Dev, Ino) when
// Record - what the file holds now - is the record that started that block
// and the block has tokens left; 0 otherwise (the take writes a new record).
std::uint64_t MoxNextBlockToken(dev_t Dev, ino_t Ino, std::string_view Record) noexcept;

// The token this process handed out last from its block for the file, when
// Record is still the record that started it; 0 otherwise.
std::uint64_t MoxLastBlockToken(dev_t Dev, ino_t Ino, std::string_view Record) noexcept;

// Keeps the block that Record (as written, the whole file) started: Held
// was handed out, Through is the record's token. Nothing is kept when the
// block has no token left, or memory runs out (the next take writes).
void MoxKeepTokenBlock(dev_t Dev, ino_t Ino, const std::string& Record, std::uint64_t Held,
                       std::uint64_t Through) noexcept;

}  // namespace moxlocker_detail
