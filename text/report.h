// The reports of a dictionary, each appended to a text file that is created
// when missing and never truncated: the listings, in one of the forms of
// text/listing.h, and the node dump.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/bulk_build.h"
#include "store/dictionary.h"
#include "store/leaf_root_build.h"
#include "text/listing.h"

namespace orrelin {

// Appends text, unchanged, to the named file, creating it when missing.
// Answers false when the text could not be written; nothing is written
// anywhere else then.
bool AppendLine(const CString& fileName, const CString& text, FileSystem& fs = FileSystem::Posix());

// Told how many strings are listed so far, every few thousand of them.
using ListingProgress = std::function<void(int64_t listed)>;

// The listing in enumeration order: token order, a string before its
// extensions; in the listing form unless style says another.
// Throws FileError naming the output file when it cannot be written, or the
// dictionary file when reading it fails.
void WriteStrings(CDictionary& dictionary, const CString& outputFile, FileSystem& fs = FileSystem::Posix(),
                  const ListingStyle& style = {}, const ListingProgress& progress = {});
// The same listing of the strings that begin with the prefix's tokens only,
// read from the prefix's subtree alone.
void WriteStringsWithPrefix(CDictionary& dictionary, const TokenList& prefix, const CString& outputFile,
                            FileSystem& fs = FileSystem::Posix(), const ListingStyle& style = {},
                            const ListingProgress& progress = {});

// The listing by descending count; equal counts keep enumeration order. Holds
// every stored string in memory while it runs, and tells its progress while
// it gathers them. Fails as WriteStrings.
void WriteStringsByCount(CDictionary& dictionary, const CString& outputFile, FileSystem& fs = FileSystem::Posix(),
                         const ListingStyle& style = {}, const ListingProgress& progress = {});

// The listing by descending count of the k strings with the greatest counts
// (all of them when there are fewer); equal counts in enumeration order.
// Holds k strings in memory at most. With a prefix, as WriteStringsWithPrefix.
// Fails as WriteStrings.
void WriteTopStrings(CDictionary& dictionary, int64_t k, const CString& outputFile,
                     FileSystem& fs = FileSystem::Posix(), const ListingStyle& style = {},
                     const TokenList& prefix = {}, const ListingProgress& progress = {});

// The node dump: one line per node reachable from the root, in pre-order,
// "offset : F|N : count : " then "[token,offset] " per child. Writes
// nothing, and creates no file, when the dictionary has no node. Fails as
// WriteStrings.
void WriteNodes(CDictionary& dictionary, const CString& outputFile, FileSystem& fs = FileSystem::Posix());
// The pieces of a node dump's line: it begins anew with the node, and each
// child is added after it.
void AppendNodeLine(CString& line, int64_t offset, bool terminal, int32_t count);
void AppendChild(CString& line, std::string_view token, int64_t child);

// The same reports of a build's dictionary from its memory (BulkDictionary)
// or from the parts its passes left (PartitionedBuild): the bytes are those
// of the reports of the file once it is written.
// WriteBuiltStrings makes the listing's first aheadBytes while the
// dictionary's records are written (BulkDictionary::WriteRecordsWhile), so
// a failure to write them is thrown from here.
void WriteBuiltStrings(BulkDictionary& dictionary, const CString& outputFile,
                       FileSystem& fs = FileSystem::Posix(), const ListingStyle& style = {},
                       const ListingProgress& progress = {}, size_t aheadBytes = 0);
void WriteBuiltStringsByCount(const BulkDictionary& dictionary, const CString& outputFile,
                              FileSystem& fs = FileSystem::Posix(), const ListingStyle& style = {},
                              const ListingProgress& progress = {});
void WriteBuiltNodes(const BulkDictionary& dictionary, const CString& outputFile, FileSystem& fs = FileSystem::Posix());

// The rows of a pass, which the build appends to its listing as the pass
// ends (see PartitionedBuild::RunPasses: it only reads the pass); the
// listing is written from them, in the listing form unless style says another.
std::string PassStrings(const BulkDictionary& pass, const ListingStyle& style);
void WritePartitionedStrings(PartitionedBuild& build, const CString& outputFile, FileSystem& fs,
                             const ListingStyle& style);
// The listing of a build of one-token strings, once its records are written.
void WriteLeafRootStrings(LeafRootBuild& build, const CString& outputFile, FileSystem& fs, const ListingStyle& style,
                          const ListingProgress& progress = {});

}  // namespace orrelin
