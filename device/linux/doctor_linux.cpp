#include "device/linux/doctor_linux.hpp"

#include "device/linux/devices_linux.hpp"
#include "device/linux/sysfs.hpp"

#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

namespace orv {
namespace {

namespace fs = std::filesystem;

// One key, operator and value of a rule. ATTRS{idVendor}=="04d8" becomes key ATTRS{idVendor}, op
// == and value 04d8, the quotes dropped.
struct Expression {
    std::string key;  // "SUBSYSTEM", "ATTRS{idVendor}", ...
    std::string op;   // "==", "!=", "=", "+=", "-=", ":="
    std::string value;
};

// One rule's expressions; a malformed one ends the rule, as udev skips what
// it cannot read.
std::vector<Expression> parse_rule(std::string_view line)
{
    // What was read before a malformed expression stays in the result, so the caller still sees
    // the front part of such a rule.
    std::vector<Expression> rule;
    std::size_t at = 0;
    const auto skip = [&] {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == ','))
            ++at;
    };
    for (skip(); at < line.size(); skip()) {
        Expression expression;
        // The key ends at the first character that can begin an operator; blanks between the two
        // are trimmed off below.
        const std::size_t key_end = line.find_first_of("=!+-:", at);
        if (key_end == std::string_view::npos) break;
        expression.key = std::string(line.substr(at, key_end - at));
        while (!expression.key.empty() && (expression.key.back() == ' ' || expression.key.back() == '\t')) {
            expression.key.pop_back();
        }
        at = key_end;
        // The two-character == has to be tried before =, or a match would be read as an assignment
        // with a stray = in front of its value.
        for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
            if (line.substr(at, std::char_traits<char>::length(op)) == op) {
                expression.op = op;
                break;
            }
        }
        if (expression.op.empty()) break;
        at += expression.op.size();
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        if (at >= line.size() || line[at] != '"') break;
        ++at;
        // A backslash makes the next character part of the value, so \" does not close it. Running
        // off the end without a closing quote drops the expression.
        while (at < line.size() && line[at] != '"') {
            if (line[at] == '\\' && at + 1 < line.size()) ++at;
            expression.value += line[at++];
        }
        if (at >= line.size()) break;
        ++at;
        rule.push_back(std::move(expression));
    }
    return rule;
}

// The file's rules: comments and blank lines dropped, continued lines joined.
std::vector<std::vector<Expression>> parse_rules(std::string_view text)
{
    std::vector<std::vector<Expression>> rules;
    std::string line;
    std::istringstream lines{std::string(text)};
    for (std::string part; std::getline(lines, part);) {
        if (!part.empty() && part.back() == '\r') part.pop_back();
        // The backslash is cut and the text kept in line, which is cleared only once a part
        // without one completes the rule. Two parts, the first ending in a comma and a backslash,
        // thus parse as a single rule.
        if (!part.empty() && part.back() == '\\') {
            part.pop_back();
            line += part;
            continue;
        }
        line += part;
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') rules.push_back(parse_rule(line));
        line.clear();
    }
    return rules;
}

// udev's pattern match: shell globs, alternatives separated by '|'.
bool pattern_matches(const std::string& pattern, std::string_view value)
{
    // fnmatch needs a null-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string text(value);
    std::size_t begin = 0;
    // Tries one alternative at a time: for "04d8|1234" first "04d8", then "1234", and false only
    // after the last. With flags 0 the comparison is case-sensitive, so "04D8" does not match the
    // lower-case "04d8" of sysfs.
    for (;;) {
        const std::size_t end = pattern.find('|', begin);
        const std::string one =
            pattern.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (::fnmatch(one.c_str(), text.c_str(), 0) == 0) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

// Falls back to the number for a group without an entry, so that a node's group and a user's
// groups are spelled alike and can be compared as text.
std::string group_text(gid_t gid)
{
    if (const struct group* entry = ::getgrgid(gid)) return entry->gr_name;
    return std::to_string(gid);
}

// Keeps a file that can't be opened (nothing) apart from an empty one (an empty string);
// read_udev_rule treats the two differently.
std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The udev database's word on the tty `port_name`: whether it carries
// ID_MM_DEVICE_IGNORE=1; nothing when there is no database to ask.
std::optional<bool> modem_manager_ignored(const LinuxDoctorPaths& paths, const std::string& port_name)
{
    std::error_code error;
    if (!fs::is_directory(paths.udev_data, error)) return std::nullopt;
    std::string sysfs_name = port_name;
    // sysfs can't have a slash in a directory name and puts '!' in its place.
    std::replace(sysfs_name.begin(), sysfs_name.end(), '/', '!');
    // The dev attribute holds major:minor. A tty with 166:0 has its record in the file c166:0, c
    // standing for a character device.
    const std::optional<std::string> numbers =
        read_attribute(paths.roots.sysfs / "class" / "tty" / sysfs_name / "dev");
    if (!numbers) return std::nullopt;
    const std::optional<std::string> record = read_file(paths.udev_data / ("c" + *numbers));
    // The database is there but has no record of this tty, so the property is not set: a definite
    // false, unlike the unknown above.
    if (!record) return false;
    std::istringstream lines(*record);
    for (std::string line; std::getline(lines, line);) {
        if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
    }
    return false;
}

}  // namespace

UdevRuleMatch match_udev_rules(std::string_view text, std::string_view subsystem, std::string_view vendor,
                               std::string_view product)
{
    UdevRuleMatch match;
    // Two passes over each rule: the first decides whether it applies to the device, the second
    // collects its assignments. Rules are taken in file order into one result, so a later GROUP or
    // MODE replaces an earlier one, while uaccess stays set once a rule has granted it.
    for (const std::vector<Expression>& rule : parse_rules(text)) {
        bool holds = true;
        bool vendor_named = false;
        bool product_named = false;
        for (const Expression& expression : rule) {
            if (expression.op != "==" && expression.op != "!=") continue;
            // Stays empty for keys not compared here, such as KERNEL, which then leave the verdict
            // alone.
            std::optional<std::string_view> value;
            if (expression.key == "SUBSYSTEM" || expression.key == "SUBSYSTEMS") {
                // SUBSYSTEMS may hold for a parent; "usb" does for every board.
                if (expression.key == "SUBSYSTEMS" && pattern_matches(expression.value, "usb")) continue;
                value = subsystem;
            } else if (expression.key == "ATTRS{idVendor}" || expression.key == "ATTR{idVendor}"
                       || expression.key == "ENV{ID_VENDOR_ID}") {
                value = vendor;
                vendor_named = true;
            } else if (expression.key == "ATTRS{idProduct}" || expression.key == "ATTR{idProduct}"
                       || expression.key == "ENV{ID_MODEL_ID}") {
                value = product;
                product_named = true;
            }
            // The rule fails when the pattern's result disagrees with the operator. For subsystem
            // "hidraw", SUBSYSTEM=="tty" gives false against true and fails, while
            // SUBSYSTEM!="tty" gives false against false and holds.
            if (value && pattern_matches(expression.value, *value) != (expression.op == "==")) holds = false;
        }
        // A rule for every device is not the board's rule.
        if (!holds || !vendor_named || !product_named) continue;
        match.matches = true;
        for (const Expression& expression : rule) {
            const bool assigns = expression.op == "=" || expression.op == ":=" || expression.op == "+=";
            if (!assigns) continue;
            if (expression.key == "TAG" && expression.value == "uaccess") match.uaccess = true;
            if (expression.key == "GROUP") match.group = expression.value;
            if (expression.key == "MODE") match.mode = expression.value;
            if (expression.key == "ENV{ID_MM_DEVICE_IGNORE}") {
                match.modem_manager_ignored = expression.value == "1";
            }
        }
    }
    return match;
}

// The first directory that has the file ends the search, whatever its content, because it hides
// the same name in later ones. searched therefore lists the directories up to and including that
// one.
UdevRuleFacts read_udev_rule(const std::vector<fs::path>& dirs)
{
    UdevRuleFacts facts;
    for (const fs::path& dir : dirs) {
        facts.searched.push_back(dir.string());
        const fs::path file = dir / kUdevRuleName;
        std::error_code error;
        // The link itself is examined, not its target: a link to /dev/null is how a rules file is
        // masked, and a dangling link still counts as found.
        const fs::file_status status = fs::symlink_status(file, error);
        if (!fs::exists(status)) continue;
        facts.path = file.string();
        if (fs::is_symlink(status) && fs::read_symlink(file, error) == "/dev/null") {
            facts.masked = true;
            break;
        }
        const std::optional<std::string> text = read_file(file);
        // A file with nothing but white space masks the later ones just as a link to /dev/null
        // does. path is already set, so the masking file can be named.
        if (text && text->find_first_not_of(" \t\r\n") == std::string::npos) {
            facts.masked = true;
            break;
        }
        if (!text) break;  // unreadable: no rule of it is known to match
        // One file serves both modes of the board, which differ in subsystem and product id, so
        // each gets its own evaluation.
        facts.serial = match_udev_rules(*text, "tty", "04d8", "fd92");
        facts.bootloader = match_udev_rules(*text, "hidraw", "04d8", "003c");
        break;
    }
    return facts;
}

// Collects two group lists: groups is what this process runs with, member_of what the user
// database says now. They differ when a user was added to a group after logging in, since running
// processes keep their old groups.
UserFacts current_user_facts()
{
    UserFacts user;
    const uid_t uid = ::geteuid();
    user.root = uid == 0;
    const struct passwd* entry = ::getpwuid(uid);
    user.name = entry != nullptr ? entry->pw_name : std::to_string(uid);
    // Called with size 0, getgroups only returns the count. Should the second call give another
    // number, its list is not used.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> gids(static_cast<std::size_t>(std::max(count, 0)));
    if (count > 0 && ::getgroups(count, gids.data()) == count) {
        for (const gid_t gid : gids)
            user.groups.push_back(group_text(gid));
    }
    // getgroups need not include the effective group, so it is added unless already listed.
    const std::string primary = group_text(::getegid());
    if (std::find(user.groups.begin(), user.groups.end(), primary) == user.groups.end()) {
        user.groups.push_back(primary);
    }
    if (entry != nullptr) {
        const std::string name = entry->pw_name;
        int members = 32;
        std::vector<gid_t> listed(static_cast<std::size_t>(members));
        // A negative result means the array was too small, and members then holds the size needed:
        // with 40 groups the first call fails, the array grows to 40 and the second fills it. A
        // second failure leaves member_of empty.
        if (::getgrouplist(name.c_str(), entry->pw_gid, listed.data(), &members) < 0 && members > 0) {
            listed.resize(static_cast<std::size_t>(members));
            if (::getgrouplist(name.c_str(), entry->pw_gid, listed.data(), &members) < 0) members = 0;
        }
        for (int i = 0; i < members; ++i)
            user.member_of.push_back(group_text(listed[static_cast<std::size_t>(i)]));
    }
    if (const char* seat = std::getenv("XDG_SEAT"); seat != nullptr) user.seat = seat;
    return user;
}

ModemManagerFacts modem_manager_facts(const LinuxDoctorPaths& paths)
{
    ModemManagerFacts facts;
    for (const fs::path& path : paths.modem_manager) {
        std::error_code error;
        if (fs::exists(path, error)) {
            facts.present = true;
            facts.found = path.string();
            break;
        }
    }
    for (const std::string& name : list_names(paths.proc)) {
        // In /proc the directories with all-digit names are the processes; the rest is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The kernel cuts comm to 15 characters; this name has 12 and so appears whole.
        if (read_attribute(paths.proc / name / "comm") == "ModemManager") {
            facts.running = true;
            // Running from where no path above looks is present all the same.
            if (!facts.present) facts.found = "process " + name;
            facts.present = true;
            break;
        }
    }
    return facts;
}

// The nodes keep the order of list_boards_at. Each board is moved into its BoardNodeFacts last,
// after its node, mode and port name have been used.
DoctorFacts linux_doctor_facts(const LinuxDoctorPaths& paths, const UserFacts& user,
                               const AccessCheck& access)
{
    DoctorFacts facts;
    facts.platform = DoctorPlatform::Linux;
    facts.rule = read_udev_rule(paths.rule_dirs);
    facts.user = user;
    facts.modem_manager = modem_manager_facts(paths);
    for (AttachedBoard& board : list_boards_at(paths.roots)) {
        BoardNodeFacts node;
        struct stat info {};
        // stat follows links, so group and mode are those of the device. A missing node is
        // recorded here because the default access check reports nothing for one.
        node.node_exists = ::stat(board.node.c_str(), &info) == 0;
        if (node.node_exists) {
            node.node_group = group_text(info.st_gid);
            // Drops the file type bits: 020660 for a character device becomes 0660.
            node.node_mode = static_cast<std::uint32_t>(info.st_mode & 07777);
            board.denied = access(board.node);
        }
        // The ModemManager property is looked up for ttys only; for a bootloader node it stays
        // empty.
        if (board.mode == AttachedMode::Application) {
            node.modem_manager_ignored = modem_manager_ignored(paths, board.port_name);
        }
        node.board = std::move(board);
        facts.nodes.push_back(std::move(node));
    }
    return facts;
}

// The user's facts and denied_access_at both go by the effective ids, so groups and verdicts
// describe the same identity.
DoctorFacts linux_doctor_facts()
{
    return linux_doctor_facts(LinuxDoctorPaths{}, current_user_facts(),
                              [](const fs::path& node) { return denied_access_at(node); });
}

}  // namespace orv
