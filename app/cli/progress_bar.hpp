// orv-update's progress line, drawn from the run's progress (see
// update/progress_tracker.hpp) for a terminal of a given width.
#pragma once

#include "update/progress_tracker.hpp"

#include <string>

namespace orv::cli {

// One line for a terminal `width` columns wide: never more than width - 1
// visible columns (so that the cursor never wraps), without a newline. Colour
// adds ANSI SGR sequences that take no columns. The bar's cell count depends
// on the width alone, so that its fill never moves back when the status or
// the details change. Details are dropped as the width shrinks, least
// important first: time left, rate, bytes; then the bar goes, and last the
// status is cut short.
std::string render_progress_bar(const ProgressSnapshot& snapshot, int width, bool colour);

}  // namespace orv::cli
