// Limits and trust shared by every web request of the program.
//
// The defaults are what the program runs with; tests shorten the waits and install the
// certificate of their own local server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quill {

struct WebSettings {
    // Name lookup, TCP connect, TLS handshake and any proxy tunnel together.
    std::chrono::milliseconds connectTimeout{15000};
    // A transfer ends as a failure when fewer than `stallBytes` move, in either direction, within
    // one `stallTime` window. Generous, as the face service may think for a while before it
    // answers.
    std::chrono::milliseconds stallTime{60000};
    std::size_t stallBytes = 64;
    // Redirects followed within one call; the redirect reply that would exceed it is returned.
    int maxRedirects = 10;
    // Largest body the HTTP file read accepts (pictures for display).
    std::size_t fileReadLimit = std::size_t{64} << 20;
    // The one certificate trusted at `extraCertificateAddress`, and there in place of the system
    // store, so that nothing else passes for the face service. Everywhere else the system store
    // alone is trusted. The PEM text, or when it is empty, a file read at each connection to
    // that address, so that a certificate made or renewed after start-up counts at once.
    std::string extraCertificatePem;
    std::string extraCertificateFile;
    // "https://host:port"; empty trusts the extra certificate nowhere.
    std::string extraCertificateAddress;
};

// The settings with their defaults: the system store alone.
WebSettings DefaultWebSettings();

// A copy of the settings in force.
WebSettings CurrentWebSettings();
void SetWebSettings(WebSettings settings);

// `settings` with the face service's own certificate, from the user's data folder, trusted at
// `serviceAddress` ("https://127.0.0.1:<port>").
WebSettings WithServiceTrust(WebSettings settings, const std::string& serviceAddress);

}  // namespace quill
