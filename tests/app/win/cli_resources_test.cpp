// The resources built into orv-update.exe, read back from the executable.
#include "app/gui/app_texts.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orv {
namespace {

// Reads the icon, the manifest and the version block back out of the built executable and compares
// them with the committed icon file, the project's version macros and the shared text constants.
// The fixture maps the executable as data, and resource_bytes copies a resource into a string that
// a test compares whole or picks apart with at(). The version test does without the fixture,
// because the version functions take the executable's path themselves.
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr int kIconId = 2000;

// A file that cannot be opened gives an empty string, so the caller checks the size before reading
// the header. Binary mode keeps CR LF pairs unchanged.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// With length -1 the conversion counts the terminating null too: "1.2" gives n = 4, and the last
// resize cuts the result back to 3 characters.
std::wstring widen_1252(const char* text)
{
    const int n = MultiByteToWideChar(1252, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(1252, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// Copies with memcpy because the offset need not be aligned for T. A value that would run past the
// end comes back as zero: a 2-byte read at offset 4 of a 5-byte string gives 0.
template <typename T>
T at(const std::string& bytes, std::size_t offset)
{
    T value{};
    if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

class CliResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = LoadLibraryExA(ORV_UPDATE_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << "cannot load " << ORV_UPDATE_EXE << " as data: " << GetLastError();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when module is still null.
        if (module) FreeLibrary(module);
    }

    // Gives an empty string for a resource that is not found. The length comes from
    // SizeofResource, since icon data holds zero bytes and has no terminator.
    std::string resource_bytes(const char* type, const char* name)
    {
        HRSRC found = FindResourceExA(module, type, name, kEnglishUs);
        if (!found) return {};
        const void* data = LockResource(LoadResource(module, found));
        return std::string(static_cast<const char*>(data), SizeofResource(module, found));
    }

    HMODULE module = nullptr;
};

// Every image of the committed icon file, in its order and byte for byte.
TEST_F(CliResources, IconIsTheCommittedIconFile)
{
    const std::string file = read_file(ORV_ICON_FILE);
    const std::string group = resource_bytes(RT_GROUP_ICON, MAKEINTRESOURCEA(kIconId));
    ASSERT_GE(file.size(), 6u) << ORV_ICON_FILE;
    const auto count = at<std::uint16_t>(file, 4);
    ASSERT_EQ(count, 6);
    ASSERT_EQ(at<std::uint16_t>(group, 4), count);
    // A group entry is 14 bytes against 16 in the file, because it ends in a 2-byte resource id
    // instead of a 4-byte file offset. Six images make 6 + 14 * 6 = 90 bytes.
    ASSERT_EQ(group.size(), 6u + 14u * count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // For i = 2 the file entry starts at 6 + 32 = 38 and the group entry at 6 + 28 = 34.
        const std::size_t file_entry = 6 + 16 * i;
        const std::size_t group_entry = 6 + 14 * i;
        // Width, height, colours, reserved, planes, bit count and size agree.
        EXPECT_EQ(group.substr(group_entry, 12), file.substr(file_entry, 12));
        const auto bytes = at<std::uint32_t>(file, file_entry + 8);
        const auto offset = at<std::uint32_t>(file, file_entry + 12);
        const auto id = at<std::uint16_t>(group, group_entry + 12);
        EXPECT_EQ(resource_bytes(RT_ICON, MAKEINTRESOURCEA(id)), file.substr(offset, bytes));
    }
}

TEST_F(CliResources, ManifestSetsUtf8LongPathsAndAsInvoker)
{
    const std::string manifest = resource_bytes(RT_MANIFEST, MAKEINTRESOURCEA(1));
    ASSERT_FALSE(manifest.empty());
    // The parts are searched for literally, so a change of spacing or attribute order in the
    // manifest fails here too.
    for (const char* part : {
             "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
             "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
             "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
             "<assemblyIdentity type=\"win32\" name=\"HalvorineTessivar.ORV.Update\" version=\"" ORV_PROJECT_VERSION
             ".0\" processorArchitecture=\"amd64\"/>"}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part << "\nin\n" << manifest;
    }
    // Both settings count only inside windowsSettings.
    const std::size_t open = manifest.find("<windowsSettings>");
    const std::size_t close = manifest.find("</windowsSettings>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    for (const char* setting : {"<activeCodePage", "<longPathAware"}) {
        const std::size_t where = manifest.find(setting);
        // A missing setting fails as well: npos is the largest size_t and so not below close.
        EXPECT_TRUE(where > open && where < close) << setting;
    }
}

TEST(CliVersion, FixedPartAndStringsFollowTheProject)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(ORV_UPDATE_EXE, &ignored);
    ASSERT_GT(size, 0u) << ORV_UPDATE_EXE << " has no version block";
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(ORV_UPDATE_EXE, 0, size, block.data()));

    // Points into block, like the other VerQueryValue results, so block has to outlive it.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Two 16-bit numbers share each DWORD: version 1.2.3 gives 0x00010002 here and 0x00030000
    // below.
    constexpr DWORD kVersionMs = (ORV_PROJECT_VERSION_MAJOR << 16) | ORV_PROJECT_VERSION_MINOR;
    constexpr DWORD kVersionLs = ORV_PROJECT_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, kVersionMs);
    EXPECT_EQ(fixed->dwFileVersionLS, kVersionLs);
    EXPECT_EQ(fixed->dwProductVersionMS, kVersionMs);
    EXPECT_EQ(fixed->dwProductVersionLS, kVersionLs);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // Four bytes are exactly one pair of language and code page, so a second translation would
    // fail here.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    const std::wstring four_part = widen_1252(ORV_PROJECT_VERSION ".0");
    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", widen_1252(kMakerName)},
        {L"FileDescription", widen_1252(kWindowTitle) + L" (command line)"},
        {L"ProductName", widen_1252(kWindowTitle)},
        {L"FileVersion", four_part},
        {L"ProductVersion", four_part},
        {L"InternalName", L"orv-update"},
        {L"OriginalFilename", L"orv-update.exe"},
        {L"LegalCopyright", widen_1252(kCopyrightLine)},
    };
    for (const auto& [name, expected] : strings) {
        SCOPED_TRACE(name);
        // The string table is named by the same pair in hex: 0409 followed by 04B0.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_TRUE(std::wstring(value) == expected);
    }
}

}  // namespace
}  // namespace orv
