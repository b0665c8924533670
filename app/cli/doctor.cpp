/*
 * Words the results of the doctor's checks and turns them into an exit status. print_doctor makes
 * one pass over the checks, writing each as a text line or a JSON object while it gathers the
 * overall result. The summary follows in text only, so a JSON reader gets nothing but objects.
 */
#include "app/cli/doctor.hpp"

#include "app/cli/exit_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orv::cli {

using json = nlohmann::ordered_json;

std::string doctor_line(const DoctorCheck& check)
{
    if (check.ok) return "ok    " + printable_name(check.text);
    return "FAIL  " + printable_name(check.text) + "; fix: " + printable_name(check.fix);
}

std::string doctor_summary(const std::vector<DoctorCheck>& checks)
{
    const auto failures =
        std::count_if(checks.begin(), checks.end(), [](const DoctorCheck& c) { return !c.ok; });
    const std::string total = std::to_string(checks.size()) + (checks.size() == 1 ? " check" : " checks");
    // With 7 checks, 2 failures give "2 of 7 checks failed" and none gives "all 7 checks passed";
    // a single check has its own wording.
    if (failures == 0) return checks.size() == 1 ? "the 1 check passed" : "all " + total + " passed";
    return std::to_string(failures) + " of " + total + " failed";
}

int print_doctor(const std::vector<DoctorCheck>& checks, bool json_lines, Stream& out)
{
    bool all_ok = true;
    for (const DoctorCheck& check : checks) {
        all_ok = all_ok && check.ok;
        if (json_lines) {
            // An empty text becomes null, so the key is there in each object.
            const auto text_or_null = [](const std::string& text) {
                return text.empty() ? json(nullptr) : json(text);
            };
            json event = {{"schema", kJsonSchema}, {"event", "check"}};
            event["check"] = check.name;
            event["ok"] = check.ok;
            event["text"] = check.text;
            event["fix"] = text_or_null(check.fix);
            event["location"] = text_or_null(check.location);
            event["node"] = text_or_null(check.node);
            // Indent -1 keeps the object on one line. Bytes that are not UTF-8 are replaced, where
            // dump would otherwise throw.
            out.write(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        } else {
            out.write(doctor_line(check) + "\n");
        }
    }
    if (!json_lines) out.write(doctor_summary(checks) + "\n");
    out.flush();
    return all_ok ? 0 : static_cast<int>(ExitStatus::CheckFailed);
}

}  // namespace orv::cli
