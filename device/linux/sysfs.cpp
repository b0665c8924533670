#include "device/linux/sysfs.hpp"

#include "device/posix/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace orv {
namespace {

// sysfs attributes are at most one page.
constexpr std::size_t attribute_limit = 4096;

// From a tty's device (a USB interface, or a usb-serial port below one) or a
// hidraw node's HID device to the USB device is one to three levels; the
// limit only guards against strange trees.
constexpr int max_levels_up = 8;

bool same_file(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool has_entry_at(int dir_fd, const char* name) noexcept
{
    struct stat info {};
    return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Non-blocking and without becoming a controlling terminal, so that whatever
// sits at the path, the open returns at once.
constexpr int attribute_open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Anything but a regular file (sysfs attributes are) is refused before the
// first read.
std::optional<std::string> read_open_attribute(const UniqueFd fd)
{
    if (!fd) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string text(attribute_limit, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The digit run at the start of `text`, without leading zeros (one zero
// stays), and the length of the whole run.
std::string_view number_at(std::string_view text, std::size_t& run) noexcept
{
    run = 0;
    while (run < text.size() && is_digit(text[run])) {
        ++run;
    }
    std::string_view number = text.substr(0, run);
    while (number.size() > 1 && number.front() == '0') {
        number.remove_prefix(1);
    }
    return number;
}

struct SplitName {
    std::string_view stem;
    std::string_view number;  // trailing digits without leading zeros
};

SplitName split_name(std::string_view name) noexcept
{
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
        --digits;
    }
    std::string_view number = name.substr(digits);
    while (number.size() > 1 && number.front() == '0') {
        number.remove_prefix(1);
    }
    return {name.substr(0, digits), number};
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) noexcept
{
    const SplitName x = split_name(a);
    const SplitName y = split_name(b);
    if (x.stem != y.stem) {
        return x.stem < y.stem;
    }
    if (x.number.size() != y.number.size()) {
        return x.number.size() < y.number.size();
    }
    if (x.number != y.number) {
        return x.number < y.number;
    }
    return a < b;  // "tty01" and "tty1": still a strict order
}

bool natural_less_numbers(std::string_view a, std::string_view b) noexcept
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t run_a = 0;
            std::size_t run_b = 0;
            const std::string_view x = number_at(a.substr(i), run_a);
            const std::string_view y = number_at(b.substr(j), run_b);
            if (x.size() != y.size()) {
                return x.size() < y.size();
            }
            if (x != y) {
                return x < y;
            }
            i += run_a;
            j += run_b;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    if (i == a.size() && j == b.size()) {
        return a < b;
    }
    return i == a.size();  // the text that ran out first
}

std::vector<std::string> list_names(const std::filesystem::path& dir)
{
    // readdir rather than std::filesystem::directory_iterator, which builds
    // and takes apart a whole path for every entry.
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
    if (!stream) {
        return names;
    }
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

std::vector<std::string> list_entries(const std::filesystem::path& dir)
{
    std::vector<std::string> names = list_names(dir);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    return names;
}

std::optional<UsbDeviceDir> usb_device_above(const std::filesystem::path& start,
                                             const std::filesystem::path& top)
{
    struct stat top_info {};
    if (::stat(top.c_str(), &top_info) != 0) {
        return std::nullopt;
    }
    UsbDeviceDir dir{UniqueFd(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), start};
    struct stat below {};
    for (int level = 0; dir.fd && level < max_levels_up; ++level) {
        struct stat info {};
        if (::fstat(dir.fd.get(), &info) != 0 || same_file(info, top_info)
            || (level > 0 && same_file(info, below))) {  // the root is its own parent
            return std::nullopt;
        }
        if (has_entry_at(dir.fd.get(), "idVendor") && has_entry_at(dir.fd.get(), "idProduct")) {
            return dir;
        }
        below = info;
        dir.fd.reset(::openat(dir.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        dir.path /= "..";
    }
    return std::nullopt;
}

std::optional<std::string> read_attribute(const std::filesystem::path& file)
{
    return read_open_attribute(UniqueFd(::open(file.c_str(), attribute_open_flags)));
}

std::optional<std::string> read_attribute_at(int dir_fd, const char* name)
{
    return read_open_attribute(UniqueFd(::openat(dir_fd, name, attribute_open_flags)));
}

}  // namespace orv
