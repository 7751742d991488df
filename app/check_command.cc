#include "app/check_command.h"

#include <new>

#include "store/check.h"

namespace orrelin {

int RunCheck(const CString& dictFile, std::ostream& out, std::ostream& err, FileSystem& fs) {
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
  out << Format("Dictionary file %s: %d bytes; string length %d, node strings %d, transition strings %d\n",
                {shown, r.fileSize, r.stringLength, r.nodeStrings, r.transitionStrings});
  out << Format("Nodes: %d; transition blocks: %d; milestone records: %d\n", {r.nodes, r.blocks, r.milestones});
  out << Format("Strings: %d; deepest string: %d tokens; longest milestone chain: %d records\n",
                {r.strings, r.deepestString, r.longestChain});
  out << Format("Header: node count %d; distinct string count %d; cumulative string count %d\n",
                {r.nodeCount, r.distinctCount, r.cumulativeCount});
  for (const Violation& v : r.violations) out << Format("offset %d: %s\n", {v.offset, v.reason});
  const int64_t unshown = r.violationCount - static_cast<int64_t>(r.violations.size());
  if (unshown > 0) out << Format("... and %d more violations\n", {unshown});
  if (r.sound()) {
    out << Format("Dictionary file %s is sound.\n", {shown});
    return 0;
  }
  out << Format("Dictionary file %s is damaged: %d %s.\n",
                {shown, r.violationCount, r.violationCount == 1 ? "violation" : "violations"});
  return 1;
}

}  // namespace orrelin
