/*
 * Gives the rest of the program its Linux view of boards: listing them, opening their nodes,
 * claiming them and waiting for changes. A listing joins serial ttys and bootloader hidraw nodes,
 * takes location and serial number from the USB device above each, and then adds which nodes this
 * user may not open. Most other calls pass the configured sysfs, dev and lock directories on to
 * free functions that do the work. platform_devices shares one instance across the process.
 */
#include "device/linux/devices_linux.hpp"

#include "device/board_ids.hpp"
#include "device/board_ports.hpp"
#include "device/linux/board_ports_linux.hpp"
#include "device/linux/sysfs.hpp"
#include "device/posix/serial_posix.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;

// Where the board sits and what it calls itself, from its USB device.
struct UsbIdentity {
    std::string location;
    std::string serial_number;
};

UsbIdentity identity_of(const UsbDeviceDir& usb)
{
    UsbIdentity identity;
    std::error_code error;
    // usb.path may run through links; the resolved path's last part is the USB device's own
    // directory name. If resolving fails the location stays empty, but the serial number is still
    // read through the open descriptor.
    const fs::path real = fs::canonical(usb.path, error);
    if (!error) {
        identity.location = real.filename().string();
    }
    identity.serial_number = read_attribute_at(usb.fd.get(), "serial").value_or(std::string());
    return identity;
}

// getpwuid_r and getgrgid_r: the buffer grows while it is too small.
template <typename Entry, typename Id, typename Lookup>
const Entry* look_up(Id id, Lookup lookup, int size_name, Entry& entry, std::vector<char>& buffer)
{
    // sysconf gives only a first guess and may return -1 for no fixed limit, hence the 1024
    // fallback.
    const long suggested = ::sysconf(size_name);
    buffer.resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        Entry* found = nullptr;
        const int result = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        // Doubling stops at 1 MiB: from 1024 bytes that is ten doublings, after which ERANGE
        // counts as not found.
        if (result == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A result of 0 with a null found means the id has no entry. Otherwise the entry's strings
        // point into buffer, which is why the caller supplies both and must keep them while it
        // reads the name.
        return result == 0 ? found : nullptr;
    }
}

std::string user_name(uid_t uid)
{
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = look_up(uid, ::getpwuid_r, _SC_GETPW_R_SIZE_MAX, entry, buffer);
    if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    // An id without a named account, common in containers, is shown as its number.
    return std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    group entry{};
    std::vector<char> buffer;
    const group* found = look_up(gid, ::getgrgid_r, _SC_GETGR_R_SIZE_MAX, entry, buffer);
    if (found != nullptr && found->gr_name != nullptr && found->gr_name[0] != '\0') {
        return found->gr_name;
    }
    return std::to_string(gid);
}

}  // namespace

std::vector<AttachedBoard> list_boards_at(const HidrawRoots& roots)
{
    std::vector<AttachedBoard> boards;

    // The ttys the board-port rules accept, found by the same walk.
    const std::vector<UsbTty> ttys = find_usb_ttys_at(roots.sysfs);
    // order_board_ports sees only candidates, so they are copied out; ttys keeps the open USB
    // directories that identity_of needs afterwards.
    std::vector<PortCandidate> candidates;
    candidates.reserve(ttys.size());
    for (const UsbTty& tty : ttys) {
        candidates.push_back(tty.candidate);
    }
    for (const BoardPort& port : order_board_ports(candidates)) {
        // A BoardPort carries no USB device, so its tty is found again by port name.
        const auto tty = std::find_if(ttys.begin(), ttys.end(), [&port](const UsbTty& t) {
            return t.candidate.port_name == port.port_name;
        });
        if (tty == ttys.end()) {
            continue;  // cannot happen: every port comes from a candidate
        }
        UsbIdentity identity = identity_of(tty->usb_device);
        boards.push_back({AttachedMode::Application,
                          (roots.dev / port.port_name).string(),
                          port.port_name,
                          std::move(identity.location),
                          std::move(identity.serial_number),
                          {}});
    }

    for (HidrawEntry& entry : find_hidraw_entries(roots, kBootloaderVendorId, kBootloaderProductId)) {
        UsbIdentity identity;
        // A node with no USB device above it is still listed, with empty location and serial
        // number.
        if (const std::optional<UsbDeviceDir> usb = usb_device_above(entry.device, roots.sysfs)) {
            identity = identity_of(*usb);
        }
        boards.push_back({AttachedMode::Bootloader,
                          entry.node.string(),
                          {},
                          std::move(identity.location),
                          std::move(identity.serial_number),
                          {}});
    }

    // The two groups were appended one after the other; sorting by location mixes them, and the
    // node settles ties, such as several boards whose location is unknown.
    std::sort(boards.begin(), boards.end(), [](const AttachedBoard& a, const AttachedBoard& b) {
        if (a.location != b.location) {
            return natural_less_numbers(a.location, b.location);
        }
        return natural_less_numbers(a.node, b.node);
    });
    return boards;
}

std::optional<DeniedNode> denied_access_at(const fs::path& node)
{
    struct stat info {};
    // A node that has vanished is not a denied one, so it gives nothing.
    if (node.empty() || ::stat(node.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // AT_EACCESS: the effective ids, which open() goes by, rather than the
    // real ones of plain access().
    if (::faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) == 0
        || (errno != EACCES && errno != EPERM)) {
        // Only a permission error counts as denied. Any other failure, such as the node
        // disappearing after the stat, is left for the open itself to report.
        return std::nullopt;
    }
    // The mask drops the file type and keeps the permission bits: a character device with st_mode
    // 020660 is reported as 0660.
    return DeniedNode{node.string(), user_name(info.st_uid), group_name(info.st_gid),
                      static_cast<std::uint32_t>(info.st_mode & 07777)};
}

DevicesLinux::DevicesLinux(HidrawRoots roots, std::filesystem::path lock_dir)
    : roots_(std::move(roots)), lock_dir_(std::move(lock_dir))
{
}

std::vector<AttachedBoard> DevicesLinux::list_boards()
{
    std::vector<AttachedBoard> boards = list_boards_at(roots_);
    // The access check is made here rather than in list_boards_at, which leaves denied unset.
    for (AttachedBoard& board : boards) {
        board.denied = denied_access(board.node);
    }
    return boards;
}

std::optional<DeniedNode> DevicesLinux::denied_access(const std::string& node) const
{
    // Without this, an empty name would resolve to the dev directory itself, which exists and
    // which ordinary users cannot write, and so would be reported as denied.
    if (node.empty()) {
        return std::nullopt;
    }
    const fs::path path(node);
    // Accepts both forms a board carries: a full node path as it is, or a bare port name such as
    // "ttyACM0", taken relative to the dev root.
    return denied_access_at(path.is_absolute() ? path : roots_.dev / path);
}

std::unique_ptr<HidTransport> DevicesLinux::open_bootloader(const std::string& node)
{
    // Drops the reason for a failure; callers that need it use open_bootloader_node.
    return open_bootloader_node(node).device;
}

Opened<HidTransport> DevicesLinux::open_bootloader_node(const std::string& node)
{
    return open_hidraw_node_exclusive(node);
}

std::unique_ptr<plot_engine::SerialPort::Impl> DevicesLinux::open_serial_port(const std::string& port_name)
{
    return open_serial_node(port_name).device;
}

Opened<plot_engine::SerialPort::Impl> DevicesLinux::open_serial_node(const std::string& port_name)
{
    if (port_name.empty()) {
        return {};
    }
    const fs::path path(port_name);
    // open_posix_port receives this by reference to report why an open failed; the value matters
    // only when the port comes back null.
    OpenFailure failure = OpenFailure::Unavailable;
    auto port =
        plot_engine::open_posix_port((path.is_absolute() ? path : roots_.dev / path).string(), failure);
    return {std::move(port), failure};
}

HoldOutcome DevicesLinux::hold_board(const std::string& location)
{
    return hold_board_at(lock_dir_, location);
}

std::vector<BoardClaim> DevicesLinux::board_claims() { return board_claims_at(lock_dir_); }

bool DevicesLinux::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return hid_device_present_at(roots_, vendor_id, product_id);
}

std::unique_ptr<HidTransport> DevicesLinux::open_hid_transport(std::uint16_t vendor_id,
                                                               std::uint16_t product_id)
{
    return open_hid_transport_at(roots_, vendor_id, product_id);
}

std::vector<BoardPort> DevicesLinux::find_board_ports() { return find_board_ports_at(roots_.sysfs); }

std::unique_ptr<DeviceEvents> DevicesLinux::watch_events()
{
    // When no event monitor can be had, polling takes over, so callers get a usable object either
    // way.
    if (auto events = platform_device_events()) {
        return events;
    }
    return std::make_unique<PolledEvents>();
}

void DevicesLinux::pause(std::chrono::milliseconds duration) { sleep_at_least(duration); }

// The same clock EventPauses uses by default, so times from both can be compared.
std::chrono::nanoseconds DevicesLinux::now() { return steady_now(); }

DeviceAccess& platform_devices()
{
    // Built on the first call, with initialisation guarded by the language against concurrent
    // first calls, and kept until the process exits, so the reference stays valid for callers that
    // store it.
    static DevicesLinux devices;
    return devices;
}

}  // namespace orv
