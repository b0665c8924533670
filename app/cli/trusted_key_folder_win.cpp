#include "app/cli/trust.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace orv::cli {

// The known folder, not %ProgramData%: the environment is the user's, the
// folder the administrator's.
std::string default_trusted_key_folder()
{
    PWSTR wide = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &wide) != S_OK) {
        CoTaskMemFree(wide);
        return {};
    }
    std::string folder;
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
        folder.resize(static_cast<std::size_t>(size - 1));
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, folder.data(), size, nullptr, nullptr);
    }
    CoTaskMemFree(wide);
    if (folder.empty()) return {};
    return folder + "\\orv-update\\trusted-keys";
}

}  // namespace orv::cli
