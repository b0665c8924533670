// The file of --read on the real file system: written whole or not at all,
// never lost to a second writer, and nothing but a regular file replaced.
#include "app/cli/firmware_file.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every name in the folder and below it, to show nothing was added or removed.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(entry.path().lexically_relative(folder).generic_string());
    }
    return names;
}

class FileOfRead : public ::testing::Test {
protected:
    void SetUp() override { dir = test::temp_folder("orv-file-test"); }
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
};

// Two runs of --read into one file at once: each renames its own complete
// file into place, so the file is always there and one of the two whole.
TEST_F(FileOfRead, ConcurrentWritersNeverLoseTheFile)
{
    const fs::path out = dir / "out.hex";
    const std::string first(64 * 1024, 'a');
    const std::string second(48 * 1024, 'b');
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 0) put(out, "old");  // an existing file and a new one
        std::atomic<int> ready{0};
        std::optional<std::string> errors[2];
        const auto writer = [&](int index, const std::string& text) {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            errors[index] = write_file_whole(out.string(), text);
        };
        std::thread a(writer, 0, std::cref(first));
        std::thread b(writer, 1, std::cref(second));
        a.join();
        b.join();
#ifndef _WIN32
        EXPECT_EQ(errors[0], std::nullopt);
        EXPECT_EQ(errors[1], std::nullopt);
#else
        // A rename onto a file being replaced may be refused there; never both.
        EXPECT_TRUE(!errors[0] || !errors[1]) << errors[0].value_or("") << "; " << errors[1].value_or("");
#endif
        ASSERT_TRUE(fs::is_regular_file(out));
        const std::string text = contents(out);
        EXPECT_TRUE(text == first || text == second) << text.size() << " bytes";
        EXPECT_EQ(names_in(dir), std::set<std::string>{"out.hex"});
        fs::remove(out);
    }
}

// The old fixed temporary name: whatever is there under it stays as it was.
TEST_F(FileOfRead, ExistingPartFileIsLeftAlone)
{
    const fs::path out = dir / "out.hex";
    put(dir / "out.hex.part", "someone's file");
    ASSERT_EQ(write_file_whole(out.string(), "new"), std::nullopt);
    EXPECT_EQ(contents(out), "new");
    EXPECT_EQ(contents(dir / "out.hex.part"), "someone's file");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"out.hex", "out.hex.part"}));
}

TEST_F(FileOfRead, MissingFolderIsRefusedAndNothingIsMade)
{
    const fs::path out = dir / "missing" / "out.hex";
    const auto refusal = check_writable_target(out.string());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message,
              out.string() + ": the folder " + (dir / "missing").string() + " does not exist");
    EXPECT_TRUE(write_file_whole(out.string(), "new"));
    EXPECT_TRUE(names_in(dir).empty());
}

// The firmware file, mapped: its text as on disk, the same again after its
// pages were let go, and a change to the file is seen.
TEST_F(FileOfRead, MappedFirmwareFileKeepsItsTextAndSeesAChange)
{
    const fs::path path = dir / "fw.hex";
    std::string text;
    for (int i = 0; text.size() < (std::size_t{1} << 20); ++i)
        text += ":0100000000FF\r\n" + std::to_string(i);
    put(path, text);
    MappedFile file;
    ASSERT_EQ(read_firmware_file(path.string(), file), std::nullopt);
    EXPECT_EQ(file.text(), text);
    file.let_go_before(text.size() / 2);
    file.let_go_before(text.size() + 1);
    EXPECT_EQ(file.text(), text);
    EXPECT_TRUE(file.unchanged());
#ifndef _WIN32
    // Elsewhere the file cannot be written while it is mapped.
    std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    EXPECT_FALSE(file.unchanged());
#endif
    ASSERT_TRUE(read_firmware_file((dir / "missing.hex").string(), file));
    EXPECT_TRUE(file.text().empty());
}

#ifndef _WIN32
// Truncated by someone else while it is read: the pages past the new end are
// gone, and reading one ends the process with the texts it was given instead
// of a bus error.
TEST_F(FileOfRead, MappedFileCutShortEndsWithItsOwnTexts)
{
    const fs::path path = dir / "fw.hex";
    put(path, std::string(64 * 1024, ':'));
    const auto cut_and_read = [&] {
        MappedFile file;
        if (read_firmware_file(path.string(), file)) std::_Exit(90);
        file.when_cut_short({stderr, "fw.hex: cut short\n", stdout, "", 66});
        if (::truncate(path.c_str(), 0) != 0) std::_Exit(91);
        volatile char last = file.text().back();
        (void)last;
        std::_Exit(92);
    };
    EXPECT_EXIT(cut_and_read(), ::testing::ExitedWithCode(66), "fw.hex: cut short");
}
#endif

TEST_F(FileOfRead, RegularFileAndMissingFileAreAccepted)
{
    put(dir / "old.hex", "old");
    EXPECT_EQ(check_writable_target((dir / "old.hex").string()), std::nullopt);
    EXPECT_EQ(check_writable_target((dir / "new.hex").string()), std::nullopt);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"old.hex"});
}

#ifndef _WIN32
// The run as nobody where the test is root, which may write anywhere; the
// child's result comes back through a pipe.
std::string as_unprivileged(const std::function<std::string()>& run)
{
    if (::geteuid() != 0) return run();
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string text = run();
        const bool sent = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return text;
}

TEST_F(FileOfRead, UnwritableFolderIsRefusedAndNothingIsMade)
{
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    put(locked / "out.hex", "old");
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // nobody may look in, not write
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const std::string out = (locked / "out.hex").string();
    const std::string result = as_unprivileged([&] {
        const auto refusal = check_writable_target(out);
        const auto error = write_file_whole(out, "new");
        return (refusal ? refusal->message : "accepted") + "\n" + error.value_or("written");
    });
    EXPECT_EQ(result, out + ": the folder " + locked.string() + " is not writable\nthe folder "
                          + locked.string() + " is not writable");
    EXPECT_EQ(contents(locked / "out.hex"), "old");
    EXPECT_EQ(names_in(locked), std::set<std::string>{"out.hex"});
}

TEST_F(FileOfRead, PartOfThePathIsAFile)
{
    put(dir / "file", "x");
    const std::string out = (dir / "file" / "out.hex").string();
    const auto refusal = check_writable_target(out);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, out + ": no such folder (a part of the path is not a directory)");
    EXPECT_EQ(contents(dir / "file"), "x");
}

// A symbolic link is kept and what it leads to replaced, in that folder.
struct LinkCase {
    const char* name;
    const char* link;    // made in the test folder
    const char* target;  // what it holds
    const char* file;    // the regular file it leads to, from the test folder
};

class FileOfReadLink : public FileOfRead, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FileOfReadLink, KeepsTheLinkAndReplacesItsTarget)
{
    const LinkCase& c = GetParam();
    fs::create_directories(dir / "real" / "deep");
    put(dir / c.file, "old");
    ASSERT_EQ(::chmod((dir / c.file).c_str(), 0640), 0);
    if (std::string(c.name) == "chain") fs::create_symlink("real/one.hex", dir / "second");
    fs::create_symlink(std::string(c.target) == "ABSOLUTE" ? (dir / c.file).string() : c.target,
                       dir / c.link);
    const std::set<std::string> before = names_in(dir);

    const std::string out = (dir / c.link).string();
    EXPECT_EQ(check_writable_target(out), std::nullopt);
    ASSERT_EQ(write_file_whole(out, "new"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(dir / c.link));
    EXPECT_EQ(contents(dir / c.file), "new");
    struct stat info {};
    ASSERT_EQ(::lstat((dir / c.file).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Links, FileOfReadLink,
                         ::testing::Values(LinkCase{"relative", "out.hex", "real/one.hex", "real/one.hex"},
                                           LinkCase{"absolute", "out.hex", "ABSOLUTE", "real/one.hex"},
                                           LinkCase{"chain", "out.hex", "second", "real/one.hex"},
                                           LinkCase{"relative_in_its_folder", "real/deep/out.hex",
                                                    "../one.hex", "real/one.hex"}),
                         [](const auto& info) { return std::string(info.param.name); });

// As a shell's redirection does: the file the link names is made, the link kept.
TEST_F(FileOfRead, LinkToAMissingFileMakesThatFile)
{
    fs::create_symlink("made.hex", dir / "out.hex");
    ASSERT_EQ(write_file_whole((dir / "out.hex").string(), "new"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(dir / "out.hex"));
    EXPECT_EQ(contents(dir / "made.hex"), "new");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"made.hex", "out.hex"}));
}

TEST_F(FileOfRead, PartFileThatIsALinkIsNotFollowed)
{
    put(dir / "victim", "precious");
    fs::create_symlink("victim", dir / "out.hex.part");
    ASSERT_EQ(write_file_whole((dir / "out.hex").string(), "new"), std::nullopt);
    EXPECT_EQ(contents(dir / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "out.hex.part"));
    EXPECT_EQ(contents(dir / "out.hex"), "new");
}

TEST_F(FileOfRead, PermissionBitsOfTheOldFileAreKept)
{
    for (const mode_t mode : {0600, 0640, 0444, 0755}) {
        SCOPED_TRACE(mode);
        const fs::path out = dir / "out.hex";
        put(out, "old");
        ASSERT_EQ(::chmod(out.c_str(), mode), 0);
        ASSERT_EQ(write_file_whole(out.string(), "new"), std::nullopt);
        struct stat info {};
        ASSERT_EQ(::stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(contents(out), "new");
        fs::remove(out);
    }
    // A new file gets the umask's mode, as any other new file.
    const mode_t old = ::umask(027);
    const auto error = write_file_whole((dir / "new.hex").string(), "new");
    ::umask(old);
    ASSERT_EQ(error, std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new.hex").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Anything but a regular file is refused by its kind and left exactly as it
// was, a link to one too.
struct RefusedCase {
    const char* name;
    std::function<std::string(const fs::path&)> make;  // the path, made in the folder given
    const char* reason;                                // after "PATH: "; LINK is the link's target
};

class FileOfReadRefused : public FileOfRead, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(FileOfReadRefused, IsLeftUntouched)
{
    const RefusedCase& c = GetParam();
    const std::string path = c.make(dir);
    if (path.empty()) GTEST_SKIP() << "cannot make " << c.name << " here";
    std::string reason = c.reason;
    if (const auto at = reason.find("LINK"); at != std::string::npos) {
        reason.replace(at, 4, fs::read_symlink(path).string());
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::set<std::string> names = names_in(dir);

    const auto refusal = check_writable_target(path);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, path + ": " + reason);
    EXPECT_EQ(write_file_whole(path, "new"), reason);

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(names_in(dir), names);
}

// /dev/null, which only root could replace: root gets a node of its own in
// the folder, so that a fault here cannot break the system's.
std::string character_device(const fs::path& dir)
{
    if (::geteuid() != 0) return "/dev/null";
    const fs::path path = dir / "null.hex";
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? path.string() : "";
}

std::string fifo(const fs::path& dir)
{
    const fs::path path = dir / "pipe.hex";
    return ::mkfifo(path.c_str(), 0600) == 0 ? path.string() : "";
}

std::string folder(const fs::path& dir)
{
    fs::create_directory(dir / "folder.hex");
    put(dir / "folder.hex" / "inside", "x");
    return (dir / "folder.hex").string();
}

std::string link_to(const fs::path& dir, const std::string& target)
{
    fs::create_symlink(target, dir / "link.hex");
    return (dir / "link.hex").string();
}

std::string unix_socket(const fs::path& dir)
{
    const std::string path = (dir / "socket.hex").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return "";
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound ? path : "";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileOfReadRefused,
    ::testing::Values(
        RefusedCase{"dev_null", character_device, "not a regular file (a character device)"},
        RefusedCase{"fifo", fifo, "not a regular file (a FIFO)"},
        RefusedCase{"socket", unix_socket, "not a regular file (a socket)"},
        RefusedCase{"directory", folder, "is a directory"},
        RefusedCase{"link_to_directory",
                    [](const fs::path& d) { return folder(d), link_to(d, (d / "folder.hex").string()); },
                    "not a regular file (a symbolic link to LINK, a directory)"},
        RefusedCase{"link_to_dev_null", [](const fs::path& d) { return link_to(d, character_device(d)); },
                    "not a regular file (a symbolic link to LINK, a character device)"},
        RefusedCase{"link_to_fifo",
                    [](const fs::path& d) { return fifo(d), link_to(d, (d / "pipe.hex").string()); },
                    "not a regular file (a symbolic link to LINK, a FIFO)"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace orv::cli
