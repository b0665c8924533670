// Firmware text from the executable's APPHEX resource or from a file, through Win32.
#pragma once

#include "app/firmware_loading/firmware_loading.hpp"

#include <windows.h>

namespace orv {

class FirmwareLoaderWin final : public FirmwareLoader {
public:
    // The module whose resource is the embedded firmware; null is the executable.
    explicit FirmwareLoaderWin(HMODULE module = nullptr) : module_(module) {}

    FirmwareLoad load_embedded() override;
    // Reads the whole file with one ReadFile call, so it refuses files whose
    // size does not fit that call's 32-bit count.
    FirmwareLoad load_file(const std::string& path) override;

private:
    HMODULE module_;
};

}  // namespace orv
