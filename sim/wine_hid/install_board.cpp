// Installs the virtual ORV board's bus driver into the current Wine prefix as
// the root-enumerated device root\orvboard, the way Wine installs its own root
// devices. Running it again replaces the driver file and reinstalls.
//   orv-board-install <orvboard.inf> <orvboard.sys>
#include <windows.h>

#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr char kInstanceId[] = "root\\orvboard\\0000";
constexpr char kHardwareId[] = "root\\orvboard";
// GUID_DEVCLASS_SYSTEM, the class the INF names.
constexpr GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

int fail(const char* what, DWORD error = GetLastError())
{
    std::fprintf(stderr, "orv-board-install: %s (error %lu)\n", what, static_cast<unsigned long>(error));
    return 1;
}

std::string file_bytes(const std::string& path)
{
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string bytes;
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        bytes.append(buffer, count);
    }
    CloseHandle(file);
    return bytes;
}

// The driver file in place. A running Wine has the installed one loaded and
// locked; that is fine when it is the same file already.
bool install_driver_file(const std::string& source, const std::string& target)
{
    if (CopyFileA(source.c_str(), target.c_str(), FALSE)) {
        return true;
    }
    const DWORD error = GetLastError();
    const std::string wanted = file_bytes(source);
    if (!wanted.empty() && wanted == file_bytes(target)) {
        return true;
    }
    SetLastError(error);
    return false;
}

std::string full_path(const char* path)
{
    char buffer[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, MAX_PATH, buffer, nullptr);
    return length == 0 || length >= MAX_PATH ? std::string{} : std::string(buffer, length);
}

// Creates the device record unless it exists; true when it exists afterwards.
bool register_root_device()
{
    const HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool ok = true;
    if (SetupDiCreateDeviceInfoA(set, kInstanceId, &kSystemClass, nullptr, nullptr, 0, &device)) {
        static const char ids[] = "root\\orvboard\0";  // REG_MULTI_SZ: the literal adds the second NUL
        ok = SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(ids), sizeof ids)
             && SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
    } else {
        ok = GetLastError() == ERROR_DEVINST_ALREADY_EXISTS;
    }
    const DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(error);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: orv-board-install <orvboard.inf> <orvboard.sys>\n");
        return 2;
    }
    const std::string inf = full_path(argv[1]);
    if (inf.empty() || GetFileAttributesA(inf.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return fail("cannot find the INF file");
    }
    char system_dir[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system_dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return fail("no system directory");
    }
    const std::string target = std::string(system_dir, length) + "\\drivers\\orvboard.sys";
    if (!install_driver_file(argv[2], target)) {
        return fail(
            ("cannot copy the driver to " + target + " (stop the prefix's wineserver first)").c_str());
    }
    if (!register_root_device()) {
        return fail("cannot register root\\orvboard\\0000");
    }
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, kHardwareId, inf.c_str(), 0, &reboot)) {
        return fail("driver installation failed");
    }
    std::printf("installed %s for %s\n", target.c_str(), kInstanceId);
    return 0;
}
