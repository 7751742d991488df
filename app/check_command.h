// "orrelin check DICT": verifies a dictionary file without changing it and
// prints what it holds and every broken promise of its format.
#pragma once

#include <ostream>

#include "platform/file.h"
#include "platform/strings.h"

namespace orrelin {

// Prints the summary and the violations to out, and answers the exit status:
// 0 for a sound file, 1 for a damaged one or one that cannot be read (said
// on err, naming the file and the system's reason).
int RunCheck(const CString& dictFile, std::ostream& out, std::ostream& err, FileSystem& fs = FileSystem::Posix());

}  // namespace orrelin
