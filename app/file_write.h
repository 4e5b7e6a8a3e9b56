// Whole-file writes for the pictures the user keeps, without Qt.
#pragma once

#include <string>

#include "text/text.h"

namespace quill {

// Writes `bytes` to the file at `path` (its file-system form), replacing a regular file of
// that name. The bytes go to a new file beside it that is renamed over the name only once it is
// complete, so a failed write leaves neither a partial file nor a changed old one. A replaced
// file keeps its permissions, and a symbolic link keeps pointing at the file it names.
// Returns 0 on success, else the errno of the step that failed; EINVAL when the name is taken
// by something that is not a regular file (a device, a pipe); EOPNOTSUPP when the folder exists
// but cannot hold a new file.
int WriteWholeFile(const std::string& path, const Bytes& bytes);

}  // namespace quill
