/*
 * Turns facts about the udev rule, ModemManager, the user and the attached boards into an ordered
 * list of passed and failed checks, each failure with what to do about it. doctor_checks drives
 * this: on Linux the system-wide checks come first, then the nodes are grouped into boards, and
 * each board gives its mode followed by the checks of its nodes. The judging functions work from
 * the facts they are handed and query nothing themselves. Only device_doctor_facts asks the
 * devices, and it fills in just the platform, the boards and the friendly names of their ports.
 */
#include "update/doctor.hpp"

#include <algorithm>
#include <cstdio>

namespace orv {
namespace {

bool has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& parts)
{
    // The separator depends on the text so far, not on the position, so empty parts at the front
    // leave no stray comma: "" and "a" give "a".
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

std::string octal(std::uint32_t mode)
{
    // The mask drops the file type bits and leaves at most four octal digits, which fit with the
    // terminator: 020660 gives "0660".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

DoctorCheck passed(std::string name, std::string text)
{
    DoctorCheck check;
    check.name = std::move(name);
    check.ok = true;
    check.text = std::move(text);
    return check;
}

DoctorCheck failed(std::string name, std::string text, std::string fix)
{
    // `ok` keeps its default of false here, so a check counts as failed unless it is built by
    // passed().
    DoctorCheck check;
    check.name = std::move(name);
    check.text = std::move(text);
    check.fix = std::move(fix);
    return check;
}

// A masked rule still has a path, so the path alone does not show that udev applies the rule.
bool rule_usable(const UdevRuleFacts& rule) { return !rule.path.empty() && !rule.masked; }

// The fix of a rule that is missing, masked, or without what is asked of it.
std::string rule_fix(const UdevRuleFacts& rule)
{
    // udev applies only the file of highest priority among rules of one name, so removing the
    // masking file lets another of that name take effect.
    if (rule.masked) {
        return "sudo rm " + rule.path + " && sudo udevadm control --reload-rules && sudo udevadm trigger";
    }
    return kInstallRuleFix;
}

void rule_checks(const UdevRuleFacts& rule, std::vector<DoctorCheck>& checks)
{
    if (rule.path.empty()) {
        checks.push_back(
            failed("udev-rule",
                   "udev rule 70-orv-update.rules: not installed (looked in " + joined(rule.searched) + ")",
                   rule_fix(rule)));
    } else if (rule.masked) {
        checks.push_back(failed("udev-rule",
                                "udev rule " + rule.path
                                    + ": masked (empty or a link to /dev/null), so udev "
                                      "applies none of it",
                                rule_fix(rule)));
    } else {
        checks.push_back(passed("udev-rule", "udev rule: " + rule.path));
    }
    // A missing or masked rule has already failed above. The two match checks are left out then,
    // so that one cause is not reported three times.
    if (!rule_usable(rule)) return;
    const struct {
        const char* name;
        const UdevRuleMatch& match;
        const char* what;
    } parts[] = {
        {"udev-rule-serial", rule.serial, "the board's serial port (tty 04D8:FD92)"},
        {"udev-rule-bootloader", rule.bootloader, "its bootloader (hidraw 04D8:003C)"},
    };
    for (const auto& part : parts) {
        if (!part.match.matches) {
            checks.push_back(
                failed(part.name, "udev rule: no rule for " + std::string(part.what), kInstallRuleFix));
            continue;
        }
        // With uaccess and the group plugdev the text ends in "gives the user at the seat
        // (uaccess) and group plugdev". With neither, the check still passes, because it judges
        // only the match; denied_check deals with a rule that gives nothing.
        std::string gives;
        if (part.match.uaccess) gives = "the user at the seat (uaccess)";
        if (!part.match.group.empty()) gives += (gives.empty() ? "group " : " and group ") + part.match.group;
        checks.push_back(passed(part.name, "udev rule: matches " + std::string(part.what)
                                               + (gives.empty() ? std::string() : ", gives " + gives)));
    }
}

void modem_manager_check(const DoctorFacts& facts, std::vector<DoctorCheck>& checks)
{
    const ModemManagerFacts& mm = facts.modem_manager;
    if (!mm.present) {
        checks.push_back(passed("modem-manager", "ModemManager: not installed"));
        return;
    }
    // An installed ModemManager is judged the same whether it runs or not; `running` changes only
    // the wording.
    const std::string where =
        "ModemManager: installed (" + mm.found + (mm.running ? "; running)" : "; not running)");
    if (rule_usable(facts.rule) && facts.rule.serial.modem_manager_ignored) {
        checks.push_back(
            passed("modem-manager", where + "; the udev rule keeps it off the board's serial port"));
        return;
    }
    checks.push_back(
        failed("modem-manager",
               where
                   + "; no udev rule keeps it off the board's serial port (ID_MM_DEVICE_IGNORE), "
                     "and its probing can hold the port or garble the bootloader command",
               std::string(kInstallRuleFix) + "  (or: sudo systemctl disable --now ModemManager)"));
}

std::string board_name(const AttachedBoard& board)
{
    std::string name = board.location.empty() ? "board" : "board at " + board.location;
    if (!board.serial_number.empty()) name += " (serial " + board.serial_number + ")";
    return name;
}

std::string node_text(const BoardNodeFacts& node, DoctorPlatform platform)
{
    // A serial port goes by its port name on Windows and by its node elsewhere, while a bootloader
    // entry goes by its node on both.
    if (node.board.mode == AttachedMode::Application) {
        std::string text = platform == DoctorPlatform::Windows ? "serial port " + node.board.port_name
                                                               : "serial port " + node.board.node;
        if (!node.friendly_name.empty()) text += " (" + node.friendly_name + ")";
        return text;
    }
    return (platform == DoctorPlatform::Windows ? "HID device " : "HID node ") + node.board.node;
}

// One board's nodes: entries of the same location, or one entry without one.
std::vector<std::vector<const BoardNodeFacts*>> boards_of(const std::vector<BoardNodeFacts>& nodes)
{
    // The result points into `nodes`, which must stay alive and unchanged while it is used. Boards
    // keep the order of their first nodes.
    std::vector<std::vector<const BoardNodeFacts*>> boards;
    for (const BoardNodeFacts& node : nodes) {
        // An empty location identifies nothing, so entries without one are never merged: the
        // locations "1-2", "", "1-2", "" give three boards, of two, one and one nodes. Calling
        // front() is fine because a board is created with its first node in it.
        const auto same = std::find_if(boards.begin(), boards.end(), [&](const auto& board) {
            return !node.board.location.empty() && board.front()->board.location == node.board.location;
        });
        if (same != boards.end()) {
            same->push_back(&node);
        } else {
            boards.push_back({&node});
        }
    }
    return boards;
}

DoctorCheck mode_check(const std::vector<const BoardNodeFacts*>& board, DoctorPlatform platform)
{
    // Both flags can end up set, since entries of both modes may share a location. That is
    // reported as a board changing over, not as a failure.
    bool application = false;
    bool bootloader = false;
    std::string nodes;
    for (const BoardNodeFacts* node : board) {
        (node->board.mode == AttachedMode::Application ? application : bootloader) = true;
        nodes += (nodes.empty() ? "" : ", ") + node_text(*node, platform);
    }
    // boards_of puts at least one node in a board, so at least one flag is set and the last case
    // means the bootloader alone.
    const char* mode = application && bootloader ? "changing over between its application and its bootloader"
                       : application             ? "application mode (its firmware runs)"
                                                 : "bootloader mode (an update goes on from here)";
    DoctorCheck check = passed("mode", board_name(board.front()->board) + ": " + mode + "; " + nodes);
    check.location = board.front()->board.location;
    return check;
}

// What would give this user the node, and the command for it.
DoctorCheck denied_check(const BoardNodeFacts& node, const DoctorFacts& facts)
{
    // `denied` must be set here; access_check tests it before calling. The cases below run from
    // the most basic cause to the most specific, and the first that fits decides the fix.
    const DeniedNode& denied = *node.board.denied;
    const UdevRuleMatch& match =
        node.board.mode == AttachedMode::Application ? facts.rule.serial : facts.rule.bootloader;
    std::string text = "this user (" + facts.user.name + ") may not read and write " + denied.node
                       + " (owner " + denied.owner + ", group " + denied.group + ", mode "
                       + octal(denied.mode) + ")";
    // Without a matching rule there is no point in advising a group or a new login, so this comes
    // first.
    if (!rule_usable(facts.rule) || !match.matches) {
        return failed("access", text + "; no udev rule gives access to it", rule_fix(facts.rule));
    }
    // Without a GROUP of the rule's, the node's own group helps only when it
    // may read and write, and never when it is root's.
    const bool group_gives = !match.group.empty() || ((denied.mode & 060) == 060 && denied.group != "root");
    // Example for a rule without a GROUP: a node of group dialout with mode 0660 passes the test
    // above, while the same node with mode 0640, or one of group root, ends up here.
    if (!group_gives) {
        if (!match.uaccess) {
            return failed("access", text + "; the udev rule gives no group access to it", kInstallRuleFix);
        }
        // Joining a group would not help in this case, so the text explains why the seat gave
        // nothing: there is none, or it is not the active one.
        text += "; only a login at a seat (uaccess) would give it, and ";
        text += facts.user.seat.empty() ? "this login has none (SSH or a service)"
                                        : "this login's seat " + facts.user.seat + " is not the active one";
        return failed("access", text, kInstallRuleFix);
    }
    // The rule's group goes before the node's, because the node may still carry the group it had
    // before the rule was applied.
    const std::string group = !match.group.empty() ? match.group : denied.group;
    std::string givers = "group " + group;
    if (match.uaccess) givers += " or a login at a seat (uaccess)";
    text += "; " + givers + " would give it";
    // If the rule says plugdev and the node still belongs to root, membership in plugdev changes
    // nothing until udev processes the node again. That is why this is tested before the user's
    // groups.
    if (!match.group.empty() && denied.group != match.group) {
        return failed("access", text + ", but the rule has not been applied to the node",
                      "sudo udevadm trigger --action=change " + denied.node);
    }
    // A login takes its groups when it begins, so one joined later shows in `member_of` but not
    // yet in `groups`. Running usermod again would change nothing; a new login is what is needed.
    if (has(facts.user.member_of, group) && !has(facts.user.groups, group)) {
        return failed("access", text + "; this user joined " + group + " after this login began",
                      "log in again (or run: newgrp " + group + ")");
    }
    // The fix offered below is the group, which works without a seat; this only adds why uaccess
    // did not already give access.
    if (match.uaccess) {
        text += facts.user.seat.empty() ? "; this login has no seat (SSH or a service)"
                                        : "; this login's seat " + facts.user.seat + " is not the active one";
    }
    return failed("access", text, "sudo usermod -aG " + group + " \"$USER\"  (then log in again)");
}

DoctorCheck access_check(const BoardNodeFacts& node, const DoctorFacts& facts)
{
    DoctorCheck check;
    // A missing node has no permissions to judge, so this goes before the test of `denied`. The
    // trigger is narrowed to the subsystem of the node's kind.
    if (!node.node_exists) {
        check = failed("access", node.board.node + ": the kernel lists it but the node is missing",
                       std::string("sudo udevadm trigger --action=add --subsystem-match=")
                           + (node.board.mode == AttachedMode::Application ? "tty" : "hidraw"));
    } else if (node.board.denied) {
        check = denied_check(node, facts);
    } else {
        // Access is already established here; this only looks for the likeliest reason, and the
        // first that fits is named. If none does, the check passes without one.
        std::string through;
        if (facts.user.root) {
            through = "as root";
        } else if (!node.node_group.empty() && (node.node_mode & 060) == 060
                   && has(facts.user.groups, node.node_group)) {
            through = "through group " + node.node_group;
        } else if (!facts.user.seat.empty()) {
            through = "through the seat " + facts.user.seat + " (uaccess)";
        }
        check = passed("access", "this user (" + facts.user.name + ") may read and write " + node.board.node
                                     + (through.empty() ? std::string() : " " + through));
    }
    // These are set last because every branch above replaces the whole check, which would clear
    // them.
    check.location = node.board.location;
    check.node = node.board.node;
    return check;
}

void modem_manager_port_check(const BoardNodeFacts& node, const DoctorFacts& facts,
                              std::vector<DoctorCheck>& checks)
{
    // An unset `modem_manager_ignored` is not the same as false: nothing is known about the mark,
    // so no check is added instead of a failed one.
    if (!facts.modem_manager.present || node.board.mode != AttachedMode::Application
        || !node.modem_manager_ignored) {
        return;
    }
    // If the installed rule already sets the mark, the node merely has to be processed again, so a
    // change trigger is enough. Otherwise the rule itself has to be installed first.
    DoctorCheck check = *node.modem_manager_ignored
                            ? passed("modem-manager-port", "ModemManager leaves " + node.board.node
                                                               + " alone (ID_MM_DEVICE_IGNORE)")
                            : failed("modem-manager-port",
                                     "ModemManager may probe " + node.board.node
                                         + ": udev has not marked it ID_MM_DEVICE_IGNORE",
                                     rule_usable(facts.rule) && facts.rule.serial.modem_manager_ignored
                                         ? "sudo udevadm trigger --action=change " + node.board.node
                                         : std::string(kInstallRuleFix));
    check.location = node.board.location;
    check.node = node.board.node;
    checks.push_back(std::move(check));
}

}  // namespace

std::vector<DoctorCheck> doctor_checks(const DoctorFacts& facts)
{
    std::vector<DoctorCheck> checks;
    const bool linux_system = facts.platform == DoctorPlatform::Linux;
    if (linux_system) {
        rule_checks(facts.rule, checks);
        modem_manager_check(facts, checks);
    }
    const auto boards = boards_of(facts.nodes);
    // Without a board there is nothing further to judge, so the list ends with this failure, after
    // the system-wide checks on Linux.
    if (boards.empty()) {
        checks.push_back(
            failed("board", "no ORV attached", "plug the board in, then run: orv-update --doctor"));
        return checks;
    }
    checks.push_back(passed("board", boards.size() == 1
                                         ? std::string("1 board attached")
                                         : std::to_string(boards.size()) + " boards attached"));
    for (const auto& board : boards) {
        checks.push_back(mode_check(board, facts.platform));
        // The access and port checks speak of udev, groups and seats, so on other platforms the
        // mode is all that is reported for a board.
        if (!linux_system) continue;
        for (const BoardNodeFacts* node : board) {
            checks.push_back(access_check(*node, facts));
            modem_manager_port_check(*node, facts, checks);
        }
    }
    return checks;
}

DoctorFacts device_doctor_facts(DeviceAccess& devices, DoctorPlatform platform)
{
    DoctorFacts facts;
    facts.platform = platform;
    const std::vector<BoardPort> ports = devices.find_board_ports();
    for (AttachedBoard& board : devices.list_boards()) {
        BoardNodeFacts node;
        // The mode is compared too, so that a bootloader entry never picks up the friendly name of
        // a serial port.
        const auto port = std::find_if(ports.begin(), ports.end(), [&](const BoardPort& candidate) {
            return board.mode == AttachedMode::Application && candidate.port_name == board.port_name;
        });
        if (port != ports.end()) node.friendly_name = port->friendly_name;
        // The move has to follow the lookup, which still reads the board's mode and port name.
        node.board = std::move(board);
        facts.nodes.push_back(std::move(node));
    }
    return facts;
}

}  // namespace orv
