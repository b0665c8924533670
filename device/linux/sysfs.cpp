#include "device/linux/sysfs.hpp"

#include "device/linux/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orv {
namespace {

// sysfs attributes are at most one page.
constexpr std::size_t attribute_limit = 4096;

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

std::vector<std::string> list_entries(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    return names;
}

std::optional<std::string> read_attribute(const std::filesystem::path& file)
{
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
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

}  // namespace orv
