// --doctor's facts and verdicts on Linux over stand-in trees: sysfs laid out
// as the kernel lays out a board in each mode (as devices_linux_test does),
// rule files in stand-in udev rule directories, a stand-in udev database and
// ModemManager, a given user; each node's access is given, not judged, since
// the tests may run as root. The rule matcher against udev's patterns, and
// the package's own rule file.
#include "device/linux/doctor_linux.hpp"

#include "tests/device/linux/temp_tree.hpp"
#include "update/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef ORV_SOURCE_DIR
#error "ORV_SOURCE_DIR: the source tree, for the package's rule file"
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Relative on purpose, like the paths handed to the tree below: they are laid out under its root,
// and run() joins that root on when it needs the full path.
constexpr const char* hub = "sys/devices/pci0000:00/0000:00:14.0/usb1";

// Grants both nodes, but only the tty rule carries ID_MM_DEVICE_IGNORE. Each rule runs over two
// lines with a backslash before the newline, so cases using it also depend on continued lines
// being joined.
const std::string full_rule =
    "# comment\n"
    "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"fd92\", \\\n"
    "  TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", \\\n"
    "  TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n";
// Matches product fd92 on tty and nothing else, so the serial check can pass while the
// bootloader's fails.
const std::string serial_only_rule =
    "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"fd92\", TAG+=\"uaccess\", "
    "GROUP=\"plugdev\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
// Matches both products but leaves out ID_MM_DEVICE_IGNORE, and uaccess with it, so access here
// rests on the group alone.
const std::string no_mm_ignore_rule =
    "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"fd92\", GROUP=\"plugdev\", "
    "MODE=\"0660\"\n"
    "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", GROUP=\"plugdev\"\n";

// Which nodes run() lays out: Application is ttyACM0 under product fd92, Bootloader is hidraw3
// under product 003c. Both lays out the two together, the state the doctor reports as changing
// over.
enum class Board { None, Application, Bootloader, Both };

// Builds the denial a real access check would report. The group decides the mode: "plugdev" gives
// root:plugdev 0660, "root" gives root:root 0600.
DeniedNode denied(const std::string& node, const std::string& group)
{
    // Root's nodes are root's alone, as the kernel's default for hidraw.
    return DeniedNode{node, "root", group, group == "root" ? 0600u : 0660u};
}

// One scenario: what the tree holds, who the user is, and what the doctor must say. The names in
// failures are the complete set, so an unexpected failure breaks the test, while passes lists only
// the checks worth looking at. The table uses designated initializers, which must keep the order
// of the members here.
struct Case {
    const char* name = "";
    std::optional<std::string> etc_rule{};  // /etc/udev/rules.d's 70-orv-update.rules
    std::optional<std::string> lib_rule{};  // /usr/lib/udev/rules.d's
    bool masked = false;                    // /etc's is a link to /dev/null
    Board board = Board::None;
    UserFacts user{};
    // Nodes this user may not open, and the group the node's denial names.
    std::map<std::string, std::string> denied_nodes{};
    // Puts in place both the installed program and a running process of that name.
    bool modem_manager = false;
    // The udev database's record of ttyACM0 carries ID_MM_DEVICE_IGNORE=1;
    // nothing: no database at all.
    std::optional<bool> udev_ignores_port{};
    // Every check that fails, by name, with a piece of its fix.
    std::map<std::string, std::string> failures{};
    // Pieces of the text of passing checks, by name.
    std::map<std::string, std::string> passes{};
};

// Groups are those the session holds, member_of those the account has on record. Leaving member_of
// out makes them equal; they differ for someone added to a group after logging in, as in
// user({"orv"}, {"orv", "plugdev"}).
UserFacts user(std::vector<std::string> groups, std::vector<std::string> member_of = {},
               std::string seat = {})
{
    UserFacts facts;
    facts.name = "orv";
    facts.groups = std::move(groups);
    // Reads facts.groups, not the parameter, which was moved from on the line before.
    facts.member_of = member_of.empty() ? facts.groups : std::move(member_of);
    facts.seat = std::move(seat);
    return facts;
}

// Matched as a substring of the fix, so the doctor may put more text before or after it.
const std::string install = "sudo cp packaging/linux/70-orv-update.rules /etc/udev/rules.d/";

// Built at start-up from the rule strings and install, so those must stay above it: objects in one
// source file are initialized in order, and a string defined further down would be copied before
// it exists. Keys of denied_nodes are paths relative to the tree's root, without a leading slash.
// A case with no failures demands that every check passes.
const Case cases[] = {
    {.name = "rule missing",
     .board = Board::Application,
     .user = user({"orv"}),
     .failures = {{"udev-rule", install}},
     .passes = {{"access", "may read and write"}}},
    {.name = "rule without the bootloader id",
     .lib_rule = serial_only_rule,
     .board = Board::Bootloader,
     .user = user({"orv"}),
     .denied_nodes = {{"dev/hidraw3", "root"}},
     // Without a rule for the bootloader, the rule is what would give access.
     .failures = {{"udev-rule-bootloader", install}, {"access", install}},
     .passes = {{"udev-rule", "/usr/lib/udev/rules.d/70-orv-update.rules"},
                {"udev-rule-serial", "group plugdev"}}},
    {.name = "an empty-handed rule in /etc replaces the package's",
     .etc_rule = std::string("# nothing\nKERNEL==\"sda\"\n"),
     .lib_rule = full_rule,
     .user = user({"orv"}),
     .failures = {{"udev-rule-serial", install},
                  {"udev-rule-bootloader", install},
                  {"board", "plug the board in"}},
     .passes = {{"udev-rule", "/etc/udev/rules.d/70-orv-update.rules"}}},
    {.name = "rule masked by a link to /dev/null",
     .lib_rule = full_rule,
     .masked = true,
     .user = user({"orv"}),
     .failures = {{"udev-rule", "sudo rm "}, {"board", "orv-update --doctor"}}},
    {.name = "user not in the group, over SSH",
     .lib_rule = full_rule,
     .board = Board::Application,
     .user = user({"orv"}),
     .denied_nodes = {{"dev/ttyACM0", "plugdev"}},
     .failures = {{"access", "sudo usermod -aG plugdev \"$USER\""}},
     .passes = {{"udev-rule-serial", "the user at the seat (uaccess) and group plugdev"}}},
    {.name = "a rule of uaccess alone, over SSH",
     .lib_rule = std::string(
         "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", TAG+=\"uaccess\"\n"),
     .board = Board::Bootloader,
     .user = user({"orv", "root"}),
     .denied_nodes = {{"dev/hidraw3", "root"}},
     // No group but root's: the package's rule, which gives plugdev.
     .failures = {{"udev-rule-serial", install}, {"access", install}}},
    {.name = "user joined the group after logging in",
     .lib_rule = full_rule,
     .board = Board::Bootloader,
     .user = user({"orv"}, {"orv", "plugdev"}),
     .denied_nodes = {{"dev/hidraw3", "plugdev"}},
     .failures = {{"access", "newgrp plugdev"}}},
    {.name = "rule installed after the board was plugged in",
     .lib_rule = full_rule,
     .board = Board::Application,
     .user = user({"orv"}),
     .denied_nodes = {{"dev/ttyACM0", "dialout"}},
     .failures = {{"access", "sudo udevadm trigger --action=change "}}},
    {.name = "uaccess seat gives access",
     .lib_rule = full_rule,
     .board = Board::Both,
     .user = user({"orv"}, {}, "seat0"),
     .passes = {{"access", "through the seat seat0 (uaccess)"}, {"mode", "changing over"}}},
    // "@node": the group the stand-in nodes get, whoever runs the tests.
    {.name = "group gives access",
     .lib_rule = full_rule,
     .board = Board::Application,
     .user = user({"orv", "@node"}),
     .passes = {{"access", "through group @node"}, {"mode", "application mode"}}},
    {.name = "ModemManager present, the rule keeps it off",
     .lib_rule = full_rule,
     .board = Board::Application,
     .user = user({"orv"}),
     .modem_manager = true,
     .udev_ignores_port = true,
     .passes = {{"modem-manager", "the udev rule keeps it off"}, {"modem-manager-port", "leaves"}}},
    {.name = "ModemManager present, the rule lacks the ignore",
     .lib_rule = no_mm_ignore_rule,
     .board = Board::Application,
     .user = user({"orv"}),
     .modem_manager = true,
     .udev_ignores_port = false,
     .failures = {{"modem-manager", "sudo systemctl disable --now ModemManager"},
                  {"modem-manager-port", install}}},
    {.name = "ModemManager present, the port not yet marked",
     .lib_rule = full_rule,
     .board = Board::Application,
     .user = user({"orv"}),
     .modem_manager = true,
     .udev_ignores_port = false,
     .failures = {{"modem-manager-port", "sudo udevadm trigger --action=change "}},
     .passes = {{"modem-manager", "keeps it off"}}},
    {.name = "no board",
     .lib_rule = full_rule,
     .user = user({"orv"}),
     .modem_manager = true,
     .udev_ignores_port = true,
     .failures = {{"board", "plug the board in"}},
     .passes = {{"modem-manager", "installed"}}},
    {.name = "board in its bootloader",
     .lib_rule = full_rule,
     .board = Board::Bootloader,
     .user = user({"orv"}),
     .modem_manager = true,
     .udev_ignores_port = true,
     .passes = {{"mode", "bootloader mode"}, {"access", "/dev/hidraw3"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// GoogleTest makes a new fixture for each case, so each starts with its own tree and no case sees
// another's files. A test calls run() once; the add_ helpers and node() only fill the tree for it.
class DoctorLinux : public testing::TestWithParam<Case> {
protected:
    // Writes the attributes that the rules' ATTRS{idVendor} and ATTRS{idProduct} refer to, in
    // lower case and with the trailing newline sysfs gives.
    void write_usb_device(const fs::path& dir, const std::string& product_id) const
    {
        tree.write_file(dir / "idVendor", "04d8\n");
        tree.write_file(dir / "idProduct", product_id + "\n");
        tree.write_file(dir / "product", "Orvandelix\n");
        tree.write_file(dir / "serial", "ORV-0001\n");
    }

    // The ids sit on the USB device 1-2, while the tty belongs to its interface 1-2:1.0. A reader
    // starting at sys/class/tty/ttyACM0 follows the device link to the interface and finds
    // idVendor one directory up.
    void add_acm() const
    {
        const fs::path device = fs::path(hub) / "1-2";
        const fs::path interface = device / "1-2:1.0";
        const fs::path tty_dir = interface / "tty" / "ttyACM0";
        write_usb_device(device, "fd92");
        // Must agree with the udev record run() writes as c166:0; with another number here the
        // port's record would not be found.
        tree.write_file(tty_dir / "dev", "166:0\n");
        // The link's own path comes first, its target second.
        tree.link(tty_dir / "device", interface);
        tree.link("sys/class/tty/ttyACM0", tty_dir);
        node("dev/ttyACM0");
    }

    // Uses the same USB port, 1-2, as add_acm(), since it is one board in another mode. With
    // Board::Both this runs second and writes product 003c into the directory that add_acm() gave
    // fd92.
    void add_hidraw() const
    {
        const fs::path device = fs::path(hub) / "1-2";
        const fs::path hid = device / "1-2:1.1" / "0003:04D8:003C.0001";
        write_usb_device(device, "003c");
        // The same vendor and product as in idVendor and idProduct, but in upper case and padded
        // to eight digits: 04d8 becomes 000004D8.
        tree.write_file(hid / "uevent", "HID_ID=0003:000004D8:0000003C\n");
        tree.make_dir(hid / "hidraw" / "hidraw3");
        tree.link(hid / "hidraw" / "hidraw3" / "device", hid);
        tree.link("sys/class/hidraw/hidraw3", hid / "hidraw" / "hidraw3");
        node("dev/hidraw3");
    }

    // An ordinary empty file stands in for the device node. The mode is set by chmod because the
    // umask would cut down a mode given at creation.
    void node(const fs::path& relative) const { ::chmod(tree.write_file(relative, "").c_str(), 0660); }

    // Lays out the case's tree, points every path of the doctor into it, then gathers the facts
    // and returns the verdicts on them.
    std::vector<DoctorCheck> run(const Case& c)
    {
        // These exist even without a board, so "no board" means empty directories, not absent
        // ones.
        tree.make_dir("dev");
        tree.make_dir("sys/class/tty");
        tree.make_dir("sys/class/hidraw");
        tree.make_dir("proc/1");
        // Gives the process list an entry that isn't ModemManager, so finding some process is not
        // enough.
        tree.write_file("proc/1/comm", "init\n");
        if (c.etc_rule) tree.write_file("etc/udev/rules.d/70-orv-update.rules", *c.etc_rule);
        if (c.lib_rule) tree.write_file("usr/lib/udev/rules.d/70-orv-update.rules", *c.lib_rule);
        // The link is made directly because its target lies outside the tree. A case can't set
        // etc_rule as well: the name would be taken and create_symlink would throw.
        if (c.masked) {
            tree.make_dir("etc/udev/rules.d");
            fs::create_symlink("/dev/null", tree.root() / "etc/udev/rules.d/70-orv-update.rules");
        }
        if (c.board == Board::Application || c.board == Board::Both) add_acm();
        if (c.board == Board::Bootloader || c.board == Board::Both) add_hidraw();
        if (c.modem_manager) {
            tree.write_file("usr/sbin/ModemManager", "");
            tree.write_file("proc/812/comm", "ModemManager\n");
        }
        // Three states: unset writes no database, true a record with the ignore mark, false a
        // record without it. The file is named c for a character device, then its major and minor
        // number.
        if (c.udev_ignores_port) {
            tree.write_file("run/udev/data/c166:0", *c.udev_ignores_port
                                                        ? "E:ID_MM_DEVICE_IGNORE=1\nG:uaccess\n"
                                                        : "E:ID_VENDOR_ID=04d8\n");
        }
        // A copy, since the cases are shared constants and "@node" can only be resolved once the
        // tree exists.
        UserFacts facts = c.user;
        for (std::string& group : facts.groups) {
            if (group == "@node") group = node_group();
        }
        LinuxDoctorPaths paths;
        paths.roots = {tree.root() / "sys", tree.root() / "dev"};
        // Highest precedence first, as udev ranks them: a file in /etc hides one of the same name
        // in /usr/lib. Cases create only the directories they need, so the doctor also meets
        // missing ones.
        paths.rule_dirs = {tree.root() / "etc/udev/rules.d", tree.root() / "run/udev/rules.d",
                           tree.root() / "usr/lib/udev/rules.d"};
        paths.udev_data = tree.root() / "run/udev/data";
        paths.modem_manager = {tree.root() / "usr/sbin/ModemManager"};
        paths.proc = tree.root() / "proc";
        const fs::path dev = tree.root() / "dev";
        const std::map<std::string, std::string> denials = c.denied_nodes;
        // Captures locals by reference, so it must not outlive this call. Nothing returned means
        // the node may be opened.
        const AccessCheck access = [&](const fs::path& node) -> std::optional<DeniedNode> {
            // Turns the full path back into the table's key: the root followed by dev/ttyACM0
            // becomes dev/ttyACM0.
            const auto found = denials.find(fs::relative(node, tree.root()).string());
            if (found == denials.end()) return std::nullopt;
            return denied(node.string(), found->second);
        };
        return doctor_checks(linux_doctor_facts(paths, facts, access));
    }

    // Takes the group of the tree's root as that of the nodes created beneath it. A group without
    // a name gives its number as text, and a failed stat gives an empty string.
    std::string node_group() const
    {
        struct stat info {};
        if (::stat(tree.root().c_str(), &info) != 0) return {};
        const struct group* entry = ::getgrgid(info.st_gid);
        return entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
    }

    testing_support::TempTree tree;
};

// Compares the failing checks exactly by name, then looks for the expected pieces in their fixes
// and in the texts of passing checks.
TEST_P(DoctorLinux, FailsWhatStandsInTheWayWithItsFix)
{
    const Case& c = GetParam();
    const std::vector<DoctorCheck> checks = run(c);
    std::map<std::string, std::string> failures;
    for (const DoctorCheck& check : checks) {
        // Holds for every check, listed in the case or not: a passing one has no fix, a failing
        // one has some.
        if (check.ok) {
            EXPECT_TRUE(check.fix.empty()) << check.name;
            continue;
        }
        EXPECT_FALSE(check.fix.empty()) << check.name << ": a failure names its fix";
        failures[check.name] = check.fix;
    }
    std::vector<std::string> expected;
    std::vector<std::string> got;
    for (const auto& [name, fix] : c.failures)
        expected.push_back(name);
    for (const auto& [name, fix] : failures)
        got.push_back(name);
    // Both lists come out of maps and so are sorted by name; the order in which the doctor reports
    // its checks doesn't matter.
    EXPECT_EQ(got, expected);
    for (const auto& [name, fix] : c.failures) {
        // A missing name has already been reported by the comparison above; indexing the map for
        // it would add an empty fix and a second, misleading failure.
        if (failures.count(name) != 0) {
            EXPECT_THAT(failures[name], HasSubstr(fix)) << name;
        }
    }
    // Taken by value because piece is edited: with group users, "through group @node" becomes
    // "through group users".
    for (auto [name, piece] : c.passes) {
        if (const std::size_t at = piece.find("@node"); at != std::string::npos)
            piece.replace(at, 5, node_group());
        const auto check = std::find_if(checks.begin(), checks.end(),
                                        [&](const DoctorCheck& one) { return one.name == name && one.ok; });
        // Must be an ASSERT, as the next line dereferences the iterator.
        ASSERT_NE(check, checks.end()) << name << " passes";
        EXPECT_THAT(check->text, HasSubstr(piece)) << name;
    }
}

// GoogleTest wants unique names of letters, digits and underscores: "no board" becomes no_board.
// Two cases whose names differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, DoctorLinux, testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

// A rule's text and whether it should match a tty with ids 04d8 and fd92.
struct RuleCase {
    const char* rule;
    bool matches;
};

// udev compares case and all: sysfs has "04d8", so "04D8" matches nothing.
TEST(MatchUdevRules, ComparesAsUdevDoes)
{
    // Besides case, the rows cover alternatives with |, the * wildcard, !=, comments and continued
    // lines. Leaving out SUBSYSTEM still matches, but a rule that names the vendor without the
    // product does not count.
    const RuleCase rules[] = {
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="fd92", GROUP="plugdev")", true},
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="04D8", ATTRS{idProduct}=="FD92", GROUP="plugdev")", false},
        {R"(SUBSYSTEM=="tty|hidraw", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="fd9*", GROUP="plugdev")",
         true},
        {R"(SUBSYSTEM=="hidraw", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="fd92", GROUP="plugdev")", false},
        {R"(SUBSYSTEM!="tty", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="fd92", GROUP="plugdev")", false},
        {R"(ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="fd92", GROUP="plugdev")", true},
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="04d8", GROUP="plugdev")", false},
        {R"(# SUBSYSTEM=="tty", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="fd92", GROUP="plugdev")", false},
        {"SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"04d8\", \\\n ATTRS{idProduct}==\"fd92\", GROUP=\"plugdev\"",
         true},
    };
    for (const RuleCase& rule : rules) {
        const UdevRuleMatch match = match_udev_rules(rule.rule, "tty", "04d8", "fd92");
        EXPECT_EQ(match.matches, rule.matches) << rule.rule;
        // Every row that matches assigns plugdev; for the others the group isn't checked.
        if (match.matches) {
            EXPECT_EQ(match.group, "plugdev") << rule.rule;
        }
    }
}

// The rule the package installs passes every check of the rule.
TEST(MatchUdevRules, ThePackagesRuleGivesBothModesKeepsDialoutAndModemManagerOff)
{
    // Read from the source tree at run time, so an edit to the packaged rule is tested as it
    // stands.
    std::ifstream file(fs::path(ORV_SOURCE_DIR) / "packaging/linux/70-orv-update.rules");
    // Stops here if the file can't be opened; otherwise the empty text would look like a rule that
    // matches nothing.
    ASSERT_TRUE(file);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const UdevRuleMatch serial = match_udev_rules(text, "tty", "04d8", "fd92");
    const UdevRuleMatch bootloader = match_udev_rules(text, "hidraw", "04d8", "003c");
    for (const UdevRuleMatch& match : {serial, bootloader}) {
        EXPECT_TRUE(match.matches);
        EXPECT_TRUE(match.uaccess);
    }
    // The serial port keeps the system's group (dialout) and mode; only the
    // hidraw node, root's alone by default, is given a group.
    EXPECT_EQ(serial.group, "");
    EXPECT_EQ(serial.mode, "");
    EXPECT_EQ(bootloader.group, "plugdev");
    EXPECT_EQ(bootloader.mode, "0660");
    EXPECT_TRUE(serial.modem_manager_ignored);
    // The hidraw rule must stay limited to the bootloader's id and not reach a hidraw node with
    // the application's.
    EXPECT_FALSE(match_udev_rules(text, "hidraw", "04d8", "fd92").matches);
}

// This process's own groups and its seat as pam_systemd tells it.
TEST(CurrentUserFacts, TellsThisProcesssGroupsAndSeat)
{
    const char* before = std::getenv("XDG_SEAT");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_SEAT", "seat1", 1);
    const UserFacts facts = current_user_facts();
    // Restored before the first check, so a failing ASSERT can't leave the changed seat to later
    // tests. A variable that was unset is removed again, not left empty.
    saved ? ::setenv("XDG_SEAT", saved->c_str(), 1) : ::unsetenv("XDG_SEAT");
    EXPECT_EQ(facts.seat, "seat1");
    EXPECT_EQ(facts.root, ::geteuid() == 0);
    // The effective group, which must appear by name in the gathered groups; the ASSERT guards the
    // use of gr_name below.
    const struct group* primary = ::getgrgid(::getegid());
    ASSERT_NE(primary, nullptr);
    EXPECT_NE(std::find(facts.groups.begin(), facts.groups.end(), primary->gr_name), facts.groups.end());
    EXPECT_FALSE(facts.member_of.empty());
}

}  // namespace
}  // namespace orv
