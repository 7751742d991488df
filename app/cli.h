// The command line: parses the arguments, runs one job and answers the exit
// status (0 completed, 1 failed, 2 usage error). Writes only to the streams
// it is given.
#pragma once

#include <istream>
#include <ostream>

#include "platform/file.h"

namespace orrelin {

// The file name "-" stands for in where a file is read and for out where a
// report is written. errIsTerminal: whether err is a terminal, where a long
// job shows its progress.
int RunCommandLine(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
                   bool errIsTerminal, FileSystem& fs = FileSystem::Posix());

}  // namespace orrelin
