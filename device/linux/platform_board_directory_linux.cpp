// orv::platform_board_directory() on Linux: the real /sys and /dev.
#include "device/linux/board_directory_linux.hpp"

namespace orv {

BoardDirectory& platform_board_directory()
{
    static BoardDirectoryLinux directory;
    return directory;
}

}  // namespace orv
