/*
 * Recognises the board among enumerated serial devices by plain text matching. make_port_candidate
 * sets two independent flags, one from the friendly name and one from the first hardware id, and
 * order_board_ports turns the flagged candidates into a ranked list. No state is kept between
 * calls.
 */
#include "device/board_ports.hpp"

#include <utility>

namespace orv {
namespace {

constexpr std::string_view product_string = "Orvandelix";
constexpr std::string_view vendor_id_text = "VID_04D8";
constexpr std::string_view product_id_text = "PID_FD92";

constexpr char fold_ascii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool contains_ignore_case(std::string_view haystack, std::string_view needle)
{
    // Without this the unsigned subtraction below would wrap to a huge last_start and the loop
    // would read past the haystack. An empty needle passes and matches at start 0.
    if (needle.size() > haystack.size()) {
        return false;
    }
    const std::size_t last_start = haystack.size() - needle.size();
    for (std::size_t start = 0; start <= last_start; ++start) {
        std::size_t i = 0;
        while (i < needle.size() && fold_ascii(haystack[start + i]) == fold_ascii(needle[i])) {
            ++i;
        }
        if (i == needle.size()) {
            return true;
        }
    }
    return false;
}

// With no NUL, find gives npos, which substr cuts to the length of the view.
std::string_view text_before_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

PortCandidate make_port_candidate(std::string port_name, std::string friendly_name,
                                  std::string_view hardware_ids)
{
    const std::string_view first_id = text_before_nul(hardware_ids);
    PortCandidate candidate;
    // Matched before the moves below, which leave friendly_name with unspecified content.
    candidate.name_match = contains_ignore_case(friendly_name, product_string);
    candidate.id_match =
        contains_ignore_case(first_id, vendor_id_text) && contains_ignore_case(first_id, product_id_text);
    candidate.port_name = std::move(port_name);
    candidate.friendly_name = std::move(friendly_name);
    return candidate;
}

std::vector<BoardPort> order_board_ports(const std::vector<PortCandidate>& candidates)
{
    std::vector<BoardPort> ports;
    for (const PortCandidate& c : candidates) {
        if (c.name_match && !c.port_name.empty()) {
            ports.push_back({c.port_name, c.friendly_name});
        }
    }
    for (const PortCandidate& c : candidates) {
        // Skipping name matches keeps a port with both flags from being listed twice.
        if (c.id_match && !c.name_match && !c.port_name.empty()) {
            ports.push_back({c.port_name, c.friendly_name});
        }
    }
    return ports;
}

}  // namespace orv
