// Fixed texts that more than one window shows. Narrow strings in the ANSI code page.
#pragma once

namespace orv {

inline constexpr char kWindowTitle[] = "Halvorine Tessivar \"ORV\" Firmware Updater";
inline constexpr char kMakerName[] = "Halvorine Tessivar";
// 0xA9 is the copyright sign in code page 1252.
inline constexpr char kCopyrightLine[] = "\xA9 2026 Halvorine Tessivar";
inline constexpr char kAboutVersionText[] = "Version 1.0.0";

}  // namespace orv
