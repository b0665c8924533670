/*
 * Turns the attached nodes and the claims of other runs into the boards a command works on, or
 * into a refusal with its exit status and message. Nodes are first reduced to targets keyed by
 * location, or by node name where there is none, so two nodes of one board collapse into one
 * target. Claims whose location is missing from the listing are added as targets of their own.
 * choose_one holds the rules for one selector, choose_each repeats it per selector, and choose_all
 * takes the whole set.
 */
#include "app/cli/board_choice.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/output.hpp"
#include "app/cli/production_line.hpp"

#include <algorithm>

namespace orv::cli {

namespace {

// The board a node belongs to.
BoardTarget target_of(const AttachedBoard& node)
{
    // Without a location the node name becomes the key and the location stays nullopt, which
    // choose_all later tests to refuse a group it could not tell apart.
    if (node.location.empty()) return {node.node, std::nullopt, node.serial_number};
    return {node.location, node.location, node.serial_number};
}

// The claimed boards that have no node attached.
std::vector<BoardClaim> off_the_bus(const std::vector<AttachedBoard>& attached,
                                    std::vector<BoardClaim> claims)
{
    // claims is taken by value, so erasing leaves the caller's list untouched. A claim at 1-2 is
    // dropped when a node is listed at 1-2, since that board is already counted through its node.
    std::erase_if(claims, [&](const BoardClaim& claim) {
        return std::any_of(attached.begin(), attached.end(),
                           [&](const AttachedBoard& node) { return node.location == claim.location; });
    });
    return claims;
}

std::string claim_lines(const std::vector<BoardClaim>& claims)
{
    std::string text;
    for (const BoardClaim& claim : claims) {
        text += "  busy  at " + claim.location + "  (another orv-update"
                + (claim.holder.empty() ? std::string() : ", " + claim.holder) + ")\n";
    }
    return text;
}

// The target of a claim gets an empty serial number, so a selector can reach such a board by its
// location only.
BoardTarget target_of(const BoardClaim& claim) { return {claim.location, claim.location, {}}; }

}  // namespace

std::vector<BoardTarget> distinct_boards(const std::vector<AttachedBoard>& attached)
{
    std::vector<BoardTarget> boards;
    for (const AttachedBoard& node : attached) {
        BoardTarget board = target_of(node);
        // Two nodes at 1-1 give one board, and the first one listed supplies its serial number.
        const bool known = std::any_of(boards.begin(), boards.end(),
                                       [&](const BoardTarget& other) { return other.key == board.key; });
        if (!known) boards.push_back(std::move(board));
    }
    return boards;
}

Choice choose_one(const std::vector<AttachedBoard>& attached, const std::string& selector,
                  const std::vector<BoardClaim>& claims)
{
    const std::vector<BoardClaim> away = off_the_bus(attached, claims);
    if (!selector.empty()) {
        // A location names one board; a serial number may be on several.
        auto chosen = std::find_if(attached.begin(), attached.end(),
                                   [&](const AttachedBoard& node) { return node.location == selector; });
        if (chosen == attached.end()) {
            // The serial search collects distinct keys, not nodes: two nodes at 1-1 with the
            // selected serial give one key and pass, while nodes at 1-1 and 1-2 give two and are
            // refused. chosen keeps the first match.
            std::vector<std::string> keys;
            for (auto node = attached.begin(); node != attached.end(); ++node) {
                if (node->serial_number.empty() || node->serial_number != selector) continue;
                const BoardTarget board = target_of(*node);
                if (std::find(keys.begin(), keys.end(), board.key) == keys.end()) keys.push_back(board.key);
                if (chosen == attached.end()) chosen = node;
            }
            if (keys.size() > 1) {
                return {{},
                        static_cast<int>(ExitStatus::Usage),
                        "orv-update: the boards at " + joined(keys) + " have the same serial number "
                            + selector + "; choose one with --board LOCATION:\n" + board_lines(attached)};
            }
        }
        const auto claimed = std::find_if(
            away.begin(), away.end(), [&](const BoardClaim& claim) { return claim.location == selector; });
        if (chosen == attached.end() && claimed != away.end()) return {{target_of(*claimed)}, 0, {}};
        if (chosen == attached.end()) {
            return {{},
                    static_cast<int>(ExitStatus::NoDevice),
                    "orv-update: no board at the location or with the serial number " + selector + "\n"
                        + board_lines(attached)};
        }
        return {{target_of(*chosen)}, 0, {}};
    }
    std::vector<BoardTarget> boards = distinct_boards(attached);
    for (const BoardClaim& claim : away)
        boards.push_back(target_of(claim));
    if (boards.size() > 1) {
        return {
            {},
            static_cast<int>(ExitStatus::Usage),
            "orv-update: " + std::to_string(boards.size())
                + " boards are attached; choose one with --board LOCATION|SERIAL, or update them all with "
                  "--all:\n"
                + board_lines(attached) + claim_lines(away)};
    }
    // One blank target stands for no board attached, so a Choice without a refusal has a front()
    // to read; run_operation recognises it by its empty key.
    if (boards.empty()) boards.push_back({});
    return {std::move(boards), 0, {}};
}

Choice choose_each(const std::vector<AttachedBoard>& attached, const std::vector<std::string>& selectors,
                   const std::vector<BoardClaim>& claims)
{
    Choice each;
    for (const std::string& selector : selectors) {
        Choice one = choose_one(attached, selector, claims);
        if (one.refusal != 0) return one;
        // front() is valid because choose_one gives one target whenever refusal is 0. A board
        // named once by location and once by serial number has the same key both times and is
        // added once.
        const BoardTarget& board = one.boards.front();
        const bool known = std::any_of(each.boards.begin(), each.boards.end(),
                                       [&](const BoardTarget& other) { return other.key == board.key; });
        if (!known) each.boards.push_back(board);
    }
    return each;
}

Choice choose_all(const std::vector<AttachedBoard>& attached, const std::vector<BoardClaim>& claims)
{
    std::vector<BoardTarget> boards = distinct_boards(attached);
    for (const BoardClaim& claim : off_the_bus(attached, claims))
        boards.push_back(target_of(claim));
    const bool unlocated =
        std::any_of(boards.begin(), boards.end(), [](const BoardTarget& board) { return !board.location; });
    // A single board without a location passes, as there is nothing to confuse it with; two boards
    // of which one lacks a location are refused.
    if (boards.size() > 1 && unlocated) {
        return {{},
                static_cast<int>(ExitStatus::Usage),
                "orv-update: a board without a USB location cannot be told apart from the others, so they "
                "cannot be updated together; attach them one at a time:\n"
                    + board_lines(attached)};
    }
    return {std::move(boards), 0, {}};
}

std::string board_lines(const std::vector<AttachedBoard>& boards)
{
    std::string text;
    for (const AttachedBoard& board : boards)
        text += "  " + board_line_among(board, boards) + "\n";
    return text;
}

}  // namespace orv::cli
