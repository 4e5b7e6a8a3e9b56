/*
 * One process-wide WebSettings, built on first use, sits behind a mutex; readers get copies and
 * writers replace the whole value, so no reader sees a half-changed set.
 */
#include "http/web_settings.h"

#include <mutex>
#include <utility>

#include "trust/user_folders.h"

namespace quill {
namespace {

std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

WebSettings& Settings() {
    static WebSettings settings = DefaultWebSettings();
    return settings;
}

}  // namespace

WebSettings DefaultWebSettings() {
    return WebSettings{};
}

WebSettings CurrentWebSettings() {
    std::lock_guard lock(SettingsMutex());
    return Settings();
}

void SetWebSettings(WebSettings settings) {
    std::lock_guard lock(SettingsMutex());
    Settings() = std::move(settings);
}

WebSettings WithServiceTrust(WebSettings settings, const std::string& serviceAddress) {
    // The PEM is cleared so that the file, read at each connection, is what counts.
    settings.extraCertificatePem.clear();
    settings.extraCertificateFile = ServiceCertificatePath();
    settings.extraCertificateAddress = serviceAddress;
    return settings;
}

}  // namespace quill
