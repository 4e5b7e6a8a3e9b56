// Where an installed service finds its data: relative to its own executable, so that a whole
// install can move to another prefix. Options given on the command line override all of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quill::service {

// The data folder of the install this executable belongs to, e.g. /usr/share/quillmere for
// /usr/bin/quillmere-service; empty when there is none (a build tree).
std::string InstalledDataFolder();

// The service's default configuration, `key=value` lines with '#' comments, turned into the
// options they stand for: "port", "workers" and "model" (a relative model path is taken from
// `dataFolder`). A message naming the line for anything else.
std::optional<std::string> ReadServiceConf(const std::string& path, const std::string& dataFolder,
                                           std::vector<std::string>& options);

}  // namespace quill::service
