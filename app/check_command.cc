/*
 * Checks one dictionary file and turns the report that comes back into text and an exit status.
 * Running out of memory or failing to read ends the run early, with one line on err and nothing on
 * out. Otherwise out gets a summary, the violations by offset and a closing verdict, which rests
 * on the same test as the status.
 */
#include "app/check_command.h"

#include <algorithm>
#include <new>

#include "store/check.h"

namespace orrelin {

int RunCheck(const CString& dictFile, std::ostream& out, std::ostream& err, FileSystem& fs) {
  // For messages only; the check itself gets the name as it was given.
  const CString shown = Printable(dictFile);
  CheckReport r;
  try {
    r = CheckDictionary(dictFile, fs);
  } catch (const std::bad_alloc&) {
    err << Format("orrelin: Not enough memory for checking dictionary file %s.", {shown}) << '\n';
    return 1;
  } catch (const FileError& e) {
    if (e.inUse()) {
      err << Format("orrelin: Dictionary file %s is in use.", {shown}) << '\n';
    } else {
      err << Format("orrelin: Dictionary file %s cannot be read. (%s)", {shown, e.reason()}) << '\n';
    }
    return 1;
  }
  // A file whose header was not read still goes on to the violations and the verdict below.
  if (!r.headerRead) {
    // Without a dictionary's header there are no parameters or records to tell of.
    out << Format("Dictionary file %s: %s\n", {shown, Counted(r.fileSize, "byte", "bytes")});
  } else {
    out << Format("Dictionary file %s: %s; string length %d, node strings %d, transition strings %d\n",
                  {shown, Counted(r.fileSize, "byte", "bytes"), r.stringLength, r.nodeStrings,
                   r.transitionStrings});
    out << Format("Nodes: %d; transition blocks: %d; milestone records: %d\n", {r.nodes, r.blocks, r.milestones});
    out << Format("Strings: %d; deepest string: %s; longest milestone chain: %s\n",
                  {r.strings, Counted(r.deepestString, "token", "tokens"),
                   Counted(r.longestChain, "record", "records")});
    out << Format("Header: node count %d; distinct string count %d; cumulative string count %d\n",
                  {r.nodeCount, r.distinctCount, r.cumulativeCount});
  }
  // Found in the order of the walk; told in the order of the file.
  std::stable_sort(r.violations.begin(), r.violations.end(),
                   [](const Violation& a, const Violation& b) { return a.offset < b.offset; });
  // The sort is stable, so violations at one offset stay in the order they were found.
  for (const Violation& v : r.violations) out << Format("offset %d: %s\n", {v.offset, v.reason});
  // The list may hold fewer violations than were counted: with 120 counted and 100 listed, this
  // tells of 20 more, while the verdict still says 120.
  const int64_t unshown = r.violationCount - static_cast<int64_t>(r.violations.size());
  if (unshown > 0) out << Format("... and %s more\n", {Counted(unshown, "violation", "violations")});
  if (r.sound()) {
    out << Format("Dictionary file %s is sound.\n", {shown});
    return 0;
  }
  out << Format("Dictionary file %s is damaged: %s.\n", {shown, Counted(r.violationCount, "violation", "violations")});
  return 1;
}

}  // namespace orrelin
