#pragma once

// The file output: entries in the file form appended to one path, the file opened and closed for
// every delivery so that an outside tool may move or remove it. Rendered on the logging thread,
// written by the log writer's thread.

#include <memory>
#include <string>

#include "base/result.h"
#include "log/logger.h"

namespace tarnwell::logging {

struct FileOutput {
  std::string path;
  std::string level;  // the highest level written to the file
};

// Builds the file output, or gives the level error ("not a valid level: \"x\"").
Result<std::shared_ptr<Hook>> createFileHook(const FileOutput& file);

}  // namespace tarnwell::logging
