// Where the program keeps its per-user files, after the XDG base directory rules: the face
// service's own certificate and key live in the user's data folder.
#pragma once

#include <string>

namespace quill {

// $XDG_DATA_HOME/quillmere, else ~/.local/share/quillmere. A relative XDG_DATA_HOME is ignored,
// as the rules ask. Empty when no home folder is known either.
std::string UserDataFolder();

// The face service's certificate and key in the user's data folder.
std::string ServiceCertificatePath();
std::string ServiceKeyPath();

}  // namespace quill
