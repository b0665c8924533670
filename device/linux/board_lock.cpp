/*
 * Keeps two runs off the same board by means of an flock on a file named after the board's
 * location, and reports who holds such locks. hold_board_at opens or creates the file and hands
 * the locked descriptor to the returned hold, whose destruction ends the claim. board_claims_at
 * goes the other way: it lists the lock files and looks each one up in /proc/locks by device and
 * inode. Both sides depend on the same file name pattern.
 */
#include "device/linux/board_lock.hpp"

#include "device/linux/sysfs.hpp"
#include "device/posix/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orv {
namespace {

// board_lock_path puts these around the location and board_claims_at cuts them off again, so a
// change here hides the claims of runs still using the old names.
constexpr std::string_view kPrefix = "orv-update-";
constexpr std::string_view kSuffix = ".lock";
const std::filesystem::path kProcLocks = "/proc/locks";

class LockFileHold final : public BoardHold {
public:
    explicit LockFileHold(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;  // closing it releases the lock
};

// An existing file is opened without O_CREAT: in a sticky directory the
// kernel (fs.protected_regular) refuses O_CREAT on another user's file.
UniqueFd open_lock_file(const std::filesystem::path& path)
{
    // Reading is enough for flock. O_NOFOLLOW refuses a symlink standing in the lock file's place,
    // and O_CLOEXEC keeps an exec'd program from inheriting the descriptor, which would keep the
    // lock alive after the hold is gone.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(::open(path.c_str(), flags));
        if (fd || errno != ENOENT) return fd;
        // O_EXCL lets just one of two racing runs create the file; the loser gets EEXIST and goes
        // round to open the winner's, so both lock the same inode.
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644));
        if (fd) {
            ::fchmod(fd.get(), 0644);
            return fd;
        }
        if (errno != EEXIST) return fd;
        // Another run created it just now: open that one.
    }
    return UniqueFd();
}

std::string holder_of(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    return flock_holder(kProcLocks, info.st_dev, info.st_ino);
}

}  // namespace

std::filesystem::path board_lock_path(const std::filesystem::path& dir, const std::string& location)
{
    std::string name(kPrefix);
    for (const char c : location) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                           || c == '.' || c == '-' || c == '_';
        // Different locations can share a file: "1:2" and "1_2" both become "orv-update-1_2.lock".
        name += plain ? c : '_';
    }
    return dir / (name + std::string(kSuffix));
}

HoldOutcome hold_board_at(const std::filesystem::path& dir, const std::string& location)
{
    UniqueFd fd = open_lock_file(board_lock_path(dir, location));
    if (!fd) return {};
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        // The holder may let go before /proc/locks is read, so a busy outcome can come with an
        // empty holder name.
        if (errno == EWOULDBLOCK) return {nullptr, true, holder_of(fd.get())};
        return {};
    }
    return {std::make_unique<LockFileHold>(std::move(fd)), false, {}};
}

std::string flock_holder(const std::filesystem::path& proc_locks, std::uint64_t device, std::uint64_t inode)
{
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953723 0 EOF"; a waiter's line
    // has "->" after the number. The device is major:minor in hex.
    std::ifstream locks(proc_locks);
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, file;
        fields >> number >> kind;
        if (kind == "->") continue;
        fields >> advisory >> access >> pid >> file;
        if (kind != "FLOCK" || access != "WRITE") continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode_number = 0;
        char end = 0;
        // The trailing %c catches leftovers: "fe:00:10953723" converts three fields and passes,
        // while "fe:00:10953723x" converts four and is skipped.
        if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &major_number, &minor_number, &inode_number, &end) != 3)
            continue;
        if (makedev(major_number, minor_number) == device && inode_number == inode) return "process " + pid;
    }
    return {};
}

std::vector<BoardClaim> board_claims_at(const std::filesystem::path& dir)
{
    std::vector<BoardClaim> claims;
    for (const std::string& name : list_entries(dir)) {
        const std::string_view view(name);
        // The bare "orv-update-.lock" is 11 + 5 = 16 characters and is passed over, since it names
        // no location.
        if (view.size() <= kPrefix.size() + kSuffix.size() || view.substr(0, kPrefix.size()) != kPrefix
            || view.substr(view.size() - kSuffix.size()) != kSuffix)
            continue;
        struct stat info {};
        if (::lstat((dir / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::string holder = flock_holder(kProcLocks, info.st_dev, info.st_ino);
        // Lock files stay behind after release, so a file without a holder is no claim.
        if (holder.empty()) continue;
        claims.push_back(
            {std::string(view.substr(kPrefix.size(), view.size() - kPrefix.size() - kSuffix.size())),
             std::move(holder)});
    }
    return claims;
}

}  // namespace orv
