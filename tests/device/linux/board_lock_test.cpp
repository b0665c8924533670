// The claim on a board and the exclusive hidraw open against the real file
// system and another process: lock files in a scratch directory, regular
// files standing in for hidraw nodes (flock treats both alike), and the
// backend over a stand-in /dev.
#include "device/linux/board_lock.hpp"
#include "device/linux/devices_linux.hpp"
#include "device/linux/hid_transport_linux.hpp"
#include "device/posix/unique_fd.hpp"

#include "tests/device/linux/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;

// A descriptor of `path` with an exclusive flock on it, as another program
// takes one; invalid when either fails.
UniqueFd locked_elsewhere(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
    return fd;
}

class BoardLock : public testing::Test {
protected:
    testing_support::TempTree tree;
    fs::path dir = tree.make_dir("lock");
};

TEST_F(BoardLock, SecondClaimOfALocationIsBusyUntilTheFirstEnds)
{
    HoldOutcome first = hold_board_at(dir, "1-2.3");
    ASSERT_NE(first.hold, nullptr);
    EXPECT_FALSE(first.busy);

    const HoldOutcome second = hold_board_at(dir, "1-2.3");
    EXPECT_EQ(second.hold, nullptr);
    EXPECT_TRUE(second.busy);
    EXPECT_EQ(second.holder, "process " + std::to_string(::getpid()));

    // Another board is another claim.
    EXPECT_NE(hold_board_at(dir, "1-2.4").hold, nullptr);

    first.hold.reset();
    const HoldOutcome again = hold_board_at(dir, "1-2.3");
    EXPECT_NE(again.hold, nullptr);
    EXPECT_FALSE(again.busy);
}

// The kernel ends the claim with the process, however it ends: a claim of a
// process that died without a word is free again.
TEST_F(BoardLock, ClaimOfAnotherProcessIsBusyAndEndsWithIt)
{
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const HoldOutcome held = hold_board_at(dir, "3-1");
        const char mark = held.hold ? 'y' : 'n';
        static_cast<void>(::write(ready[1], &mark, 1));
        char ignored = 0;
        static_cast<void>(::read(release[0], &ignored, 1));  // until the parent closes its end
        ::_exit(0);                                          // no destructor: the kernel releases it
    }
    ::close(ready[1]);
    ::close(release[0]);
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(mark, 'y');

    const HoldOutcome refused = hold_board_at(dir, "3-1");
    EXPECT_TRUE(refused.busy);
    EXPECT_EQ(refused.holder, "process " + std::to_string(child));

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_NE(hold_board_at(dir, "3-1").hold, nullptr);
}

// Another user must be able to open and lock the file (for which reading is
// enough), whatever the umask of the run that made it.
TEST_F(BoardLock, LockFileIsMadeForEveryUser)
{
    const mode_t old = ::umask(077);
    const HoldOutcome held = hold_board_at(dir, "1-1");
    ::umask(old);
    ASSERT_NE(held.hold, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(board_lock_path(dir, "1-1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(BoardLock, LocationBecomesOneFileName)
{
    const struct {
        const char* location;
        const char* file;
    } cases[] = {
        {"1-2.3", "orv-update-1-2.3.lock"},
        {"../x", "orv-update-.._x.lock"},
        {"PCIROOT(0)#USB(2)", "orv-update-PCIROOT_0__USB_2_.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(board_lock_path(dir, c.location), dir / c.file);
    }
}

// Without a usable directory there is no claim, and no refusal either: the
// nodes' own locks are what is left.
TEST_F(BoardLock, UnusableDirectoryGivesNeitherHoldNorRefusal)
{
    const HoldOutcome missing = hold_board_at(dir / "missing", "1-1");
    EXPECT_EQ(missing.hold, nullptr);
    EXPECT_FALSE(missing.busy);

    // A link planted at the file's name is not followed.
    fs::create_symlink(tree.root() / "elsewhere", board_lock_path(dir, "1-1"));
    const HoldOutcome planted = hold_board_at(dir, "1-1");
    EXPECT_EQ(planted.hold, nullptr);
    EXPECT_FALSE(planted.busy);
    EXPECT_FALSE(fs::exists(tree.root() / "elsewhere"));
}

// What is held shows as a claim, with its holder; a lock file nobody holds,
// and other files, do not.
TEST_F(BoardLock, ClaimsAreTheLockFilesHeldNow)
{
    HoldOutcome held = hold_board_at(dir, "1-2");
    ASSERT_NE(held.hold, nullptr);
    EXPECT_NE(hold_board_at(dir, "1-3").hold, nullptr);  // made, then let go
    tree.write_file("lock/LCK..ttyACM0", "");
    const UniqueFd other = locked_elsewhere(tree.write_file("lock/other.lock", ""));
    ASSERT_TRUE(other);

    const std::vector<BoardClaim> claims = board_claims_at(dir);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].location, "1-2");
    EXPECT_EQ(claims[0].holder, "process " + std::to_string(::getpid()));

    held.hold.reset();
    EXPECT_TRUE(board_claims_at(dir).empty());
    EXPECT_TRUE(board_claims_at(dir / "missing").empty());
}

// Only an exclusive flock of that very file names a holder: not a waiter's
// line, a POSIX lock, a shared flock or another device's file.
TEST_F(BoardLock, HolderIsReadFromTheKernelsLockTable)
{
    const struct {
        const char* line;
        const char* holder;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 4711 fe:01:1234 0 EOF", "process 4711"},
        {"2: FLOCK  ADVISORY  WRITE 4711 fe:01:12345 0 EOF", ""},
        {"3: FLOCK  ADVISORY  WRITE 4711 fe:02:1234 0 EOF", ""},
        {"4: POSIX  ADVISORY  WRITE 4711 fe:01:1234 0 EOF", ""},
        {"5: FLOCK  ADVISORY  READ 4711 fe:01:1234 0 EOF", ""},
        {"6: -> FLOCK  ADVISORY  WRITE 4712 fe:01:1234 0 EOF", ""},
        {"garbage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const fs::path table = tree.write_file(
            "locks", std::string("0: POSIX  ADVISORY  WRITE 1 00:19:7 0 0\n") + c.line + "\n");
        EXPECT_EQ(flock_holder(table, makedev(0xfe, 0x01), 1234), c.holder);
    }
    EXPECT_EQ(flock_holder(tree.root() / "no-locks", makedev(0xfe, 0x01), 1234), "");
}

TEST_F(BoardLock, HidrawNodeHeldElsewhereIsBusyAndAMissingOneIsNot)
{
    const fs::path node = tree.write_file("dev/hidraw0", "");
    Opened<HidTransport> first = open_hidraw_node_exclusive(node);
    ASSERT_NE(first.device, nullptr);

    const Opened<HidTransport> second = open_hidraw_node_exclusive(node);
    EXPECT_EQ(second.device, nullptr);
    EXPECT_EQ(second.failure, OpenFailure::Busy);
    first.device.reset();

    {
        const UniqueFd other = locked_elsewhere(node);
        ASSERT_TRUE(other);
        EXPECT_EQ(open_hidraw_node_exclusive(node).failure, OpenFailure::Busy);
        EXPECT_EQ(open_hidraw_node(node), nullptr);
    }
    EXPECT_NE(open_hidraw_node_exclusive(node).device, nullptr);

    const Opened<HidTransport> missing = open_hidraw_node_exclusive(tree.root() / "dev/hidraw9");
    EXPECT_EQ(missing.device, nullptr);
    EXPECT_EQ(missing.failure, OpenFailure::Unavailable);
}

// The backend's seam: its bootloader opens and claims go through the above,
// its claims into the directory it was given.
TEST_F(BoardLock, BackendTellsBusyThroughTheSeam)
{
    const fs::path node = tree.write_file("dev/hidraw0", "");
    DevicesLinux devices({tree.root() / "sys", tree.root() / "dev"}, dir);
    DeviceAccess& seam = devices;

    const auto transport = seam.open_bootloader(node.string());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(seam.open_bootloader_node(node.string()).failure, OpenFailure::Busy);
    EXPECT_EQ(seam.open_serial_node("ttyACM7").failure, OpenFailure::Unavailable);

    const HoldOutcome held = seam.hold_board("1-4");
    ASSERT_NE(held.hold, nullptr);
    EXPECT_TRUE(fs::exists(dir / "orv-update-1-4.lock"));
    EXPECT_TRUE(seam.hold_board("1-4").busy);
}

}  // namespace
}  // namespace orv
