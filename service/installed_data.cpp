/*
 * Locates the install's data folder from the running executable's own path, and turns the service
 * configuration file into option pairs, resolving a relative model path against that folder.
 */
#include "service/installed_data.h"

#include <filesystem>
#include <fstream>

#ifndef QUILL_DATA_FROM_BIN
#error "QUILL_DATA_FROM_BIN must name the data folder relative to the executable's folder"
#endif

namespace quill::service {
namespace {

// Carriage returns count as blank, so CRLF files read like LF ones; an all-blank text gives an
// empty string.
std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::string InstalledDataFolder() {
    std::error_code ec;
    // On Linux this link names the running executable; any error leaves the data folder empty.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    const std::filesystem::path folder =
        (self.parent_path() / QUILL_DATA_FROM_BIN).lexically_normal();
    return std::filesystem::is_directory(folder, ec) ? folder.string() : std::string();
}

std::optional<std::string> ReadServiceConf(const std::string& path, const std::string& dataFolder,
                                           std::vector<std::string>& options) {
    std::ifstream in(path);
    if (!in) {
        return "cannot read " + path;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Everything from the first '#' is dropped, so a '#' inside a value also starts a comment.
        line = Trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        const std::string key = Trimmed(line.substr(0, equals));
        // A line without '=' is all key with an empty value, so "port" alone yields "--port" and
        // "".
        std::string value = equals == std::string::npos ? "" : Trimmed(line.substr(equals + 1));
        if (key != "port" && key != "workers" && key != "model") {
            return path + ":" + std::to_string(number) + ": unknown setting \"" + key + "\"";
        }
        if (key == "model" && !value.empty() && value[0] != '/') {
            // With folder /usr/share/x, "model=m.dat" becomes /usr/share/x/m.dat; an empty value
            // stays empty.
            value = dataFolder + "/" + value;
        }
        options.push_back("--" + key);
        options.push_back(value);
    }
    return std::nullopt;
}

}  // namespace quill::service
