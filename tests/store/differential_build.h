// One sequence of strings built twice, by the plain record-by-record engine
// and by the bulk builder (handing over to the record-by-record path at a
// chosen string, or never) or by an add to a copy, with what each leaves: the file's meaningful
// bytes, the listing, the node dump and the strings refused. The two must
// be equal in every part. Shared by the differential test and its fuzzer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/batch_add.h"
#include "store/bulk_build.h"
#include "store/dictionary.h"
#include "store/leaf_root_build.h"
#include "text/pass_reports.h"
#include "text/report.h"
#include "store/string_tally.h"
#include "tests/store/raw_dictionary.h"
#include "helpers/memenv/memory_file_system.h"

namespace orrelin {

struct BuildInput {
  int32_t l = 10, n = 2, t = 2;
  std::vector<std::pair<TokenList, int32_t>> strings;
  // The bulk build goes on record by record from this string on.
  std::optional<size_t> handOverAt;
};

struct BuildOutcome {
  std::string file;
  std::string nodes;
  std::vector<std::pair<std::string, int32_t>> listed;
  // The listing by descending count, with its statistics block.
  std::string byCount;
  // "i: reason" for every string refused; the last may be the 2 GiB stop.
  std::vector<std::string> refusals;

  bool operator==(const BuildOutcome&) const = default;
};

// Adds the strings in order as a build job does: a refused one is noted and
// skipped, the 2 GiB limit ends the build.
template <class Dictionary>
bool AddInOrder(Dictionary& d, const BuildInput& input, size_t i, BuildOutcome& out) {
  try {
    d.AddString(input.strings[i].first, input.strings[i].second);
  } catch (const FileLimitReached& e) {
    out.refusals.push_back(std::to_string(i) + ": " + e.what());
    return false;
  } catch (const RefusedString& e) {
    out.refusals.push_back(std::to_string(i) + ": " + e.what());
  }
  return true;
}

// Hands each string that fits the bulk build to note(i), as the noting
// jobs do; the bulk dictionary itself refuses the others.
template <class Note>
void NoteFitting(BulkDictionary& bulk, const BuildInput& input, BuildOutcome& out, Note note) {
  for (size_t i = 0; i < input.strings.size(); ++i) {
    if (bulk.Fits(input.strings[i].first)) {
      note(i);
    } else {
      AddInOrder(bulk, input, i, out);
    }
  }
}

inline void ListRecordByRecord(CDictionary& d, BuildOutcome& out) {
  TokenList tokens;
  int32_t count;
  for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
    out.listed.emplace_back(JoinTokens(tokens), count);
  }
}

inline void Finish(MemoryFileSystem& fs, BuildOutcome& out) {
  out.file = MeaningfulBytes(fs.Content("d.dic"));
  out.nodes = fs.Exists("nodes.txt") ? fs.Content("nodes.txt") : "(none)";
  if (fs.Exists("by-count.txt")) out.byCount = fs.Content("by-count.txt");
}

// For a builder that makes no node dump of its own: the dump of the file
// it left, by the plain engine.
inline void FinishWithPlainNodes(MemoryFileSystem& fs, BuildOutcome& out) {
  {
    CDictionary d("d.dic", fs, kPlainEngine);
    WriteNodes(d, "nodes.txt", fs);
    d.Close();
  }
  Finish(fs, out);
}

inline BuildOutcome BuildPlain(const BuildInput& input) {
  MemoryFileSystem fs;
  BuildOutcome out;
  CDictionary d("d.dic", true, input.l, input.n, input.t, fs, kPlainEngine);
  for (size_t i = 0; i < input.strings.size() && AddInOrder(d, input, i, out); ++i) {
  }
  ListRecordByRecord(d, out);
  WriteStringsByCount(d, "by-count.txt", fs);
  WriteNodes(d, "nodes.txt", fs);
  d.Close();
  Finish(fs, out);
  return out;
}

// The reports of a build in memory, made from memory, and its file written.
inline void ReportAndClose(BulkDictionary& bulk, MemoryFileSystem& fs, BuildOutcome& out) {
  bulk.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
    out.listed.emplace_back(std::string(tokens.text), count);
    return true;
  });
  WriteBuiltStringsByCount(bulk, "by-count.txt", fs);
  WriteBuiltNodes(bulk, "nodes.txt", fs);
  bulk.Close();
}

inline BuildOutcome BuildBulk(const BuildInput& input, EngineOptions engine = {}) {
  MemoryFileSystem fs;
  BuildOutcome out;
  BulkDictionary bulk("d.dic", input.l, input.n, input.t, SIZE_MAX, fs);
  std::unique_ptr<CDictionary> records;
  for (size_t i = 0; i < input.strings.size(); ++i) {
    if (!records && input.handOverAt == i) records = bulk.GoOnRecordByRecord(engine);
    if (!(records ? AddInOrder(*records, input, i, out) : AddInOrder(bulk, input, i, out))) break;
  }
  if (records) {
    ListRecordByRecord(*records, out);
    WriteStringsByCount(*records, "by-count.txt", fs);
    WriteNodes(*records, "nodes.txt", fs);
    records->Close();
  } else {
    ReportAndClose(bulk, fs, out);
  }
  Finish(fs, out);
  return out;
}

// The word-count job's build in memory from a tally: the strings that fit
// tallied, those that do not refused in order, and the lines the tally
// tells built at once, with the reports from memory. The counts'
// magnitudes must add up to INT32_MAX at most, as the job sees to.
inline BuildOutcome BuildBulkFromTally(const BuildInput& input) {
  MemoryFileSystem fs;
  BuildOutcome out;
  BulkDictionary bulk("d.dic", input.l, input.n, input.t, SIZE_MAX, fs);
  StringTally tally;
  NoteFitting(bulk, input, out, [&](size_t i) { tally.Add(input.strings[i].first, input.strings[i].second); });
  tally.ForEachLine([&](TokenView tokens, int32_t count) { bulk.AddString(tokens, count); });
  ReportAndClose(bulk, fs, out);
  Finish(fs, out);
  return out;
}

// The strings before changeAt built by the plain engine into a.dic, which
// is closed; the index of the first string not added.
inline size_t BuildFirst(const BuildInput& input, size_t changeAt, MemoryFileSystem& fs, BuildOutcome& out) {
  CDictionary first("a.dic", true, input.l, input.n, input.t, fs, kPlainEngine);
  size_t i = 0;
  for (; i < changeAt && AddInOrder(first, input, i, out); ++i) {
  }
  first.Close();
  return i;
}

// The strings before changeAt built by the plain engine into a file that is
// closed, and the rest added to a copy of it made by the copying
// constructor with the engine given, as an add does; what the copy holds.
// The first file must be left as it was.
inline BuildOutcome BuildChanged(const BuildInput& input, size_t changeAt, EngineOptions engine) {
  MemoryFileSystem fs;
  BuildOutcome out;
  size_t i = BuildFirst(input, changeAt, fs, out);
  const std::string before = fs.Content("a.dic");
  CDictionary d("d.dic", "a.dic", fs, engine);
  for (; i < input.strings.size() && AddInOrder(d, input, i, out); ++i) {
  }
  ListRecordByRecord(d, out);
  WriteNodes(d, "nodes.txt", fs);
  d.Close();
  if (fs.Content("a.dic") != before) out.refusals.push_back("the first file was changed");
  Finish(fs, out);
  return out;
}

// As BuildChanged, but the rest added in memory by a BatchAdd, batch
// strings at a time, each batch noted and gathered before it is added, in
// memoryBytes, the first gathered on up to threads threads; from a batch
// that cannot be gathered on, record by record.
inline BuildOutcome BuildBatched(const BuildInput& input, size_t changeAt, size_t batch, size_t memoryBytes,
                                 size_t threads = 1) {
  MemoryFileSystem fs;
  BuildOutcome out;
  size_t i = BuildFirst(input, changeAt, fs, out);
  const std::string before = fs.Content("a.dic");
  std::unique_ptr<CDictionary> d = std::make_unique<CDictionary>("d.dic", "a.dic", fs, EngineOptions{});
  std::unique_ptr<BatchAdd> added;
  if (d->GetNodeCount() > 0 && i == changeAt) {
    added = std::make_unique<BatchAdd>(d->ReleaseRecords(), d->GetStringLength(), d->GetNodeStrings(),
                                       d->GetTransitionStrings(), d->GetNodeCount(), d->GetDistinctCount(),
                                       d->GetCumulativeCount(), memoryBytes, threads);
  }
  for (bool going = i == changeAt; going && i < input.strings.size();) {
    const size_t end = i + std::min(batch, input.strings.size() - i);
    if (added) {
      for (size_t j = i; j < end; ++j) {
        if (added->Fits(input.strings[j].first)) added->Note(input.strings[j].first);
      }
      if (!added->Gather()) {
        d = added->Finish("d.dic", fs, kPlainEngine);
        added.reset();
      }
    }
    for (; going && i < end; ++i) {
      going = added ? AddInOrder(*added, input, i, out) : AddInOrder(*d, input, i, out);
    }
  }
  if (added) d = added->Finish("d.dic", fs, kPlainEngine);
  ListRecordByRecord(*d, out);
  WriteNodes(*d, "nodes.txt", fs);
  d->Close();
  if (fs.Content("a.dic") != before) out.refusals.push_back("the first file was changed");
  Finish(fs, out);
  return out;
}

// The bulk build in passes over the ranges that boundaries cut, bucketsPerPass
// of them a pass, up to `workers` of them at once, as the phrase job runs it,
// its strings interned in batches of about noteBatchBytes: refusals are those
// of the first pass; the node dump is the file's, read back.
// With cutLines, each string is checked and noted as the phrase job hands
// it over: its tokens cut from one line, a '|' between each two. The first
// tokens of splits are split at the second tokens given.
inline BuildOutcome BuildPartitioned(const BuildInput& input, const std::vector<CString>& boundaries,
                                     size_t bucketsPerPass = 1, size_t workers = 1,
                                     size_t noteBatchBytes = PartitionedBuild::kNoteBatchBytes, bool cutLines = false,
                                     const std::vector<PartitionedBuild::SplitCut>& splits = {}) {
  MemoryFileSystem fs;
  BuildOutcome out;
  BulkDictionary bulk("d.dic", input.l, input.n, input.t, SIZE_MAX, fs);
  PartitionedBuild build(bulk, noteBatchBytes);
  if (cutLines) {
    std::string line;
    std::vector<TokenSpan> spans;
    for (size_t i = 0; i < input.strings.size(); ++i) {
      line.clear();
      spans.clear();
      for (const CString& token : input.strings[i].first) {
        if (!spans.empty()) line += '|';
        spans.push_back(TokenSpan{static_cast<uint32_t>(line.size()), static_cast<uint32_t>(line.size() + token.size())});
        line += token;
      }
      const TokenView cut(line, spans);
      if (bulk.Fits(cut)) {
        build.Note(cut);
      } else {
        AddInOrder(bulk, input, i, out);
      }
    }
  } else {
    NoteFitting(bulk, input, out, [&](size_t i) { build.Note(input.strings[i].first); });
  }
  build.Plan(boundaries, bucketsPerPass, workers, splits);
  // The passes are listed in order, as they are done.
  build.RunPasses([](const BulkDictionary&) { return std::string(); }, [](int64_t, int64_t) {},
                  [&](const BulkDictionary& pass, std::string&) {
                    pass.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
                      out.listed.emplace_back(std::string(tokens.text), count);
                      return true;
                    });
                  });
  build.Close();
  FinishWithPlainNodes(fs, out);
  return out;
}

// A build of strings of one token or none out of memory, sorting in
// memoryBytes at a time; the node dump from the file it leaves.
inline BuildOutcome BuildLeafRoot(const BuildInput& input, size_t memoryBytes) {
  MemoryFileSystem fs;
  BuildOutcome out;
  BulkDictionary bulk("d.dic", input.l, input.n, input.t, SIZE_MAX, fs);
  LeafRootBuild build(bulk, memoryBytes);
  NoteFitting(bulk, input, out, [&](size_t i) { build.Note(input.strings[i].first); });
  build.WriteMerged();
  build.ForEachString([&](std::string_view token, int32_t count) {
    out.listed.emplace_back(std::string(token), count);
    return true;
  });
  build.Close();
  FinishWithPlainNodes(fs, out);
  return out;
}

// The word-count job's build in passes: every string noted with its count,
// or (tallied) each distinct string once, as a tally tells it, interned in
// batches of about noteBatchBytes; the listing
// by count and the node dump from the parts the passes left. The counts'
// magnitudes must add up to INT32_MAX at most, as the job sees to. The first
// tokens of splits are split at the second tokens given.
inline BuildOutcome BuildCountedInPasses(const BuildInput& input, const std::vector<CString>& boundaries,
                                         bool tallied, size_t workers = 1,
                                         size_t noteBatchBytes = PartitionedBuild::kNoteBatchBytes,
                                         const std::vector<PartitionedBuild::SplitCut>& splits = {}) {
  MemoryFileSystem fs;
  BuildOutcome out;
  BulkDictionary bulk("d.dic", input.l, input.n, input.t, SIZE_MAX, fs);
  PartitionedBuild build(bulk, noteBatchBytes);
  StringTally tally;
  NoteFitting(bulk, input, out, [&](size_t i) {
    const auto& [tokens, count] = input.strings[i];
    if (tallied) {
      tally.Add(tokens, count);
    } else {
      build.Note(tokens, count);
    }
  });
  tally.ForEachLine([&](TokenView tokens, int32_t count) { build.Note(tokens, count); });
  build.Plan(boundaries, 1, workers, splits);
  PassReports reports(fs, "d.dic", {});
  build.RunPasses([&](const BulkDictionary& pass) { return reports.MakePassPart(pass); }, [](int64_t, int64_t) {},
                  [&](const BulkDictionary& pass, std::string& run) {
                    pass.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
                      out.listed.emplace_back(std::string(tokens.text), count);
                      return true;
                    });
                    reports.AddPass(pass, run);
                  });
  reports.WriteByCount(build.Statistics(), "by-count.txt", fs);
  // The dump is made while the passes are merged, as the job makes it.
  reports.WriteNodes(build, "nodes.txt", fs);
  build.Close();
  Finish(fs, out);
  return out;
}

}  // namespace orrelin
