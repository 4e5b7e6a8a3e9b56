#include "service/service_certificate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "posix/file_io.h"
#include "posix/unique_fd.h"
#include "trust/leaf_certificate.h"
#include "trust/user_folders.h"

namespace quill::service {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLifetime = 24h * 3650;
constexpr std::chrono::seconds kRenewalMargin = 24h * 30;
constexpr std::size_t kFileLimit = 64 * 1024;
const std::vector<std::string> kAddresses{"127.0.0.1"};
const std::vector<std::string> kNames{"localhost"};

std::string Failed(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Missing folders are made with mode 0700, as the XDG rules ask.
std::optional<std::string> MakeFolders(const std::string& folder) {
    std::string partial;
    std::size_t start = 1;
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        partial = folder.substr(0, end);
        if (end > start && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return Failed("cannot make the folder", partial);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The folder holds a private key: it must be a folder of this user's, closed to others.
std::optional<std::string> SecureFolder(const std::string& folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        return Failed("cannot read", folder);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return folder + " is not a folder of this user's";
    }
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        return Failed("cannot close to others", folder);
    }
    return std::nullopt;
}

// A regular file of this user's, not reached through a symbolic link, that the group and others
// cannot write, nor read unless `othersMayRead`.
bool ReadOwnFile(const std::string& path, bool othersMayRead, std::string& bytes) {
    posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    return fd.valid() && fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == geteuid() && (info.st_mode & (othersMayRead ? 022 : 077)) == 0 &&
           info.st_size <= static_cast<off_t>(kFileLimit) &&
           posix::ReadAll(fd.get(), kFileLimit, static_cast<std::size_t>(info.st_size), bytes) == 0;
}

// Whole or not at all, with exactly `mode`.
std::optional<std::string> WriteFileWhole(const std::string& path, const std::string& bytes,
                                          mode_t mode) {
    if (const int error = posix::WriteFileWhole(path, bytes, mode, posix::ModeRule::Exact)) {
        return "cannot write " + path + ": " + std::strerror(error);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> EnsureServiceCertificate(const std::string& folder,
                                                    CertificateFiles& files) {
    if (folder.empty() || folder[0] != '/') {
        return "no folder for the service certificate: neither XDG_DATA_HOME nor a home folder "
               "is known";
    }
    if (auto error = MakeFolders(folder)) {
        return error;
    }
    if (auto error = SecureFolder(folder)) {
        return error;
    }
    // Two services starting at once must not each write half of a pair. They take turns on the
    // folder itself, which leaves no lock file behind in the user's data.
    posix::UniqueFd lock(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid()) {
        return Failed("cannot open", folder);
    }
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return Failed("cannot lock", folder);
        }
    }
    // The empty lock file that earlier versions kept here has no use any more.
    unlink((folder + "/certificate.lock").c_str());

    CertificateFiles found{folder + "/" + std::string(kServiceCertificateFile),
                           folder + "/" + std::string(kServiceKeyFile)};
    std::string certificatePem;
    std::string keyPem;
    if (ReadOwnFile(found.certPath, true, certificatePem) &&
        ReadOwnFile(found.keyPath, false, keyPem) &&
        IsUsableLeaf(certificatePem, keyPem, kAddresses, kNames, kRenewalMargin)) {
        files = found;
        return std::nullopt;
    }
    const LeafCertificate made =
        MakeLeafCertificate("Quillmere face service", kAddresses, kNames, kLifetime);
    if (made.certificatePem.empty() || made.keyPem.empty()) {
        return "cannot make the service certificate";
    }
    if (auto error = WriteFileWhole(found.keyPath, made.keyPem, 0600)) {
        return error;
    }
    if (auto error = WriteFileWhole(found.certPath, made.certificatePem, 0644)) {
        return error;
    }
    files = found;
    return std::nullopt;
}

}  // namespace quill::service
