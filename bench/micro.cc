// Micro benchmarks of the paths every input line goes through: cutting a
// phrase, reading lines, storing a string (new or already there),
// enumerating the stored strings and tallying words. Two dictionary sizes show how the cost of
// a string grows with a node's number of children; the end-to-end
// comparison with other tools at real sizes is bench/run's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/dictionary.h"
#include "store/string_tally.h"
#include "text/phrase.h"

namespace orrelin {
namespace {

// A folder of its own under the system's temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orrelin-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
    path_ = pattern;
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Words of 2 to 9 letters from a fixed generator, so every run sees the same data.
std::vector<CString> Vocabulary(int size) {
  std::vector<CString> words;
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 16; };
  for (int i = 0; i < size; ++i) {
    CString word(2 + next() % 8, ' ');
    for (char& c : word) c = static_cast<char>('a' + next() % 26);
    words.push_back(word);
  }
  return words;
}

// Word 3-grams whose words follow a skewed distribution, as in real text: a
// few words are frequent, most are rare.
std::vector<TokenList> Phrases(int count) {
  std::vector<CString> words = Vocabulary(5000);
  std::vector<TokenList> phrases;
  uint32_t state = 54321;
  auto pick = [&] {
    state = state * 1103515245u + 12345u;
    double u = (state >> 8) / double(1 << 24);
    return words[static_cast<size_t>(u * u * u * words.size())];
  };
  for (int i = 0; i < count; ++i) phrases.push_back({pick(), pick(), pick()});
  return phrases;
}

std::vector<CString> PhraseLines(int count) {
  std::vector<CString> lines;
  for (const TokenList& tokens : Phrases(count)) lines.push_back(tokens[0] + "|" + tokens[1] + "|" + tokens[2]);
  return lines;
}

// The shape the build jobs give a dictionary: L = 10, N = 2, T = 2.
std::unique_ptr<CDictionary> NewDictionary(const ScratchFolder& folder) {
  return std::make_unique<CDictionary>(folder.File("bench.dic"), kRemoveFile, 10, 2, 2);
}

void BM_AddNewStrings(benchmark::State& state) {
  std::vector<TokenList> phrases = Phrases(static_cast<int>(state.range(0)));
  ScratchFolder folder;
  for (auto _ : state) {
    auto dict = NewDictionary(folder);
    for (const TokenList& tokens : phrases) dict->AddString(tokens, 1);
    dict->Close();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddNewStrings)->Arg(1000)->Arg(64000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddExistingStrings(benchmark::State& state) {
  std::vector<TokenList> phrases = Phrases(static_cast<int>(state.range(0)));
  ScratchFolder folder;
  auto dict = NewDictionary(folder);
  for (const TokenList& tokens : phrases) dict->AddString(tokens, 1);
  for (auto _ : state) {
    for (const TokenList& tokens : phrases) dict->AddString(tokens, 1);
  }
  dict->Close();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddExistingStrings)->Arg(1000)->Arg(64000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnumerateStrings(benchmark::State& state) {
  std::vector<TokenList> phrases = Phrases(static_cast<int>(state.range(0)));
  ScratchFolder folder;
  auto dict = NewDictionary(folder);
  for (const TokenList& tokens : phrases) dict->AddString(tokens, 1);
  int64_t strings = 0;
  for (auto _ : state) {
    TokenList tokens;
    int32_t count = 0;
    for (bool more = dict->GetFirstString(&tokens, &count); more; more = dict->GetNextString(&tokens, &count)) {
      ++strings;
    }
    benchmark::DoNotOptimize(tokens);
  }
  dict->Close();
  state.SetItemsProcessed(strings);
}
BENCHMARK(BM_EnumerateStrings)->Arg(1000)->Arg(64000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A word-count build's tally of its lines: words, a token a byte, from a
// skewed distribution, a few hundred thousand of them distinct at the
// largest size, so that the table is far larger than the processor's caches.
void BM_TallyWords(benchmark::State& state) {
  std::vector<CString> words = Vocabulary(static_cast<int>(state.range(0)));
  std::vector<TokenView> lines;
  uint32_t seed = 777;
  for (int i = 0; i < 1000000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const double u = (seed >> 8) / double(1 << 24);
    lines.push_back(TokenView::Bytes(words[static_cast<size_t>(u * u * words.size())]));
  }
  for (auto _ : state) {
    StringTally tally;
    for (const TokenView& line : lines) tally.Add(line, 1);
    benchmark::DoNotOptimize(tally.strings());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_TallyWords)->Arg(1000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitPhrase(benchmark::State& state) {
  std::vector<CString> lines = PhraseLines(1000);
  const TokenList delimiters{"|"};
  for (auto _ : state) {
    std::vector<TokenSpan> pieces;
    for (const CString& line : lines) {
      pieces.clear();
      SplitPhrase(line, delimiters, pieces);
      benchmark::DoNotOptimize(pieces);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_SplitPhrase);

void BM_LineReader(benchmark::State& state) {
  ScratchFolder folder;
  const std::string name = folder.File("lines.txt");
  int64_t bytes = 0;
  {
    std::ofstream out(name, std::ios::binary);
    for (const CString& line : PhraseLines(100000)) {
      out << line << '\n';
      bytes += static_cast<int64_t>(line.size()) + 1;
    }
  }
  for (auto _ : state) {
    LineReader reader(name, FileSystem::Posix().OpenSequential(name));
    std::string line;
    int64_t lines = 0;
    while (reader.ReadLine(&line)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orrelin
