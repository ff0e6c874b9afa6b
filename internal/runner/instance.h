// This server instance's name on a Docker Engine that several servers (and test runs) may share.
//
// Every container the runner creates carries the instance id in a label (runner.h:
// kInstanceLabel), and the sweep of leftover containers lists containers by that label alone: it
// never looks at a container of another server, of a test running beside it, or one an operator
// made, whatever its name. Names cannot tell these apart, since every server names its containers
// after job ids alike.
//
// The id is random, made on the instance's first start and kept in `<data_dir>/instance-id`. So
// it stays the same across restarts (the sweep at start-up finds what a crash left), and two
// servers sharing a daemon have different ids even when their data directories have the same
// path on different hosts.
//
// Thread-safety: LoadInstanceID may run in several processes at once over one data directory;
// they all get the same id.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace cvn::runner {

// The file under the data directory that keeps the instance id.
inline constexpr std::string_view kInstanceIDFile = "instance-id";

// A new random instance id: 32 lower-case hexadecimal digits.
Result<std::string> NewInstanceID();

// The instance id kept in `data_dir`, made (with the directory) when there is none yet. Errors:
// the file system's ("open <path>: <reason>", ...), "<path> holds no instance id" for a file
// that is not one.
Result<std::string> LoadInstanceID(const std::string& data_dir);

}  // namespace cvn::runner
