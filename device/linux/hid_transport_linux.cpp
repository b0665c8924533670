/*
 * Finds hidraw devices by vendor and product id in sysfs, opens one under an exclusive lock and
 * exchanges fixed-size reports with it. A search reads each device's uevent and yields node paths;
 * opening turns a path into a locked, non-blocking descriptor, which a HidTransportLinux then owns
 * until it is destroyed. Writes and reads wait in poll-style steps against one deadline per call,
 * so interruptions and retries do not lengthen them. Failures come back as false, null or nothing,
 * not as exceptions of this code's own.
 */
#include "device/linux/hid_transport_linux.hpp"

#include "device/posix/posix_io.hpp"
#include "device/linux/sysfs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t payload_size = std::tuple_size_v<HidReport>;
constexpr std::size_t output_report_size = 1 + payload_size;  // report ID 0, then the payload
// The timeout_ms with which read_report waits without limit. Each smaller value is a real number
// of milliseconds.
constexpr std::uint32_t wait_forever = 0xFFFFFFFF;
// Larger than any report of the bootloader, so a longer report of some other
// device is read whole rather than cut to look like ID + payload.
constexpr std::size_t input_buffer_size = 512;

struct HidId {
    std::uint32_t bus = 0;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
};

// Accepts only text that is hex digits from start to end: "000004D8" gives 0x4D8, while an empty
// field, a trailing character or a number beyond 32 bits gives false.
bool parse_hex(std::string_view text, std::uint32_t& value)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
    return !text.empty() && error == std::errc() && stop == end;
}

// The uevent line "HID_ID=0003:000004D8:0000003C": bus, vendor, product in hex.
std::optional<HidId> parse_hid_id(std::string_view uevent)
{
    constexpr std::string_view key = "HID_ID=";
    while (!uevent.empty()) {
        const std::size_t end = std::min(uevent.find('\n'), uevent.size());
        std::string_view line = uevent.substr(0, end);
        // The min keeps the cut within the text when the last line has no newline.
        uevent.remove_prefix(std::min(end + 1, uevent.size()));
        if (line.substr(0, key.size()) != key) {
            continue;
        }
        line.remove_prefix(key.size());
        const std::size_t first = line.find(':');
        // Without a first colon the second search is skipped, because npos + 1 would wrap to 0 and
        // search from the start again.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        HidId id;
        // In "0003:000004D8:0000003C" the colons are at 4 and 13, so the vendor is the 8
        // characters from 5. A third colon would fall into the product and make parse_hex reject
        // it. A malformed HID_ID line ends the search with nothing.
        if (second == std::string_view::npos || !parse_hex(line.substr(0, first), id.bus)
            || !parse_hex(line.substr(first + 1, second - first - 1), id.vendor)
            || !parse_hex(line.substr(second + 1), id.product)) {
            return std::nullopt;
        }
        return id;
    }
    return std::nullopt;
}

// A report shorter than a payload cannot be an answer of the bootloader; like
// a too short report length on Windows, it is consumed and yields nothing.
std::optional<HidReport> payload_of(const std::uint8_t* bytes, std::size_t size)
{
    // hidraw puts a report ID in front only for devices with numbered reports. One extra byte that
    // is 0 is taken as such an ID and skipped; a report of exactly payload size keeps its first
    // byte even if that is 0. Of a longer one the first payload_size bytes are used.
    if (size == output_report_size && bytes[0] == 0) {
        ++bytes;
        --size;
    }
    HidReport payload{};
    if (size < payload.size()) {
        return std::nullopt;
    }
    std::memcpy(payload.data(), bytes, payload.size());
    return payload;
}

}  // namespace

// Takes over the descriptor. If it can't be made non-blocking it is closed at once, and the
// transport then stays usable but dead: write_report gives false and read_report nothing.
HidTransportLinux::HidTransportLinux(UniqueFd fd, std::chrono::milliseconds write_timeout)
    : state_(std::make_unique<State>(State{std::move(fd), write_timeout}))
{
    // Without O_NONBLOCK a write to a stuck device could not be bounded.
    if (state_->fd && !set_nonblocking(state_->fd.get())) {
        state_->fd.reset();
    }
}

HidTransportLinux::~HidTransportLinux() = default;

bool HidTransportLinux::write_report(const HidReport& report)
{
    const int fd = state_->fd.get();
    if (fd < 0) {
        return false;
    }
    // hidraw expects the report ID as the first byte of each write, and 0 for a device without
    // numbered reports, so the payload starts at index 1.
    std::array<std::uint8_t, output_report_size> buffer{};  // byte 0: report ID 0
    std::memcpy(buffer.data() + 1, report.data(), report.size());

    // Set once before the loop, so all retries together get write_timeout.
    const auto deadline = SteadyClock::now() + state_->write_timeout;
    for (;;) {
        const ssize_t written = ::write(fd, buffer.data(), buffer.size());
        if (written >= 0) {
            // A report is one write; a part of one is not a report.
            return static_cast<std::size_t>(written) == buffer.size();
        }
        if (errno == EINTR) {
            continue;
        }
        // A full queue is waited out until the deadline; another error, or a wait that fails, ends
        // the write.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(fd, deadline)) {
            return false;
        }
    }
}

// Returns the first report that arrives within the time. A too short one ends the call with
// nothing as well; it does not wait for the next.
std::optional<HidReport> HidTransportLinux::read_report(std::uint32_t timeout_ms)
{
    const int fd = state_->fd.get();
    if (fd < 0) {
        return std::nullopt;
    }
    const bool forever = timeout_ms == wait_forever;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The time left is worked out anew on each pass, so a signal does not restart the wait. A
        // negative time-out makes poll wait for as long as it takes.
        const int ready = ::poll(&entry, 1, forever ? -1 : ms_until(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Checks for POLLIN rather than for a positive result, since poll also returns for a
        // hang-up or an error alone. Data that arrives together with a hang-up is still read.
        if (ready <= 0 || (entry.revents & POLLIN) == 0) {
            return std::nullopt;  // time-out, or the device went away
        }
        std::array<std::uint8_t, input_buffer_size> buffer{};
        const ssize_t received = ::read(fd, buffer.data(), buffer.size());
        if (received > 0) {
            return payload_of(buffer.data(), static_cast<std::size_t>(received));
        }
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;  // another reader was first; wait for the rest of the time
        }
        return std::nullopt;  // 0: end of file, the device is gone
    }
}

std::vector<HidrawEntry> find_hidraw_entries(const HidrawRoots& roots, std::uint16_t vendor_id,
                                             std::uint16_t product_id)
{
    std::vector<HidrawEntry> entries;
    const fs::path hidraw_class = roots.sysfs / "class" / "hidraw";
    for (const std::string& name : list_entries(hidraw_class)) {
        // device is a link from the hidraw entry to the HID device it belongs to, whose uevent
        // carries the ids.
        fs::path device = hidraw_class / name / "device";
        const auto uevent = read_attribute(device / "uevent");
        // An entry that vanishes during the search, as on unplugging, is passed over and the
        // others are still looked at.
        if (!uevent) {
            continue;
        }
        const auto id = parse_hid_id(*uevent);
        if (id && id->vendor == vendor_id && id->product == product_id) {
            // The node's path is put together from the name alone; whether it exists under
            // roots.dev is left to the callers.
            entries.push_back({roots.dev / name, std::move(device)});
        }
    }
    return entries;
}

std::vector<fs::path> find_hidraw_nodes(const HidrawRoots& roots, std::uint16_t vendor_id,
                                        std::uint16_t product_id)
{
    std::vector<fs::path> nodes;
    for (HidrawEntry& entry : find_hidraw_entries(roots, vendor_id, product_id)) {
        nodes.push_back(std::move(entry.node));
    }
    return nodes;
}

bool hid_device_present_at(const HidrawRoots& roots, std::uint16_t vendor_id, std::uint16_t product_id)
{
    for (const fs::path& node : find_hidraw_nodes(roots, vendor_id, product_id)) {
        struct stat info {};
        // sysfs can list a device before its node is created, so presence also asks for a
        // character device at the path.
        if (::stat(node.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<HidTransport> open_hid_transport_at(const HidrawRoots& roots, std::uint16_t vendor_id,
                                                    std::uint16_t product_id)
{
    // Takes the first node that opens. One that is locked or not permitted is passed over, so a
    // second matching device can still be used.
    for (const fs::path& node : find_hidraw_nodes(roots, vendor_id, product_id)) {
        if (auto transport = open_hidraw_node(node)) {
            return transport;
        }
    }
    return nullptr;
}

// The lock belongs to the open descriptor and ends when the transport closes it, also if the
// process dies. It is advisory: it keeps out those who call flock too, not every program that
// opens the node.
Opened<HidTransport> open_hidraw_node_exclusive(const fs::path& node)
{
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return {};
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, reported as Busy, instead of
    // waiting for the holder. A signal only leads to another try.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return {nullptr, OpenFailure::Busy};
        }
        if (errno != EINTR) {
            return {};
        }
    }
    // The reason reads Unavailable on success too, so the device pointer is what tells whether the
    // open worked.
    return {std::make_unique<HidTransportLinux>(std::move(fd)), OpenFailure::Unavailable};
}

// Takes the same lock but drops the reason: a busy node and an absent one are both null here.
std::unique_ptr<HidTransport> open_hidraw_node(const fs::path& node)
{
    return open_hidraw_node_exclusive(node).device;
}

bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return hid_device_present_at(HidrawRoots{}, vendor_id, product_id);
}

std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return open_hid_transport_at(HidrawRoots{}, vendor_id, product_id);
}

}  // namespace orv
