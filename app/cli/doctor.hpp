// --doctor: the checks of what stands between this user and the boards, one
// line (or JSON object) each.
#pragma once

#include "app/cli/output.hpp"
#include "update/doctor.hpp"

#include <string>
#include <vector>

namespace orv::cli {

// "ok    udev rule: ..." or "FAIL  ...; fix: COMMAND".
std::string doctor_line(const DoctorCheck& check);

// "all 7 checks passed" or "2 of 7 checks failed".
std::string doctor_summary(const std::vector<DoctorCheck>& checks);

// The checks on `out` (lines, or one "check" object each), then the summary
// line in text; 0 when every check passed, else CheckFailed.
int print_doctor(const std::vector<DoctorCheck>& checks, bool json, Stream& out);

}  // namespace orv::cli
