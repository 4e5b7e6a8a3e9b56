/*
 * Builds the per-user data folder and the service certificate path from XDG_DATA_HOME, else the
 * home folder. An empty result passes up when no absolute folder is known.
 */
#include "trust/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quill {
namespace {

std::string HomeFolder() {
    // Only an absolute HOME counts; a relative one falls through to the password database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, so 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::string UserDataFolder() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && value[0] == '/') {
        return std::string(value) + "/quillmere";
    }
    const std::string home = HomeFolder();
    // Without a home folder, no relative path is made up.
    return home.empty() ? std::string() : home + "/.local/share/quillmere";
}

std::string ServiceCertificatePath() {
    const std::string folder = UserDataFolder();
    return folder.empty() ? std::string() : folder + "/" + std::string(kServiceCertificateFile);
}

}  // namespace quill
