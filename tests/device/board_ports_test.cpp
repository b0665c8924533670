// Which enumerated serial devices count as the board's ports, and in what order.
#include "device/board_ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv {
namespace {

using namespace std::string_literals;

TEST(ContainsIgnoreCase, Table)
{
    struct Case {
        std::string haystack;
        std::string needle;
        bool expected;
    };
    // Rows with embedded NULs need the s suffix, because a plain literal converted to std::string
    // would end at the first NUL. "Orvandeli@" is as long as the needle and differs only in its
    // last character, so a match that gives up comparing early would be caught. The "caf" row
    // mixes folded letters with a high byte that must match exactly.
    const std::vector<Case> cases = {
        {"USB Serial (Orvandelix)", "Orvandelix", true},
        {"ORVANDELIX", "orvandelix", true},
        {"oRvAnDeLiX", "OrVaNdElIx", true},
        {"Orvandelix", "Orvandelix", true},    // needle fills the haystack: last start is 0
        {"xxOrvandelix", "Orvandelix", true},  // match at the last start position
        {"Orvandeli", "Orvandelix", false},    // needle longer than haystack
        {"Orvandeli@", "Orvandelix", false},
        {"", "", true},  // empty needle occurs everywhere
        {"COM7", "", true},
        {"", "a", false},
        {"[", "{", false},             // 0x5B vs 0x7B: only A..Z fold
        {"@", "`", false},             // 0x40 vs 0x60, just outside A..Z
        {"\xC4", "\xE4", false},       // Latin-1 A-umlaut vs a-umlaut: not folded
        {"caf\xC9", "CAF\xC9", true},  // a byte >= 0x80 equal to itself
        {"\xC9", "\xE9", false},
        {"Orvand\0lix"s, "Orvand\0lix"s, true},  // embedded NUL compared like any byte
        {"Orvand\0lix"s, "Orvandelix", false},
        {"vid_04d8&pid_fd92", "VID_04D8", true},
    };
    for (const Case& c : cases) {
        // A failed EXPECT does not leave the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(testing::Message() << "haystack \"" << c.haystack << "\", needle \"" << c.needle << '"');
        EXPECT_EQ(contains_ignore_case(c.haystack, c.needle), c.expected);
    }
}

TEST(TextBeforeNul, StopsAtFirstNulOrAtTheEnd)
{
    // The result is a view into the argument. The temporary strings here live until the end of the
    // whole statement, long enough for the comparison.
    EXPECT_EQ(text_before_nul("COM7\0garbage"s), "COM7");
    EXPECT_EQ(text_before_nul(""), "");
    EXPECT_EQ(text_before_nul("\0COM7"s), "");
    // A registry value that fills its buffer without a terminator is the whole name.
    const std::string unterminated(64, 'C');
    // The string needs a name here because the view is used in later statements. Equal data
    // pointers show that the result refers to the caller's characters and is not a copy.
    const std::string_view view = text_before_nul(unterminated);
    EXPECT_EQ(view.size(), 64u);
    EXPECT_EQ(view.data(), unterminated.data());
}

// The two flags are set independently: one from the friendly name, the other from the hardware
// ids.
TEST(MakePortCandidate, Table)
{
    struct Case {
        const char* what;
        std::string friendly_name;
        std::string hardware_ids;  // multi-string as the property holds it
        bool name_match;
        bool id_match;
    };
    // The name test looks for the product string in any letter case. The id test needs both the
    // vendor and the product id, in either order, but within the first entry of the multi-string:
    // a pair found only in the second entry, or split across the two, does not count. Keeping to
    // one entry is what makes "USB\VID_04D8" followed by "PID_FD92" fail, although both texts are
    // present in the property.
    const std::vector<Case> cases = {
        {"product string in the name", "Orvandelix Controller (COM7)", "", true, false},
        {"product string in capitals", "ORVANDELIX (COM3)", "", true, false},
        {"product string in mixed case", "usb serial oRVANDELIx", "", true, false},
        {"both ids", "USB Serial Device", "USB\\VID_04D8&PID_FD92&REV_0100\0USB\\VID_04D8&PID_FD92\0\0"s,
         false, true},
        {"both ids in lower case", "", "usb\\vid_04d8&pid_fd92\0\0"s, false, true},
        {"product id before vendor id", "", "PID_FD92 VID_04D8\0\0"s, false, true},
        {"both tests", "Orvandelix", "USB\\VID_04D8&PID_FD92\0\0"s, true, true},
        {"vendor id without the product id", "USB Serial Device", "USB\\VID_04D8&PID_000A\0\0"s, false,
         false},
        {"product id without the vendor id", "", "USB\\VID_1234&PID_FD92\0\0"s, false, false},
        {"ids only in a later entry", "", "USB\\VID_1234&PID_0001\0USB\\VID_04D8&PID_FD92\0\0"s, false,
         false},
        {"vendor id in the first entry, product id in the second", "", "USB\\VID_04D8\0PID_FD92\0\0"s, false,
         false},
        {"nothing readable", "", "", false, false},
        {"product string cut short", "Orvandeli", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The port name is the same in each row and matches neither test, so the flags depend on
        // the other two arguments alone.
        const PortCandidate candidate = make_port_candidate("COM7", c.friendly_name, c.hardware_ids);
        EXPECT_EQ(candidate.port_name, "COM7");
        EXPECT_EQ(candidate.friendly_name, c.friendly_name);
        EXPECT_EQ(candidate.name_match, c.name_match);
        EXPECT_EQ(candidate.id_match, c.id_match);
    }
}

// Sets the flags directly, so the ordering cases do not depend on how matches are detected. A row
// can therefore pair an empty friendly name with any flags it needs.
PortCandidate candidate(std::string port, std::string friendly, bool name_match, bool id_match)
{
    return PortCandidate{std::move(port), std::move(friendly), name_match, id_match};
}

// Keeps order and duplicates, since both are part of what the ordering table checks.
std::vector<std::string> names_of(const std::vector<BoardPort>& ports)
{
    std::vector<std::string> names;
    for (const BoardPort& p : ports) {
        names.push_back(p.port_name);
    }
    return names;
}

TEST(OrderBoardPorts, Table)
{
    struct Case {
        const char* what;
        std::vector<PortCandidate> candidates;
        std::vector<std::string> expected;
    };
    // Name matches come first, then devices that match by id alone, and each group keeps the order
    // it was enumerated in. With COM9 (id), COM4 (name), COM2 (id), COM8 (name), the result is
    // COM4, COM8, COM9, COM2, so sorting by port name would fail. A device matching both ways
    // belongs to the first group and is not repeated in the second. Duplicate port names stay, but
    // an empty one is dropped whatever its flags say.
    const std::vector<Case> cases = {
        {"no candidates", {}, {}},
        {"no matches", {candidate("COM1", "Communications Port", false, false)}, {}},
        {"id-only match enumerated first still comes after the name match",
         {candidate("COM3", "", false, true), candidate("COM5", "Orvandelix", true, false)},
         {"COM5", "COM3"}},
        {"each group keeps enumeration order",
         {candidate("COM9", "", false, true), candidate("COM4", "Orvandelix", true, false),
          candidate("COM2", "", false, true), candidate("COM8", "Orvandelix", true, false)},
         {"COM4", "COM8", "COM9", "COM2"}},
        {"both tests: listed once, among the name matches",
         {candidate("COM3", "", false, true), candidate("COM6", "Orvandelix", true, true)},
         {"COM6", "COM3"}},
        {"two devices with one port name are both listed",
         {candidate("COM7", "Orvandelix A", true, false), candidate("COM7", "Orvandelix B", true, false)},
         {"COM7", "COM7"}},
        {"non-matching devices are dropped between matches",
         {candidate("COM1", "Modem", false, false), candidate("COM2", "", false, true),
          candidate("COM3", "Printer", false, false)},
         {"COM2"}},
        {"empty port name dropped although it matches",
         {candidate("", "Orvandelix", true, true), candidate("COM4", "", false, true)},
         {"COM4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names_of(order_board_ports(c.candidates)), c.expected);
    }
}

// Runs detection and ordering together. COM3 matches only by its ids and COM5 only by its name, so
// the two change places, and each friendly name has to move along with its port.
TEST(OrderBoardPorts, CarriesFriendlyNamesWithTheirPorts)
{
    const std::vector<BoardPort> ports = order_board_ports(
        {make_port_candidate("COM3", "USB Serial Device (COM3)", "USB\\VID_04D8&PID_FD92\0\0"s),
         make_port_candidate("COM5", "Orvandelix (COM5)", "")});
    // ASSERT ends the test on a wrong count, so the indexing below cannot go past the end.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].port_name, "COM5");
    EXPECT_EQ(ports[0].friendly_name, "Orvandelix (COM5)");
    EXPECT_EQ(ports[1].port_name, "COM3");
    EXPECT_EQ(ports[1].friendly_name, "USB Serial Device (COM3)");
}

}  // namespace
}  // namespace orv
