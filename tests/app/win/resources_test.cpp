// The program's resources as built into orv-updater.exe, and the Win32
// firmware loader against real files and the embedded resource.
#include "app/gui/app_texts.hpp"
#include "app/win/firmware_loader_win.hpp"
#include "app/win/resource.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orv {
namespace {

// Checks the icon, manifest, firmware and version resources of the built executable, then runs the
// firmware loader on temporary files and on resources inside loaded modules. The ProgramResources
// tests map the executable as data, copy resources out through resource_bytes and unmap it
// afterwards, while the version tests go through the version API by path or compare a constant.
// The FirmwareFiles tests share one temporary path, whose contents write() replaces. Expected
// values come from build macros, the program's text constants and the hex file on disk, so a
// change on one side alone fails here.
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Binary mode keeps CR LF pairs as they are. A file that cannot be opened gives an empty vector,
// not an error.
std::vector<char> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::wstring widen_1252(const char* text)
{
    // A length of -1 makes the count include the terminator: "abc" gives n = 4, and the resize
    // below drops the NUL to leave 3 characters.
    const int n = MultiByteToWideChar(1252, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(1252, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// The executable loaded as data, so its resources can be read without running it.
class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = LoadLibraryExA(ORV_UPDATER_EXE, nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << "cannot load " << ORV_UPDATER_EXE << " as data: " << GetLastError();
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp failed, so module can still be null here.
        if (module) FreeLibrary(module);
    }

    // Returns a copy, with any NUL bytes kept because the length is passed explicitly. A missing
    // resource comes back as an empty string, so callers check the size before reading fields.
    std::string resource_bytes(const char* type, const char* name, WORD language)
    {
        HRSRC found = FindResourceExA(module, type, name, language);
        if (!found) return {};
        const void* data = LockResource(LoadResource(module, found));
        return std::string(static_cast<const char*>(data), SizeofResource(module, found));
    }

    HMODULE module = nullptr;
};

TEST_F(ProgramResources, IconGroupHoldsSix32BitImages)
{
#pragma pack(push, 2)
    // Packing to 2 makes an entry 14 bytes, as stored in the resource. With default alignment it
    // would be padded to 16, and both the size check and the offsets of later entries would be
    // wrong.
    struct GroupEntry {
        BYTE width, height, colours, reserved;
        WORD planes, bit_count;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    const std::string group = resource_bytes(RT_GROUP_ICON, MAKEINTRESOURCEA(IDI_APP_ICON), kEnglishUs);
    // The group starts with three WORDs, the last being the image count at offset 4; this check
    // keeps the copy below in bounds.
    ASSERT_GE(group.size(), 6u);
    WORD count = 0;
    std::memcpy(&count, group.data() + 4, 2);
    ASSERT_EQ(count, 6);
    ASSERT_EQ(group.size(), 6 + 6 * sizeof(GroupEntry));

    const int sizes[] = {256, 128, 64, 48, 32, 16};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(sizes[i]);
        GroupEntry entry{};
        std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
        // The width is a single byte, so 256 does not fit and is stored as 0.
        EXPECT_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]);
        EXPECT_EQ(entry.bit_count, 32);
        // The group holds only descriptions; the pixels are in a separate RT_ICON resource found
        // by the entry's id.
        const std::string image = resource_bytes(RT_ICON, MAKEINTRESOURCEA(entry.id), kEnglishUs);
        // Each image must be a plain bitmap: the opening bytes of a PNG would not read as the
        // expected width.
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER header{};
        std::memcpy(&header, image.data(), sizeof header);
        EXPECT_EQ(header.biWidth, sizes[i]);
        EXPECT_EQ(header.biHeight, 2 * sizes[i]);  // colour and mask
        EXPECT_EQ(header.biBitCount, 32);
    }
}

TEST_F(ProgramResources, ManifestAsksForCommonControls6AsInvoker)
{
    // Id 1 is where Windows looks for an executable's own manifest.
    const std::string manifest = resource_bytes(RT_MANIFEST, MAKEINTRESOURCEA(1), kEnglishUs);
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"",
                             "language=\"*\"", "level=\"asInvoker\"", "uiAccess=\"false\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    const std::string identity =
        "<assemblyIdentity type=\"win32\" name=\"HalvorineTessivar.ORV.FirmwareUpdater\" "
        "version=\"" ORV_PROJECT_VERSION ".0\"";
    EXPECT_NE(manifest.find(identity), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos);
    EXPECT_EQ(manifest.find("supportedOS"), std::string::npos);
}

TEST_F(ProgramResources, BundledFirmwareIsTheHexFileByteForByte)
{
    const std::string embedded = resource_bytes("APPHEX", MAKEINTRESOURCEA(IDR_FIRMWARE_HEX), kEnglishUs);
    const std::vector<char> file = read_file(ORV_BUNDLED_HEX);
    // Pins the size first, so that an unreadable file and a missing resource, both empty, cannot
    // compare equal.
    ASSERT_EQ(file.size(), 98882u);
    EXPECT_EQ(embedded, std::string(file.begin(), file.end()));
}

// Every version the program shows is the one project() sets.
TEST(ProgramVersion, FixedPartStringsAndTranslation)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(ORV_UPDATER_EXE, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(ORV_UPDATER_EXE, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // VerQueryValue returns pointers into block, so block must outlive fixed, translation and
    // value.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two parts, high word first: 1.2.3 gives 0x00010002 here and 0x00030000
    // below, the fourth part being zero.
    constexpr DWORD kVersionMs = (ORV_PROJECT_VERSION_MAJOR << 16) | ORV_PROJECT_VERSION_MINOR;
    constexpr DWORD kVersionLs = ORV_PROJECT_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, kVersionMs);
    EXPECT_EQ(fixed->dwFileVersionLS, kVersionLs);
    EXPECT_EQ(fixed->dwProductVersionMS, kVersionMs);
    EXPECT_EQ(fixed->dwProductVersionLS, kVersionLs);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // Four bytes are one language and code page pair, so a second translation would fail here.
    ASSERT_EQ(length, 4u);
    // US English and Unicode (1200); together they spell the 040904B0 block name used in the
    // string queries below.
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    const std::wstring title = widen_1252(kWindowTitle);
    const std::wstring four_part = widen_1252(ORV_PROJECT_VERSION ".0");
    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", widen_1252(kMakerName)},
        {L"FileDescription", title},
        {L"ProductName", title},
        {L"FileVersion", four_part},
        {L"ProductVersion", four_part},
        {L"LegalCopyright", widen_1252(kCopyrightLine)},
    };
    for (const auto& [name, expected] : strings) {
        SCOPED_TRACE(name);
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_TRUE(std::wstring(value) == expected);
    }
    EXPECT_EQ(widen_1252(kCopyrightLine)[0], L'\u00A9');
}

// The About box's version is a fixed text of the window; it must follow project() too.
TEST(ProgramVersion, AboutBoxShowsTheProjectVersion)
{
    EXPECT_STREQ(kAboutVersionText, "Version " ORV_PROJECT_VERSION);
}

// Files in a fresh directory of the Wine prefix's temp folder.
class FirmwareFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH] = "";
        GetTempPathA(MAX_PATH, temp);
        char name[MAX_PATH] = "";
        // Unique number 0 makes Windows pick an unused name and create the file, so runs do not
        // share one.
        ASSERT_NE(GetTempFileNameA(temp, "orv", 0, name), 0u);
        path = name;  // created empty by GetTempFileName
    }
    void TearDown() override { DeleteFileA(path.c_str()); }

    // Replaces the file's contents. A total_size of zero or more then moves the end of file there,
    // without writing the bytes in between; -1 leaves the length at bytes.size(). A failed
    // assertion returns from this helper only, not from the calling test.
    void write(const std::string& bytes, LONGLONG total_size = -1)
    {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        if (total_size >= 0) {
            LARGE_INTEGER end{};
            end.QuadPart = total_size;
            ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
            ASSERT_TRUE(SetEndOfFile(file));
        }
        // The file was opened without sharing, so it must be closed before the loader can open it.
        CloseHandle(file);
    }

    std::string path;
    FirmwareLoaderWin loader;
};

TEST_F(FirmwareFiles, ReadsTheWholeFileUnchanged)
{
    // The explicit length keeps the embedded NUL, and 33 also takes in the literal's terminator,
    // so the file ends in a NUL too.
    const std::string bytes(":020000040000FA\r\n\0\xFF:00000001FF\r\n", 33);
    write(bytes);
    const FirmwareLoad load = loader.load_file(path);
    ASSERT_FALSE(load.failure);
    EXPECT_EQ(std::string(load.text.begin(), load.text.end()), bytes);
}

TEST_F(FirmwareFiles, ReadsTheFileAnewEachTime)
{
    write(":00000001FF\r\n");
    ASSERT_EQ(loader.load_file(path).text.size(), 13u);
    // The second text is 15 + 13 = 28 bytes, so a cached first result would show up as 13.
    write(":0100000000FF\r\n:00000001FF\r\n");
    EXPECT_EQ(loader.load_file(path).text.size(), 28u);
}

TEST_F(FirmwareFiles, FailuresHaveTheirOwnReason)
{
    write("");
    // An empty file opens but has no usable size, whereas a missing file and an empty path already
    // fail at opening.
    EXPECT_EQ(loader.load_file(path).failure, LoadFailure::FileSizeUnusable);
    EXPECT_EQ(loader.load_file(path + ".missing").failure, LoadFailure::FileOpenFailed);
    EXPECT_EQ(loader.load_file("").failure, LoadFailure::FileOpenFailed);
}

// Sparse files whose first 13 bytes are a complete HEX end record. Read by
// its low 32 size bits, 4 GiB + 13 would pass as a whole firmware; 4 GiB - 1
// is the 32-bit "size unknown" value and would be read whole on the UI thread.
TEST_F(FirmwareFiles, RefusesAFileOf4GiBMinusOneOrMore)
{
    // The middle size has low 32 bits of zero, so it would look like an empty file if truncated.
    for (const LONGLONG size : {0xFFFFFFFFLL, 0x100000000LL, 0x100000000LL + 13}) {
        SCOPED_TRACE(size);
        write(":00000001FF\r\n", size);
        const FirmwareLoad load = loader.load_file(path);
        EXPECT_EQ(load.failure, LoadFailure::FileSizeUnusable);
        EXPECT_TRUE(load.text.empty());
    }
}

TEST(EmbeddedFirmware, ComesFromTheExecutableResource)
{
    FirmwareLoaderWin own;  // this test executable carries the program's resources
    const FirmwareLoad load = own.load_embedded();
    ASSERT_FALSE(load.failure);
    EXPECT_EQ(load.text, read_file(ORV_BUNDLED_HEX));

    // kernel32 is already loaded in the process and GetModuleHandle adds no reference, so there is
    // nothing to free. It lacks the firmware resource, which shows that the loader searches the
    // module it was given.
    FirmwareLoaderWin other(GetModuleHandleA("kernel32.dll"));
    EXPECT_EQ(other.load_embedded().failure, LoadFailure::EmbeddedNotFound);
}

}  // namespace
}  // namespace orv
