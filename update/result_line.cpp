/*
 * Words the closing line from an update's result code, where only zero means success.
 */
#include "update/result_line.hpp"

#include "update/update_workflow.hpp"

namespace orv {

std::string update_result_line(std::int32_t result)
{
    if (result == 0) return "Success: firmware updated.";
    return std::string("Failed: ") + result_text(static_cast<UpdateResult>(result));
}

}  // namespace orv
