#include "TokenBlocks.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// Which process lifetime this is: a number drawn at random the first time
// it is asked for, kept in a page that a fork hands to the child wiped
// (MADV_WIPEONFORK), so that a forked child - whatever its pid - draws its
// own. A pid alone comes back: a forked child that inherited the blocks can
// get the writer's pid once the writer is gone (a container's pid 1
// restarting, ns_last_pid), and the start time, in ticks of 10 ms, can be
// the writer's too. 0 where no such page can be had: no block is kept.
// With the blocks' mutex held.
std::uint64_t ThisLife() noexcept {
    static std::uint64_t* Page = [] {
        void* Made = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (Made == MAP_FAILED) {
            return static_cast<std::uint64_t*>(nullptr);
        }
        if (::madvise(Made, 4096, MADV_WIPEONFORK) != 0) {
            ::munmap(Made, 4096);
            return static_cast<std::uint64_t*>(nullptr);
        }
        return static_cast<std::uint64_t*>(Made);
    }();
    if (Page == nullptr) {
        return 0;
    }
    while (*Page == 0 && ::getrandom(Page, sizeof *Page, 0) != sizeof *Page) {
    }
    return *Page;
}

// Files a process takes again and again are few; a block pushed out of this
// list only costs the next take of its key a write.
constexpr std::size_t kKeptBlocks = 64;

struct TBlock {
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::uint64_t Life = 0;  // the process lifetime that wrote the record (ThisLife)
    std::string Record;
    std::uint64_t Last = 0;     // handed out last
    std::uint64_t Through = 0;  // the block's last token
};

class TBlocks {
public:
    static TBlocks& Instance() {
        // Never destroyed: a locker may still take while the program exits.
        static TBlocks* const Made = new TBlocks;
        return *Made;
    }

    std::mutex Mutex;
    std::vector<TBlock> List;  // the most recently written last

    // The block of (Dev, Ino) that Record started in this process lifetime;
    // any other block of that file is gone for good (the file changed, or
    // it is a parent's block in a forked child) and is dropped. With Mutex
    // held.
    TBlock* Find(dev_t Dev, ino_t Ino, std::string_view Record) {
        const auto Found = std::find_if(List.begin(), List.end(),
                                        [&](const TBlock& One) { return One.Dev == Dev && One.Ino == Ino; });
        if (Found == List.end()) {
            return nullptr;
        }
        if (Found->Life != ThisLife() || Found->Record != Record) {
            List.erase(Found);
            return nullptr;
        }
        return &*Found;
    }

private:
    TBlocks() {
        // A fork while another thread holds the list's mutex would leave the
        // child's copy locked for ever.
        ::pthread_atfork([] { Instance().Mutex.lock(); }, [] { Instance().Mutex.unlock(); },
                         [] { Instance().Mutex.unlock(); });
    }
};

}  // namespace

std::uint64_t MoxNextBlockToken(dev_t Dev, ino_t Ino, std::string_view Record) noexcept {
    TBlocks& Blocks = TBlocks::Instance();
    std::lock_guard Guard(Blocks.Mutex);
    TBlock* Block = Blocks.Find(Dev, Ino, Record);
    if (Block == nullptr || Block->Last >= Block->Through) {
        return 0;
    }
    return ++Block->Last;
}

std::uint64_t MoxLastBlockToken(dev_t Dev, ino_t Ino, std::string_view Record) noexcept {
    TBlocks& Blocks = TBlocks::Instance();
    std::lock_guard Guard(Blocks.Mutex);
    const TBlock* Block = Blocks.Find(Dev, Ino, Record);
    return Block == nullptr ? 0 : Block->Last;
}

void MoxKeepTokenBlock(dev_t Dev, ino_t Ino, const std::string& Record, std::uint64_t Held,
                       std::uint64_t Through) noexcept {
    TBlocks& Blocks = TBlocks::Instance();
    std::lock_guard Guard(Blocks.Mutex);
    std::erase_if(Blocks.List, [&](const TBlock& One) { return One.Dev == Dev && One.Ino == Ino; });
    const std::uint64_t Life = ThisLife();
    if (Through <= Held || Life == 0) {
        return;
    }
    try {
        if (Blocks.List.size() >= kKeptBlocks) {
            Blocks.List.erase(Blocks.List.begin());
        }
        Blocks.List.push_back(TBlock{Dev, Ino, Life, Record, Held, Through});
    } catch (const std::bad_alloc&) {
        // Not kept: the next take of the key writes its record.
    }
}

}  // namespace moxlocker_detail
