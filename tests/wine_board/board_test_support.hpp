// What the tests against the virtual board share: waiting for the other
// side (the driver, Wine's PnP manager, the program under test) and the
// bundled firmware they write.
#pragma once

#include "firmware/intel_hex.hpp"

#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#ifndef ORV_BUNDLED_HEX
#error "ORV_BUNDLED_HEX must name the bundled firmware file"
#endif

namespace orv::test {

using namespace std::chrono_literals;

// Bounds on the other side catching up, far above what it takes even on two
// loaded cores: the driver connects once Wine has started it (a first Wine
// start takes seconds), Wine's PnP manager follows the board within tens of
// milliseconds.
inline constexpr auto kDriverWait = 60s;
inline constexpr auto kDeviceWait = 30s;

// Polls done() every 10 ms until it holds or the time is up.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

inline std::string bundled_text()
{
    std::ifstream file(ORV_BUNDLED_HEX, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline FirmwareImage bundled_image()
{
    const std::string text = bundled_text();
    return parse_intel_hex(text.data(), text.size());
}

}  // namespace orv::test
