// Where the About box goes: centred on its owner's outer rectangle.
#pragma once

namespace orv {

inline constexpr int kAboutWidth = 400;
inline constexpr int kAboutHeight = 200;

struct ScreenPoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Top-left corner of the box for an owner rectangle. Divisions truncate toward
// zero, and the result is not kept on screen: an owner narrower than the box
// puts it left of the owner's edge.
constexpr ScreenPoint about_box_origin(int left, int top, int right, int bottom)
{
    return {left + (right - left - kAboutWidth) / 2, top + (bottom - top - kAboutHeight) / 2};
}

}  // namespace orv
