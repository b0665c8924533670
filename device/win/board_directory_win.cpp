// The board listing on Windows: board COM ports through SetupAPI and the HID
// bootloader through HID.DLL.
#include "device/board_directory.hpp"
#include "device/board_ports.hpp"
#include "device/win/hid_transport_win.hpp"

namespace orv {
namespace {

constexpr std::uint16_t kVendorId = 0x04D8;
constexpr std::uint16_t kBootloaderProductId = 0x003C;

class BoardDirectoryWin final : public BoardDirectory {
public:
    // Without the location of each device's USB parent, the boards come in
    // enumeration order: ports first, then bootloaders.
    std::vector<AttachedBoard> list_boards() override
    {
        std::vector<AttachedBoard> boards;
        for (BoardPort& port : find_board_ports()) {
            boards.push_back({AttachedMode::Application, port.port_name, port.port_name, {}, {}});
        }
        for (std::string& path : find_hid_device_paths(kVendorId, kBootloaderProductId)) {
            boards.push_back({AttachedMode::Bootloader, std::move(path), {}, {}, {}});
        }
        return boards;
    }

    // A COM port that will not open is usually held by another program, not
    // forbidden to this user: nothing here tells the two apart before opening.
    std::optional<DeniedNode> denied_access(const std::string&) override { return std::nullopt; }

    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override
    {
        return open_hid_path(node.c_str(), kVendorId, kBootloaderProductId);
    }
};

}  // namespace

BoardDirectory& platform_board_directory()
{
    static BoardDirectoryWin directory;
    return directory;
}

}  // namespace orv
