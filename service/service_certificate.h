// The face service's own certificate and key, made on first start in the user's data folder.
#pragma once

#include <optional>
#include <string>

namespace quill::service {

struct CertificateFiles {
    std::string certPath;  // <folder>/<kServiceCertificateFile>
    std::string keyPath;   // <folder>/<kServiceKeyFile>
};

// Makes `folder` (mode 0700, and so any parent it has to make) and in it a key (mode 0600) and a
// self-signed leaf certificate for 127.0.0.1 and localhost, unless a matching pair that stays
// valid for another 30 days is there already. A key that others could read is replaced, as it
// is no longer private. Services starting at once agree on one pair. A message when the folder
// is not the user's own or cannot be written.
std::optional<std::string> EnsureServiceCertificate(const std::string& folder,
                                                    CertificateFiles& files);

}  // namespace quill::service
