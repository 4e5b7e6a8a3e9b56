// Where the program keeps its per-user files, after the XDG base directory rules: the face
// service's own certificate and key live in the user's data folder.
#pragma once

#include <string>
#include <string_view>

namespace quill {

// $XDG_DATA_HOME/quillmere, else ~/.local/share/quillmere. A relative XDG_DATA_HOME is ignored,
// as the rules ask. Empty when no home folder is known either.
std::string UserDataFolder();

// The names of the face service's certificate and key in the user's data folder; the launcher
// is given the same name when it is configured.
inline constexpr std::string_view kServiceCertificateFile = QUILL_SERVICE_CERTIFICATE_FILE;
inline constexpr std::string_view kServiceKeyFile = QUILL_SERVICE_KEY_FILE;

// The face service's certificate in the user's data folder; empty when there is no such folder.
std::string ServiceCertificatePath();

}  // namespace quill
