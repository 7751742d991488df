// The real orrelin program, run in a fresh folder on small files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "store/dictionary.h"
#include "helpers/memenv/memory_file_system.h"
#include "tests/store/raw_dictionary.h"
#include "tests/support/temp_dir.h"
#include "text/phrase.h"

namespace orrelin {
namespace {

using ::testing::HasSubstr;

// The build's folder (ctest names it; else the working folder), made
// absolute at start: the runs change to a folder of their own.
const std::string kBinaryDir = [] {
  const char* named = std::getenv("ORRELIN_BINARY_DIR");
  return std::filesystem::absolute(named ? named : ".").string();
}();

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Reports are compared as whole strings, so the stars, the name without a space before the second
// run of stars and the two line feeds must match the program's output byte for byte. A job that
// appends to an existing report writes this banner again.
const std::string kBanner = "************** Orrelin**************\n\n";
// A finished job prints this on standard output, or on standard error when a listing or a node
// dump already goes to standard output, so that the data stays unmixed.
const std::string kComplete = "Read Write operation complete!\n";

// Builds the expected closing block for a dictionary of the default shape: a 10-byte token field
// and 2 slots in each kind of record. The sizes follow from that shape: 41 is (10+4)*2+13, 28 is
// (10+4)*2, and 32 is 4 more than that. Only the three counts vary from test to test. The text
// must match the program's byte for byte, tabs and spelling included.
std::string Statistics(int distinct, int cumulative, int nodes) {
  return "\n\nDistinct String Count :\t\t\t" + std::to_string(distinct) +
         "\nCummulative String Count :\t\t" + std::to_string(cumulative) +
         "\nNode Count :\t\t\t\t" + std::to_string(nodes) +
         "\n\nString Length =\t\t\t\t10\n"
         "No of Strings in Node =\t\t\t2\n"
         "No of Strings in Transaction =\t2\n"
         "Node Size =\t\t\t\t\t41\n"
         "Transition Size =\t\t\t\t28\n"
         "Transition Milestone Size =\t\t32\n";
}

// Each test gets two fresh folders: the program runs in dir_, and its captured streams go to
// output_, so the files a test finds or misses in dir_ are the job's own doing. A test puts input
// there with WriteFile and In, runs the binary through Orrelin or OrrelinWithInput, which both end
// in Run, and then compares the exit status, the two streams and the files.
class CliTest : public ::testing::Test {
 protected:
  // Runs orrelin with the arguments in the test's folder, standard input
  // closed, and no file written past fileSizeLimit bytes.
  RunResult Orrelin(std::vector<std::string> args, rlim_t fileSizeLimit = RLIM_INFINITY) {
    return Run(std::move(args), "/dev/null", fileSizeLimit);
  }

  // The same with input on standard input.
  RunResult OrrelinWithInput(std::vector<std::string> args, const std::string& input) {
    // The text goes to a file beside the captured streams, not into the folder of the run, where
    // it could be mistaken for something the job left.
    WriteFile(output_ / "stdin", input);
    return Run(std::move(args), output_ / "stdin", RLIM_INFINITY);
  }

  // Standard output is a file opened as "> file" opens it, not for appending.
  static std::string Binary() { return kBinaryDir + "/app/orrelin"; }

  // Forks, prepares the folder, descriptors, limits and signals in the child, and replaces the
  // child with the program; the parent waits and reads the captured files back. args is taken by
  // value because execv wants pointers to writable characters, which a.data() gives. The steps
  // before execv hold because the working folder, descriptors, ignored signals, pending alarm and
  // resource limits all survive an exec.
  RunResult Run(std::vector<std::string> args, const std::string& input, rlim_t fileSizeLimit) {
    std::string binary = Binary();
    std::string out = output_ / "stdout", err = output_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      // Status 127 marks a run that never reached the program. _exit is used because exit would
      // run the test process's own exit handlers and flush its copied output buffers a second time
      // from the child.
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      int in = open(input.c_str(), O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int ends[2];
      // The pipe is made after the fork, so the parent holds no copy of its reading end, and once
      // the child closes its own there is no reader anywhere. The stdout file was already opened
      // and cut to nothing, so RunResult::out is empty for such a run.
      if (outToClosedPipe_ && pipe(ends) == 0) {
        close(ends[0]);  // nobody reads: a write gets EPIPE, or SIGPIPE
        o = ends[1];
      }
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      // Past the limit a write fails with EFBIG, as on a full disk, instead of killing the process.
      signal(SIGXFSZ, SIG_IGN);
      // A run that hangs is ended, and fails its test, instead of stopping the suite.
      alarm(60);
      // Both the soft and the hard limit are set, so the program cannot raise it again. The limit
      // holds for each file by itself, including the captured streams, and not for the sum of what
      // a run writes.
      rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // argv points into binary and args, which live until execv replaces the process, and it must
      // end with a null pointer.
      std::vector<char*> argv = {binary.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal, such as the alarm, fails here. The status taken from it on the next
    // line means something only for a run that exited by itself.
    EXPECT_TRUE(WIFEXITED(status));
    return RunResult{WEXITSTATUS(status), ReadFile(out), ReadFile(err)};
  }

  std::string In(const std::string& name) const { return dir_ / name; }
  // Whether a scratch file of a change of dict, whatever its suffix, is left in the folder.
  bool ScratchLeft(const std::string& dict) const {
    // Compares only the beginning of each name, so a scratch file is found whatever follows the
    // fixed part. The dictionary's own name does not match, as it lacks that part.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with(dict + ".orrelin-new")) return true;
    }
    return false;
  }

  // Standard output is a pipe whose reader has gone.
  bool outToClosedPipe_ = false;
  TempDir dir_;
  TempDir output_;
};

// Covers the cutting of lines into tokens, the tolerance of a carriage return before the line
// feed, and the refusal of a token too long for its field. A refused line is reported with its
// number but does not fail the job, so the status stays 0.
TEST_F(CliTest, PhraseBuildListsEachPhraseOnceWithItsCount) {
  WriteFile(In("phrases.txt"),
            "red|green\n"
            "red|green\n"
            "red | green\n"  // the spaces belong to the tokens
            "\n"             // the empty string: counted, never listed
            "blue\r\n"
            "red|green\n"
            "a|much-too-long-token\n");
  RunResult run = Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kComplete);
  EXPECT_EQ(run.err,
            "phrases.txt:7: Line not stored. (the token \"much-too-long-token\" is 19 bytes, longer than the 9 a "
            "token holds here; --token-bytes 20 makes room for it)\n"
            "1 line was not stored.\n");
  // The listing writes a string's tokens with nothing between them, so the tokens "red " and "
  // green" show two spaces. The statistics count the empty string though it is not listed: 4
  // distinct strings are its one, blue and the two red ones, and 3+1+1+1 makes 6. The 6 nodes are
  // the root, red, green, "red ", " green" and blue.
  EXPECT_EQ(ReadFile(In("w.txt")), kBanner +
                                       "blue\t\t\t1\n"
                                       "redgreen\t\t\t3\n"
                                       "red  green\t\t\t1\n" +
                                       Statistics(4, 6, 6));
  // Unlike the word-count and list jobs, a phrase build writes no node dump unless it is asked
  // for.
  EXPECT_FALSE(FileExists(In("Nodes.txt")));
}

TEST_F(CliTest, ListJobListsAndDumpsAnExistingDictionary) {
  WriteFile(In("phrases.txt"), "a\nb\na\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  std::string dictionary = ReadFile(In("d.dic"));
  RunResult run = Orrelin({"list", "d.dic", "list.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kComplete);
  EXPECT_EQ(ReadFile(In("list.txt")), kBanner + "a\t\t\t2\nb\t\t\t1\n" + Statistics(2, 3, 3));
  // Each line gives a node's offset, F or N for whether a string ends there, its count, and its
  // children with their offsets. The root follows the 100-byte header. The first child starts 41
  // bytes on, the size of a node. From 141 to 210 are 69 bytes, a node of 41 and a transition
  // block of 28.
  EXPECT_EQ(ReadFile(In("Nodes.txt")),
            "100 : N : 0 : [a,141] [b,210] \n"
            "141 : F : 2 : \n"
            "210 : F : 1 : \n");
  // Listing must not change the dictionary, not by a single byte.
  EXPECT_EQ(ReadFile(In("d.dic")), dictionary);
  // A second run appends a second report; --nodes moves the dump.
  ASSERT_EQ(Orrelin({"list", "d.dic", "list.txt", "--nodes", "dump.txt"}).status, 0);
  EXPECT_EQ(ReadFile(In("list.txt")), kBanner + "a\t\t\t2\nb\t\t\t1\n" + Statistics(2, 3, 3) + kBanner +
                                          "a\t\t\t2\nb\t\t\t1\n" + Statistics(2, 3, 3));
  EXPECT_EQ(ReadFile(In("dump.txt")), ReadFile(In("Nodes.txt")));
}

TEST_F(CliTest, WordCountBuildFollowsTheLineRules) {
  WriteFile(In("words.txt"),
            "  ab\t 12 \n"   // leading spaces go, the count is trimmed
            "ab\t5\n"        // the same word adds up
            "b \t1\n"        // the space before the tab stays in the word
            "\tc\t3\n"       // a leading tab is white space; the second tab separates
            "\t7\n"          // only a tab and a number: no tab is left
            "\n"             // blank: skipped silently
            "   \n"
            "x\tabc\n"       // no digits: count 0
            "y\t-4\n"
            "z\t12x\n"       // digits then other text: the digits
            "w\t99999999999\n"
            "nothing\n");
  RunResult run = Orrelin({"words", "words.txt", "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kComplete);
  EXPECT_EQ(run.err,
            "words.txt:5: Error. Tab not found.\n"
            "words.txt:11: Line not stored. (the count does not fit a 32-bit signed integer)\n"
            "words.txt:12: Error. Tab not found.\n"
            "3 lines were not stored.\n");
  // Words come in order of falling count, with ties in token order, though none tie here. The
  // cumulative count is the plain sum, negative counts included: 17+12+3+1+0-4 makes 29. The 9
  // nodes are the root, one for each of the bytes a, b, c, x, y and z below it, the b after a, and
  // the space after b.
  EXPECT_EQ(ReadFile(In("w.txt")), kBanner +
                                       "ab\t\t\t17\n"
                                       "z\t\t\t12\n"
                                       "c\t\t\t3\n"
                                       "b \t\t\t1\n"
                                       "x\t\t\t0\n"
                                       "y\t\t\t-4\n" +
                                       Statistics(6, 29, 9));
  // One-byte tokens; the root's children fill two blocks of its own and a
  // milestone record's, interleaved with the nodes in the file.
  EXPECT_EQ(ReadFile(In("Nodes.txt")),
            "100 : N : 0 : [a,141] [b,279] [c,389] [x,458] [y,559] [z,628] \n"
            "141 : N : 0 : [b,210] \n"
            "210 : F : 17 : \n"
            "279 : N : 0 : [ ,320] \n"
            "320 : F : 1 : \n"
            "389 : F : 3 : \n"
            "458 : F : 0 : \n"
            "559 : F : -4 : \n"
            "628 : F : 12 : \n");
}

// With nothing stored the node count is 0: the root is counted only once a string is there, as the
// next test shows, where a single one-token phrase gives 2 nodes.
TEST_F(CliTest, EmptyReadFileListsBannerAndStatistics) {
  WriteFile(In("empty.txt"), "");
  EXPECT_EQ(Orrelin({"phrases", "empty.txt", "d.dic", "w.txt"}).status, 0);
  EXPECT_EQ(ReadFile(In("w.txt")), kBanner + Statistics(0, 0, 0));
}

// With no names given, the job reads ReadStrings.txt and writes Dictionary.dic and
// WriteStrings.txt in its working folder.
TEST_F(CliTest, DefaultNamesAreTheDialogs) {
  WriteFile(In("ReadStrings.txt"), "x\n");
  EXPECT_EQ(Orrelin({"phrases"}).status, 0);
  EXPECT_TRUE(FileExists(In("Dictionary.dic")));
  EXPECT_EQ(ReadFile(In("WriteStrings.txt")), kBanner + "x\t\t\t1\n" + Statistics(1, 1, 2));
}

// The input has to be opened before the dictionary or the report is touched. The old dictionary
// here is not even a valid one, so the message about the input also shows that the input is looked
// at first.
TEST_F(CliTest, MissingReadFileTouchesNothing) {
  WriteFile(In("d.dic"), "old dictionary");
  WriteFile(In("w.txt"), "old report");
  for (const char* job : {"phrases", "words"}) {
    SCOPED_TRACE(job);
    RunResult run = Orrelin({job, "missing.txt", "d.dic", "w.txt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "orrelin: Text file missing.txt cannot be opened. (cannot open: No such file or directory)\n");
    EXPECT_EQ(ReadFile(In("d.dic")), "old dictionary");
    EXPECT_EQ(ReadFile(In("w.txt")), "old report");
  }
}

// A name can hold a line feed, which would split a message in two, or an escape sequence, which a
// terminal would obey. Messages show them as \n and \x1b instead. The test covers three places
// that print a name: a failed open, the check command and the report of a refused line.
TEST_F(CliTest, FileNamesInMessagesHaveTheirControlBytesEscaped) {
  const std::string name = "new\nline\x1b[2J.txt";
  RunResult run = Orrelin({"phrases", name, "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "orrelin: Text file new\\nline\\x1b[2J.txt cannot be opened. (cannot open: No such file or directory)\n");
  run = Orrelin({"check", name});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Dictionary file new\\nline\\x1b[2J.txt cannot be read."));
  WriteFile(In(name), "no tab here\n");
  run = Orrelin({"words", name, "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "new\\nline\\x1b[2J.txt:1: Error. Tab not found.\n1 line was not stored.\n");
}

// Building a dictionary over its own input, or writing a report into it, would destroy data, so
// the job must find out that two names lead to one file before it creates or changes anything.
// Comparing names is not enough: the cases reach one file through links, through ./ and through
// names whose file does not exist yet.
TEST_F(CliTest, DictionarySharingAFileWithTheJobIsRefused) {
  WriteFile(In("phrases.txt"), "a\n");
  std::filesystem::create_symlink("phrases.txt", In("link.dic"));
  WriteFile(In("w.txt"), "report\n");
  struct Case {
    std::vector<std::string> args;
    const char* other;
  };
  const Case cases[] = {
      {{"phrases", "phrases.txt", "link.dic", "w.txt"}, "phrases.txt"},
      {{"words", "phrases.txt", "phrases.txt", "out.txt"}, "phrases.txt"},
      {{"phrases", "phrases.txt", "w.txt", "w.txt"}, "w.txt"},
      {{"list", "w.txt", "other.txt", "--nodes", "w.txt"}, "w.txt"},
      // Neither file exists yet, but both names lead to one once it is made.
      {{"phrases", "phrases.txt", "new.txt", "./new.txt"}, "./new.txt"},
      // Links that lead nowhere yet, alone or in a chain, from either side.
      {{"phrases", "phrases.txt", "new2.dic", "to-new2.txt"}, "to-new2.txt"},
      {{"words", "phrases.txt", "to-report.dic", "report.txt"}, "report.txt"},
      {{"phrases", "phrases.txt", "new3.dic", "chain.txt"}, "chain.txt"},
  };
  // These links must exist before the loop runs the cases that name them. chain.txt leads to
  // chain2.txt, which leads to sub/../new3.dic; the folder sub has to exist as well, or that last
  // path would not resolve to new3.dic.
  std::filesystem::create_symlink("new2.dic", In("to-new2.txt"));
  std::filesystem::create_symlink("report.txt", In("to-report.dic"));
  std::filesystem::create_symlink("chain2.txt", In("chain.txt"));
  std::filesystem::create_symlink("sub/../new3.dic", In("chain2.txt"));
  std::filesystem::create_directory(In("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    RunResult run = Orrelin(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(std::string("is the same file as ") + c.other));
  }
  EXPECT_EQ(ReadFile(In("phrases.txt")), "a\n");
  EXPECT_EQ(ReadFile(In("w.txt")), "report\n");
  EXPECT_FALSE(FileExists(In("out.txt")));
  EXPECT_FALSE(FileExists(In("other.txt")));
  EXPECT_FALSE(FileExists(In("new.txt")));
  // The refused runs must not have created the targets of the dangling links either, which merely
  // opening a link for writing would do.
  for (const char* made : {"new2.dic", "report.txt", "new3.dic"}) EXPECT_FALSE(FileExists(In(made))) << made;
}

TEST_F(CliTest, DictionaryThatIsNotARegularFileIsRefusedWithoutWaiting) {
  WriteFile(In("phrases.txt"), "a\n");
  ASSERT_EQ(mkfifo(In("d.fifo").c_str(), 0644), 0);
  // Opening a pipe for reading waits for a writer that never comes: each
  // run ends at once, or the harness's alarm ends it.
  for (std::vector<std::string> args : {std::vector<std::string>{"list", "d.fifo", "w.txt"},
                                        {"check", "d.fifo"},
                                        {"phrases", "phrases.txt", "d.fifo", "w.txt"},
                                        {"words", "phrases.txt", "d.fifo", "w.txt"}}) {
    SCOPED_TRACE(args[0]);
    RunResult run = Orrelin(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("d.fifo"));
    EXPECT_THAT(run.err, HasSubstr("is not a regular file"));
  }
  EXPECT_FALSE(FileExists(In("w.txt")));
}

TEST_F(CliTest, ListJobRejectsWhatIsNotADictionary) {
  // 200 bytes are longer than the 100-byte header, so the file is refused for its signature and
  // not for being too short, which has a message of its own.
  WriteFile(In("notes.dic"), std::string(200, 'n'));
  RunResult run = Orrelin({"list", "notes.dic", "w.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orrelin: Dictionary file notes.dic is damaged: it does not begin with the signature \"OR\".\n");
  EXPECT_EQ(ReadFile(In("notes.dic")), std::string(200, 'n'));
  EXPECT_FALSE(FileExists(In("w.txt")));
  EXPECT_FALSE(FileExists(In("Nodes.txt")));

  run = Orrelin({"list", "missing.dic", "w.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "orrelin: Dictionary file missing.dic cannot be opened. (cannot open: No such file or directory)\n");
  // A missing dictionary must not be created by a job that only reads.
  EXPECT_FALSE(FileExists(In("missing.dic")));
}

TEST_F(CliTest, DictionaryInUseByAnotherJobIsRefused) {
  WriteFile(In("phrases.txt"), "a\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  std::string dictionary = ReadFile(In("d.dic"));
  // This test holds the lock another job would hold while it runs.
  int fd = open(In("d.dic").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const char* job : {"phrases", "list"}) {
    SCOPED_TRACE(job);
    RunResult run = std::string(job) == "list" ? Orrelin({"list", "d.dic", "w2.txt"})
                                               : Orrelin({"phrases", "phrases.txt", "d.dic", "w2.txt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "orrelin: Dictionary file d.dic is in use.\n");
    // A refused job must have changed neither the dictionary nor the report, so the lock has to be
    // taken before either is written.
    EXPECT_EQ(ReadFile(In("d.dic")), dictionary);
    EXPECT_FALSE(FileExists(In("w2.txt")));
  }
  close(fd);
  EXPECT_EQ(Orrelin({"list", "d.dic", "w2.txt"}).status, 0);
}

TEST_F(CliTest, ReadersShareTheDictionaryAndLeaveItUntouched) {
  WriteFile(In("phrases.txt"), "a\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  int fd = open(In("d.dic").c_str(), O_RDONLY);
  // Held as a list job holds it: other readers come in, a build does not.
  ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(Orrelin({"list", "d.dic", "w2.txt"}).status, 0);
  EXPECT_EQ(Orrelin({"check", "d.dic"}).status, 0);
  RunResult build = Orrelin({"phrases", "phrases.txt", "d.dic", "w3.txt"});
  EXPECT_EQ(build.status, 1);
  EXPECT_EQ(build.err, "orrelin: Dictionary file d.dic is in use.\n");
  // Held as a build holds it: check tells "in use", not "damaged".
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult check = Orrelin({"check", "d.dic"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "orrelin: Dictionary file d.dic is in use.\n");
  close(fd);

  // The list job leaves the file's bytes and time as they were, and so it
  // does when it rejects the file: a reserved header byte that is not zero
  // is damage, which it must not repair.
  std::string bytes = ReadFile(In("d.dic"));
  // A day in the past, so that a write of any kind, even of the same bytes, would show as a
  // changed time.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    // The damage is made in the copy held in memory and written out again on each round, so the
    // round for the sound file has to come first.
    if (damaged) bytes[40] = 'r';
    WriteFile(In("d.dic"), bytes);
    // Must follow WriteFile, which sets the time to the present.
    std::filesystem::last_write_time(In("d.dic"), old);
    EXPECT_EQ(Orrelin({"list", "d.dic", "w4.txt"}).status, damaged ? 1 : 0);
    EXPECT_EQ(ReadFile(In("d.dic")), bytes);
    EXPECT_EQ(std::filesystem::last_write_time(In("d.dic")), old);
    EXPECT_EQ(Orrelin({"check", "d.dic"}).status, damaged ? 1 : 0);
  }
}

// A folder given as a report cannot be opened for writing. The test tries it once as the listing,
// after the dictionary has been built, and once as the node dump, when the listing could have been
// written.
TEST_F(CliTest, UnwritableReportIsAnErrorAndTheDictionaryStaysSound) {
  WriteFile(In("words.txt"), "ab\t2\n");
  std::filesystem::create_directory(In("folder"));
  RunResult run = Orrelin({"words", "words.txt", "d.dic", "folder"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orrelin: Text file folder cannot be written. (cannot open: Is a directory)\n");
  // The reports are all or nothing, so no node dump was written; the
  // dictionary was still closed properly.
  EXPECT_FALSE(FileExists(In("Nodes.txt")));
  EXPECT_THAT(Orrelin({"check", "d.dic"}).out, HasSubstr("is sound"));
  WriteFile(In("w.txt"), "kept\n");
  run = Orrelin({"list", "d.dic", "w.txt", "--nodes", "folder"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orrelin: Text file folder cannot be written. (cannot open: Is a directory)\n");
  EXPECT_EQ(ReadFile(In("w.txt")), "kept\n");
}

// A report is appended to what its file held, so taking it back means cutting the file to its
// former length, or removing it if the job made it. The test fails jobs at three points: within
// the listing, within the node dump after it, and within the walk over a damaged dictionary.
TEST_F(CliTest, FailedJobTakesItsReportsBack) {
  std::string phrases;
  for (int i = 0; i < 3000; ++i) phrases += "p" + std::to_string(i) + "\n";
  WriteFile(In("phrases.txt"), phrases);
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "first.txt"}).status, 0);
  const std::string dictionary = ReadFile(In("d.dic"));
  WriteFile(In("w.txt"), "an earlier listing\n");
  WriteFile(In("Nodes.txt"), "an earlier dump\n");

  // The disk fills up in the middle of the listing.
  RunResult run = Orrelin({"list", "d.dic", "w.txt"}, 16 * 1024);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orrelin: Text file w.txt cannot be written. (cannot write: File too large)\n");
  // The node dump fails after the listing was written whole.
  run = Orrelin({"list", "d.dic", "w.txt"}, 64 * 1024);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orrelin: Text file Nodes.txt cannot be written. (cannot write: File too large)\n");

  // The walk finds damage after the listing began: the node count (at 14)
  // is lower than the nodes the trie reaches.
  std::string damaged = dictionary;
  damaged[14] = 7;
  // The true count is 3001, the root and 3000 phrases, and so takes more than one byte. The higher
  // bytes must be cleared too for the field to read 7.
  damaged[15] = damaged[16] = damaged[17] = 0;
  WriteFile(In("d.dic"), damaged);
  run = Orrelin({"list", "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("is damaged"));
  // A listing written to new files is removed again.
  run = Orrelin({"list", "d.dic", "new.txt", "--nodes", "new-nodes.txt"});
  EXPECT_EQ(run.status, 1);

  // Checked once after all the failed runs: had any of them left a part of a report behind, these
  // files would hold more than their first line.
  EXPECT_EQ(ReadFile(In("w.txt")), "an earlier listing\n");
  EXPECT_EQ(ReadFile(In("Nodes.txt")), "an earlier dump\n");
  EXPECT_FALSE(FileExists(In("new.txt")));
  EXPECT_FALSE(FileExists(In("new-nodes.txt")));
}

// The report goes to /dev/stdout, which is a pipe without a reader. The program must survive the
// broken pipe and report it, and the dictionary, already built by then, must be closed properly.
TEST_F(CliTest, ClosedPipeIsAReportedWriteFailureAndTheDictionaryIsFinished) {
  WriteFile(In("words.txt"), "ab\t2\n");
  outToClosedPipe_ = true;
  RunResult run = Orrelin({"words", "words.txt", "d.dic", "/dev/stdout"});
  // Cleared so that the check at the end can be read.
  outToClosedPipe_ = false;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orrelin: Text file /dev/stdout cannot be written. (cannot write: Broken pipe)\n");
  EXPECT_THAT(Orrelin({"check", "d.dic"}).out, HasSubstr("is sound"));
}

// A command whose product is what it prints, a help, the version or a
// check's summary, has not worked when the standard output took none of it.
TEST_F(CliTest, APrintedAnswerThatCannotBeWrittenIsNoSuccess) {
  WriteFile(In("words.txt"), "ab\t2\n");
  ASSERT_EQ(Orrelin({"words", "words.txt", "d.dic", "w.txt"}).status, 0);
  const std::vector<std::string> commands[] = {{"help"}, {"help", "list"}, {"--help"}, {"-V"}, {"check", "d.dic"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.back());
    outToClosedPipe_ = true;
    RunResult run = Orrelin(args);
    outToClosedPipe_ = false;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "orrelin: The standard output cannot be written.\n");
  }
}

// Each phrase brings a new first token and a node below it, at least 82 bytes, so 20000 of them
// need over 1.6 million bytes and pass the limit of 256 KiB long before the end. The header is
// written last, which is how a later job tells that the build did not finish.
TEST_F(CliTest, FullDiskStopsTheBuildAndLeavesAnUnfinishedFile) {
  std::string phrases;
  for (int i = 0; i < 20000; ++i) phrases += "p" + std::to_string(i) + "|q" + std::to_string(i % 97) + "\n";
  WriteFile(In("phrases.txt"), phrases);
  RunResult run = Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}, 256 * 1024);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orrelin: Dictionary file d.dic cannot be used. (cannot write: File too large)\n");
  // What the build left is never taken for a dictionary.
  run = Orrelin({"list", "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("is damaged: its header was never written"));
}

TEST_F(CliTest, CheckTellsASoundFileFromADamagedOne) {
  WriteFile(In("phrases.txt"), "a|b\nc\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  RunResult run = Orrelin({"check", "d.dic"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Dictionary file d.dic is sound."));
  std::string bytes = ReadFile(In("d.dic"));
  // Offset 100 is the root's record, and 5 is where the count lies within a record.
  bytes[100 + 5] = 7;  // the count of the root, which ends no string
  WriteFile(In("d.dic"), bytes);
  run = Orrelin({"check", "d.dic"});
  EXPECT_EQ(run.status, 1);
  // A wrong command line gives status 2, and a file that is damaged or cannot be opened gives 1.
  EXPECT_EQ(Orrelin({"check"}).status, 2);
  EXPECT_EQ(Orrelin({"check", "missing.dic"}).status, 1);
}

TEST_F(CliTest, UsageErrorsHelpAndVersion) {
  EXPECT_EQ(Orrelin({}).status, 2);
  EXPECT_EQ(Orrelin({"bogus"}).status, 2);
  EXPECT_EQ(Orrelin({"list", "a", "b", "c"}).status, 2);
  EXPECT_EQ(Orrelin({"phrases", "--token-bytes", "1"}).status, 2);
  RunResult help = Orrelin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("phrases"));
  RunResult version = Orrelin({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orrelin 1.0\n");
}

// Three options change the shape of the records: a 32-byte field, 3 slots in a node and 4 in a
// block. The field holds tokens of up to 31 bytes, one less than its size, so the 19-byte token
// fits.
TEST_F(CliTest, TokenBytesOptionStoresLongerTokens) {
  WriteFile(In("phrases.txt"), "a|much-too-long-token\n");
  RunResult run = Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt", "--token-bytes", "32", "--index-slots", "3",
                     "--block-slots", "4"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::string listing = ReadFile(In("w.txt"));
  EXPECT_THAT(listing, HasSubstr("\namuch-too-long-token\t\t\t1\n"));
  EXPECT_THAT(listing, HasSubstr("String Length =\t\t\t\t32\n"));
  EXPECT_THAT(listing, HasSubstr("Node Size =\t\t\t\t\t121\n"));  // (32+4)*3+13
}

// The file that one build of the lines leaves on the record-by-record path:
// phrases cut at "|", or word-count lines "word<TAB>count"; a refused line is
// passed over.
std::string OneBuild(const std::string& lines, bool words) {
  MemoryFileSystem fs;
  CDictionary dict("one.dic", true, 10, 2, 2, fs, kPlainEngine);
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    start = end + 1;
    TokenList tokens;
    int32_t count = 1;
    if (words) {
      size_t tab = line.find('\t');
      // A word is stored as one token for each byte, so "w17" becomes the three tokens w, 1 and 7.
      for (size_t i = 0; i < tab; ++i) tokens.emplace_back(1, line[i]);
      count = std::stoi(line.substr(tab + 1));
    } else {
      std::vector<TokenSpan> pieces;
      // The pieces refer to places in line and copy nothing, so line has to stay unchanged until
      // the tokens have been built from them.
      SplitPhrase(line, {"|"}, pieces);
      for (std::string_view token : TokenView(line, pieces)) tokens.emplace_back(token);
    }
    try {
      dict.AddString(tokens, count);
    } catch (const RefusedString&) {
    }
  }
  dict.Close();
  return fs.Content("one.dic");
}

// Lines enough that nodes grow milestone chains and blocks split.
std::string ManyLines(int from, int to, bool words) {
  std::string lines;
  for (int i = from; i < to; ++i) {
    std::string a = std::to_string(i % 37), b = std::to_string(i * 7 % 101);
    lines += words ? "w" + a + b + "\t" + std::to_string(i % 5 - 1) + "\n" : a + "|" + b + "\n";
  }
  return lines;
}

// Adding b to a dictionary built from a must leave the file that one build of a followed by b
// leaves, record for record. The second inputs overlap the first, 200 to 299 for phrases and 250
// to 299 for words, so that some lines raise counts and others make new nodes.
TEST_F(CliTest, AddLeavesWhatOneBuildOfBothFilesLeaves) {
  struct Case {
    const char* name;
    bool words;
    std::string a, b;
  };
  const Case cases[] = {
      {"phrases", false, ManyLines(0, 300, false),
       // Known strings, a prefix and an extension of them, the empty string and a refused line.
       "1|7\n1\n1|7|x\n\nnew|one\na|much-too-long-token\n" + ManyLines(200, 500, false)},
      {"words", true, ManyLines(0, 300, true), "w17\t3\nw1\t2\nw177\t1\n" + ManyLines(250, 600, true)},
      {"to an empty dictionary", false, "", ManyLines(0, 50, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(In("a.txt"), c.a);
    WriteFile(In("b.txt"), c.b);
    ASSERT_EQ(Orrelin({c.words ? "words" : "phrases", "a.txt", "d.dic", "w.txt"}).status, 0);
    std::vector<std::string> add = {"add", "b.txt", "d.dic"};
    if (c.words) add.push_back("--words");
    RunResult run = Orrelin(add);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kComplete);
    std::string added = ReadFile(In("d.dic"));
    std::string once = OneBuild(c.a + c.b, c.words);
    // The size is asserted first. After that only the bytes that RawDictionary counts as defined
    // are compared, so the two files may differ in the rest.
    ASSERT_EQ(added.size(), once.size());
    EXPECT_TRUE(RawDictionary(added).DefinedBytes() == RawDictionary(once).DefinedBytes());
    EXPECT_FALSE(ScratchLeft("d.dic"));
  }
}

TEST_F(CliTest, AddReportsRefusedLinesAsTheBuildDoes) {
  WriteFile(In("a.txt"), "a\n");
  ASSERT_EQ(Orrelin({"phrases", "a.txt", "d.dic", "w.txt"}).status, 0);
  WriteFile(In("b.txt"), "a|b\nx|much-too-long-token\nb\n");
  RunResult run = Orrelin({"add", "b.txt", "d.dic"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kComplete);
  EXPECT_EQ(run.err,
            // An existing dictionary keeps its token field: add has no --token-bytes to offer.
            "b.txt:2: Line not stored. (the token \"much-too-long-token\" is 19 bytes, longer than the 9 a token "
            "holds here)\n"
            "1 line was not stored.\n");
  WriteFile(In("c.txt"), "a\t2\nnothing\n");
  run = Orrelin({"add", "c.txt", "d.dic", "--words"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "c.txt:2: Error. Tab not found.\n1 line was not stored.\n");
  ASSERT_EQ(Orrelin({"list", "d.dic", "list.txt"}).status, 0);
  // The word "a" is the phrase "a": one token of one byte.
  EXPECT_EQ(ReadFile(In("list.txt")), kBanner + "a\t\t\t3\nab\t\t\t1\nb\t\t\t1\n" + Statistics(3, 5, 4));
}

// Whatever goes wrong, from a missing input to a full disk, the dictionary must keep its bytes and
// no scratch file may stay behind. The changes are made in a copy, which explains both the scratch
// name and the last case, where the copy fits but cannot grow.
TEST_F(CliTest, AddThatFailsLeavesTheDictionaryAsItWas) {
  WriteFile(In("a.txt"), ManyLines(0, 100, false));
  ASSERT_EQ(Orrelin({"phrases", "a.txt", "d.dic", "w.txt"}).status, 0);
  const std::string dictionary = ReadFile(In("d.dic"));
  WriteFile(In("b.txt"), ManyLines(100, 3000, false));
  WriteFile(In("notes.dic"), std::string(200, 'n'));
  std::string unfinished = dictionary;
  // Zeroes the 100-byte header and leaves the records in place, which is how a build that did not
  // finish leaves its file.
  std::fill_n(unfinished.begin(), 100, '\0');
  WriteFile(In("unfinished.dic"), unfinished);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    rlim_t fileSizeLimit = RLIM_INFINITY;
  };
  const Case cases[] = {
      {{"add", "missing.txt", "d.dic"},
       "orrelin: Text file missing.txt cannot be opened. (cannot open: No such file or directory)\n"},
      {{"add", "b.txt", "missing.dic"},
       "orrelin: Dictionary file missing.dic cannot be opened. (cannot open: No such file or directory)\n"},
      {{"add", "b.txt", "notes.dic"},
       "orrelin: Dictionary file notes.dic is damaged: it does not begin with the signature \"OR\".\n"},
      {{"add", "b.txt", "unfinished.dic"},
       "orrelin: Dictionary file unfinished.dic is damaged: its header was never written: the build that made it "
       "did not finish.\n"},
      {{"add", "d.dic", "d.dic"}, "orrelin: Dictionary file d.dic is the same file as d.dic; nothing was done.\n"},
      // The copy fits under the limit; what the lines add does not.
      {{"add", "b.txt", "d.dic"},
       "orrelin: Dictionary file d.dic cannot be changed; it is left as it was. (cannot write: File too large)\n",
       dictionary.size() + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult run = Orrelin(c.args, c.fileSizeLimit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadFile(In("d.dic")), dictionary);
    EXPECT_EQ(ReadFile(In("notes.dic")), std::string(200, 'n'));
    EXPECT_EQ(ReadFile(In("unfinished.dic")), unfinished);
    EXPECT_FALSE(FileExists(In("missing.dic")));
    EXPECT_FALSE(ScratchLeft(c.args[2]));
  }

  // Held by another job: refused before anything is read.
  int fd = open(In("d.dic").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult run = Orrelin({"add", "b.txt", "d.dic"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orrelin: Dictionary file d.dic is in use.\n");
  close(fd);
  EXPECT_EQ(ReadFile(In("d.dic")), dictionary);
  EXPECT_EQ(Orrelin({"add"}).status, 2);
  EXPECT_EQ(Orrelin({"add", "b.txt"}).status, 2);
}

// Merges dictionaries of three inputs and compares the listing, statistics included, with that of
// one build of the joined text. The listing is compared and not the file, as a merge inserts
// strings in another order than a build and may place its records differently.
TEST_F(CliTest, MergeListsWhatOneBuildOfAllInputsLists) {
  // The second holds the string of no tokens, which no walk yields.
  const std::string inputs[] = {ManyLines(0, 200, false), "1|7\n\nonly|here\n1\n" + ManyLines(150, 400, false),
                                ManyLines(390, 420, false)};
  std::string all;
  for (int i = 0; i < 3; ++i) {
    std::string name = "in" + std::to_string(i);
    WriteFile(In(name + ".txt"), inputs[i]);
    ASSERT_EQ(Orrelin({"phrases", name + ".txt", name + ".dic", "w.txt"}).status, 0);
    all += inputs[i];
  }
  WriteFile(In("all.txt"), all);
  ASSERT_EQ(Orrelin({"phrases", "all.txt", "all.dic", "all-listing.txt"}).status, 0);
  const std::string listing = ReadFile(In("all-listing.txt"));

  // Into a dictionary that is created, and into one that holds the first input.
  RunResult run = Orrelin({"merge", "new.dic", "in0.dic", "in1.dic", "in2.dic"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kComplete);
  ASSERT_EQ(Orrelin({"merge", "in0.dic", "in1.dic", "in2.dic"}).status, 0);
  for (const char* merged : {"new.dic", "in0.dic"}) {
    SCOPED_TRACE(merged);
    // The list job appends, so the listing of the first dictionary must go before the second is
    // listed.
    std::remove(In("l.txt").c_str());
    ASSERT_EQ(Orrelin({"list", merged, "l.txt"}).status, 0);
    EXPECT_EQ(ReadFile(In("l.txt")), listing);
    EXPECT_EQ(Orrelin({"check", merged}).status, 0);
  }
}

// d.dic holds tokens of up to 9 bytes and the other two of up to 31. What decides is whether each
// string fits and not whether the shapes agree: short.dic can be merged, long.dic cannot.
TEST_F(CliTest, MergeOfDictionariesOfOtherShapesTakesOnlyStringsThatFit) {
  WriteFile(In("a.txt"), "a|b\n");
  ASSERT_EQ(Orrelin({"phrases", "a.txt", "d.dic", "w.txt"}).status, 0);
  const std::string dictionary = ReadFile(In("d.dic"));
  WriteFile(In("long.txt"), "a|much-too-long-token\n");
  WriteFile(In("short.txt"), "a|b\nc\n");
  for (const char* name : {"long", "short"}) {
    ASSERT_EQ(Orrelin({"phrases", std::string(name) + ".txt", std::string(name) + ".dic", "w.txt", "--token-bytes",
                       "32", "--index-slots", "3", "--block-slots", "4"})
                  .status,
              0);
  }
  // The strings of short.dic would fit and come first, yet nothing of them may remain in d.dic
  // once long.dic is refused.
  RunResult run = Orrelin({"merge", "d.dic", "short.dic", "long.dic"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "orrelin: Dictionary file d.dic cannot store a string of long.dic; nothing was merged. (long.dic holds "
            "tokens of up to 31 bytes, d.dic of up to 9: a token is longer than 9 bytes or holds a NUL byte)\n");
  EXPECT_EQ(ReadFile(In("d.dic")), dictionary);
  EXPECT_FALSE(ScratchLeft("d.dic"));

  // Short tokens fit whatever the shape; a created dictionary takes the first one's shape.
  ASSERT_EQ(Orrelin({"merge", "d.dic", "short.dic"}).status, 0);
  ASSERT_EQ(Orrelin({"list", "d.dic", "l.txt"}).status, 0);
  // a|b was in both and adds up to 2. With c that makes 2 distinct strings, 3 in all, and 4 nodes:
  // the root, a, b and c.
  EXPECT_EQ(ReadFile(In("l.txt")), kBanner + "ab\t\t\t2\nc\t\t\t1\n" + Statistics(2, 3, 4));
  // The long-token dictionary is named first, so the new one takes its 32-byte field and can hold
  // the strings of both.
  ASSERT_EQ(Orrelin({"merge", "new.dic", "long.dic", "d.dic"}).status, 0);
  ASSERT_EQ(Orrelin({"list", "new.dic", "new.txt"}).status, 0);
  EXPECT_THAT(ReadFile(In("new.txt")), HasSubstr("ab\t\t\t2\namuch-too-long-token\t\t\t1\nc\t\t\t1\n"));
  EXPECT_THAT(ReadFile(In("new.txt")), HasSubstr("String Length =\t\t\t\t32\n"));
}

// Counts may be any int32, so two dictionaries' counts of one string can
// add up past its range; the string of no tokens, which the walk does not
// yield, must be refused like any other.
TEST_F(CliTest, MergeRefusesACountThatWouldLeaveItsRange) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "the string of no tokens" : "a string of tokens");
    MemoryFileSystem fs;
    // Built through CDictionary in memory and then copied to disk, because no input line gives the
    // string of no tokens a large count: in a phrase file it gains 1 for each empty line, and in a
    // word file an empty line is skipped.
    CDictionary big("big.dic", true, 10, 2, 2, fs, kPlainEngine);
    big.AddString(empty ? TokenList{} : TokenList{"a"}, 2000000000);
    big.Close();
    WriteFile(In("big.dic"), fs.Content("big.dic"));
    // The same file is given twice as input, which is allowed. 2000000000 twice makes 4000000000,
    // past the 2147483647 that a 32-bit signed integer can hold. sum.dic did not exist before and
    // must not exist after.
    RunResult run = Orrelin({"merge", "sum.dic", "big.dic", "big.dic"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("orrelin: Dictionary file sum.dic cannot store a string of big.dic; nothing was "
                                   "merged."));
    EXPECT_FALSE(FileExists(In("sum.dic")));
    EXPECT_FALSE(ScratchLeft("sum.dic"));
  }
}

// In the first three cases e.dic, a good input, is named before the failure can show, so a job
// that changed its target as it went along would be caught. The third case names the target again
// as an input through another spelling, and in the last the target itself is no dictionary.
TEST_F(CliTest, MergeThatFailsLeavesTheDictionaryAsItWas) {
  WriteFile(In("a.txt"), "a\n");
  ASSERT_EQ(Orrelin({"phrases", "a.txt", "d.dic", "w.txt"}).status, 0);
  ASSERT_EQ(Orrelin({"phrases", "a.txt", "e.dic", "w.txt"}).status, 0);
  const std::string dictionary = ReadFile(In("d.dic"));
  WriteFile(In("notes.dic"), std::string(200, 'n'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"merge", "d.dic", "e.dic", "missing.dic"},
       "orrelin: Dictionary file missing.dic cannot be opened. (cannot open: No such file or directory)\n"},
      {{"merge", "new.dic", "e.dic", "notes.dic"},
       "orrelin: Dictionary file notes.dic is damaged: it does not begin with the signature \"OR\".\n"},
      {{"merge", "d.dic", "e.dic", "./d.dic"},
       "orrelin: Dictionary file d.dic is the same file as ./d.dic; nothing was done.\n"},
      {{"merge", "notes.dic", "e.dic"},
       "orrelin: Dictionary file notes.dic is damaged: it does not begin with the signature \"OR\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    RunResult run = Orrelin(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadFile(In("d.dic")), dictionary);
    EXPECT_EQ(ReadFile(In("notes.dic")), std::string(200, 'n'));
    EXPECT_FALSE(FileExists(In("new.dic")));
    EXPECT_FALSE(ScratchLeft(c.args[1]));
  }
  EXPECT_EQ(Orrelin({"merge", "d.dic"}).status, 2);
}

// Lists the k strings of greatest count in falling order. The statistics below them still describe
// the whole dictionary, 5 strings and 5+2+7+2+1 = 17 in all, whatever k is. A k of 0 lists none,
// one past the number of strings lists them all, and a negative one is a wrong command line.
TEST_F(CliTest, TopListsTheGreatestCountsOnly) {
  WriteFile(In("words.txt"), "ab\t5\nb\t2\nc\t7\nd\t2\ne\t1\n");
  ASSERT_EQ(Orrelin({"words", "words.txt", "d.dic", "all.txt"}).status, 0);
  const std::string statistics = Statistics(5, 17, 7);
  // The word-count job wrote this dump by itself. It must go, or the check in the loop that none
  // is written would find the old one.
  std::filesystem::remove(In("Nodes.txt"));
  struct Case {
    const char* k;
    std::string lines;
  };
  const Case cases[] = {
      {"0", ""},
      {"1", "c\t\t\t7\n"},
      {"3", "c\t\t\t7\nab\t\t\t5\nb\t\t\t2\n"},
      {"4", "c\t\t\t7\nab\t\t\t5\nb\t\t\t2\nd\t\t\t2\n"},  // a tie stays in token order
      {"50", "c\t\t\t7\nab\t\t\t5\nb\t\t\t2\nd\t\t\t2\ne\t\t\t1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    // Reports are appended to, so each case starts without the file.
    std::filesystem::remove(In("top.txt"));
    RunResult run = Orrelin({"list", "d.dic", "top.txt", "--top", c.k});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(In("top.txt")), kBanner + c.lines + statistics);
    // Only a dump that is asked for is written.
    EXPECT_FALSE(FileExists(In("Nodes.txt")));
  }
  ASSERT_EQ(Orrelin({"list", "d.dic", "top.txt", "--top", "1", "--nodes", "n.txt"}).status, 0);
  EXPECT_TRUE(FileExists(In("n.txt")));
  EXPECT_EQ(Orrelin({"list", "d.dic", "top.txt", "--top", "-1"}).status, 2);
}

// Listings that look alike in the report are told apart by the machine-readable forms.
TEST_F(CliTest, TsvAndJsonlListingsTellApartStringsTheReportShowsAlike) {
  WriteFile(In("phrases.txt"), "ab|c\na|bc\nabc\nabc\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "report.txt"}).status, 0);
  // The report joins tokens with nothing, so ab|c, a|bc and abc all read abc and only their order
  // and counts differ. The 6 nodes are the root, a, ab and abc below it, bc below a, and c below
  // ab.
  EXPECT_EQ(ReadFile(In("report.txt")), kBanner + "abc\t\t\t1\nabc\t\t\t1\nabc\t\t\t2\n" + Statistics(3, 4, 6));
  struct Case {
    std::vector<std::string> args;
    std::string rows;
  };
  const Case cases[] = {
      {{"list", "d.dic", "-", "--format", "tsv"}, "1\ta|bc\n1\tab|c\n2\tabc\n"},
      {{"list", "d.dic", "-", "--format", "tsv", "--separator", " / "}, "1\ta / bc\n1\tab / c\n2\tabc\n"},
      {{"list", "d.dic", "-", "--format", "jsonl"},
       "{\"tokens\":[\"a\",\"bc\"],\"count\":1}\n{\"tokens\":[\"ab\",\"c\"],\"count\":1}\n"
       "{\"tokens\":[\"abc\"],\"count\":2}\n"},
      {{"phrases", "phrases.txt", "e.dic", "-", "--format", "tsv"}, "1\ta|bc\n1\tab|c\n2\tabc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult run = Orrelin(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.rows);
    // The rows take the standard output, so the closing message has to move to the standard error,
    // or a program reading the rows would meet it.
    EXPECT_EQ(run.err, kComplete);
  }
  // The word-count job joins its one-byte tokens with nothing, in count order.
  WriteFile(In("words.txt"), "a|b\t2\nzz\t5\n");
  RunResult run = Orrelin({"words", "words.txt", "w.dic", "-", "--format", "tsv", "--nodes", "n.txt"});
  // The bar here is a byte of the word itself and not a separator: the word a|b is the three
  // tokens a, | and b, joined with nothing.
  EXPECT_EQ(run.out, "5\tzz\n2\ta|b\n");
  EXPECT_EQ(Orrelin({"list", "d.dic", "-", "--format", "csv"}).status, 2);
  // A backslash is what tsv rows escape with, and it is refused as a separator.
  EXPECT_EQ(Orrelin({"list", "d.dic", "-", "--format", "tsv", "--separator", "\\"}).status, 2);
}

// A dash names standard input or standard output, according to its place. The input is then called
// - in messages, the dictionary may not be one, and no file of that name is made.
TEST_F(CliTest, DashIsStandardInputAndOutputAndMessagesKeepOutOfTheData) {
  const std::string listing = kBanner + "ab\t\t\t3\nb\t\t\t1\n" + Statistics(2, 4, 4);
  RunResult run = OrrelinWithInput({"words", "-", "d.dic", "-"}, "ab\t3\nnothing\nb\t1\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, listing);
  EXPECT_EQ(run.err, "-:2: Error. Tab not found.\n1 line was not stored.\n" + kComplete);
  EXPECT_FALSE(FileExists(In("-")));
  // The node dump can go there too, after the listing.
  run = Orrelin({"list", "d.dic", "list.txt", "--nodes", "-"});
  EXPECT_EQ(run.out, "100 : N : 0 : [a,141] [b,279] \n141 : N : 0 : [b,210] \n210 : F : 3 : \n279 : F : 1 : \n");
  EXPECT_EQ(run.err, kComplete);
  // Named as a file, standard output is appended to at its end, and the message goes elsewhere.
  WriteFile(In("phrases.txt"), "ab\nb\nab\nab\n");
  run = Orrelin({"phrases", "phrases.txt", "p.dic", "/dev/stdout"});
  EXPECT_EQ(run.status, 0);
  // Run opens the captured file without append mode, so a report written to /dev/stdout must not
  // overwrite what the same run prints, and the message goes to the other stream. As phrases, ab
  // is one token, which gives 3 nodes instead of the 4 of the word build above.
  EXPECT_EQ(run.out, kBanner + "ab\t\t\t3\nb\t\t\t1\n" + Statistics(2, 4, 3));
  EXPECT_EQ(run.err, kComplete);
  // A dictionary is never a stream.
  run = OrrelinWithInput({"phrases", "-", "-", "w.txt"}, "a\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_FALSE(FileExists(In("-")));
  EXPECT_FALSE(FileExists(In("w.txt")));
}

TEST_F(CliTest, StatsPrintsTheStatisticsBlockInEachForm) {
  WriteFile(In("phrases.txt"), "a|b\na\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  RunResult run = Orrelin({"stats", "d.dic"});
  EXPECT_EQ(run.status, 0);
  // The block begins with two line feeds that set it off from a listing; alone, it is printed
  // without them.
  EXPECT_EQ(run.out, Statistics(2, 2, 3).substr(2));
  EXPECT_EQ(run.err, "");
  run = Orrelin({"stats", "d.dic", "--format", "tsv"});
  EXPECT_THAT(run.out, ::testing::StartsWith("distinct_strings\t2\ncumulative_strings\t2\nnodes\t3\n"));
  run = Orrelin({"stats", "d.dic", "--format", "jsonl"});
  EXPECT_THAT(run.out, ::testing::StartsWith("{\"distinct_strings\":2,"));
  run = Orrelin({"stats", "phrases.txt"});
  EXPECT_EQ(run.status, 1);
  // The 6 bytes are the two phrases and their line feeds. A file shorter than the header is
  // refused for its length before its signature is looked at.
  EXPECT_EQ(run.err, "orrelin: Dictionary file phrases.txt is damaged: the file is 6 bytes long, shorter than the "
                     "100-byte header.\n");
}

// The exit status tells the outcome: 0 when every string asked for is there, 1 when one is absent,
// and 2 when no answer could be given. An absent string still gets its row, with count 0.
TEST_F(CliTest, CountAnswersEachStringInTheOrderGiven) {
  WriteFile(In("phrases.txt"), "north|wind\nnorth|wind\nnorth\n\nnorth|star\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  WriteFile(In("words.txt"), "ab\t5\nabc\t0\n");
  ASSERT_EQ(Orrelin({"words", "words.txt", "words.dic", "w.txt"}).status, 0);
  const std::string dictionary = ReadFile(In("d.dic"));
  struct Case {
    std::vector<std::string> args;
    std::string input, out;
    int status;
  };
  const Case cases[] = {
      {{"d.dic", "north|wind", "north"}, "", "2\tnorth|wind\n1\tnorth\n", 0},
      // Absent: a sibling, a path's node that ends no string, a token's beginning, one past a leaf.
      {{"d.dic", "north|sea", "north|wind", "nort", "north|star|x"}, "",
       "0\tnorth|sea\n2\tnorth|wind\n0\tnort\n0\tnorth|star|x\n", 1},
      {{"d.dic", ""}, "", "1\t\n", 0},  // the empty line stored the string of no tokens
      {{"d.dic", "a|much-too-long-token"}, "", "0\ta|much-too-long-token\n", 1},
      {{"d.dic", "north", "-", "north|wind"}, "north|star\nsouth\n", "1\tnorth\n1\tnorth|star\n0\tsouth\n2\tnorth|wind\n",
       1},
      {{"d.dic", "-"}, "", "", 0},
      {{"words.dic", "--words", "ab", "abc", "a"}, "", "5\tab\n0\tabc\n0\ta\n", 1},
      {{"words.dic", "ab"}, "", "0\tab\n", 1},  // as a phrase, "ab" is one token of two bytes
      // Answered as a tsv row: a tab, a line feed or a backslash is escaped.
      {{"d.dic", "x\ty", "x\ny", "x\\y"}, "", "0\tx\\ty\n0\tx\\ny\n0\tx\\\\y\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"count"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = OrrelinWithInput(args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // Counting only reads, so the file must be the same after all the cases.
  EXPECT_EQ(ReadFile(In("d.dic")), dictionary);

  WriteFile(In("notes.dic"), std::string(200, 'n'));
  // An empty second member means that the message is not compared, as for the last command line,
  // which names no string to count.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"count", "missing.dic", "a"},
       "orrelin: Dictionary file missing.dic cannot be opened. (cannot open: No such file or directory)\n"},
      {{"count", "notes.dic", "a"},
       "orrelin: Dictionary file notes.dic is damaged: it does not begin with the signature \"OR\".\n"},
      {{"count", "d.dic"}, ""},
  };
  for (const auto& [args, err] : errors) {
    SCOPED_TRACE(args[1]);
    RunResult run = Orrelin(args);
    // These failures are 2 and not the 1 other commands give, because here 1 already means that a
    // string is absent.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    if (!err.empty()) {
      EXPECT_EQ(run.err, err);
    }
  }
}

// A prefix is a sequence of whole tokens: north finds north|wind|falls but neither northern|lights
// nor, asked for as nort, anything at all. The prefix itself is listed if it is a string of its
// own. With no match the report still has its banner and the statistics of the whole dictionary.
TEST_F(CliTest, PrefixListsTheStringsThatBeginWithIt) {
  WriteFile(In("phrases.txt"), "north|wind|rises\nnorth|wind|falls\nnorth|star\nnorth\nnorthern|lights\nsouth|wind\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "all.txt"}).status, 0);
  const std::string all = ReadFile(In("all.txt"));
  // The last listed line ends in a line feed and the statistics begin with two more, so the first
  // run of three marks their border, and +1 skips the one that belongs to the line. The banner's
  // own two line feeds are followed by a phrase and do not match.
  const std::string statistics = all.substr(all.find("\n\n\n") + 1);
  WriteFile(In("words.txt"), "ab\t5\nabc\t1\nb\t2\n");
  ASSERT_EQ(Orrelin({"words", "words.txt", "words.dic", "w.txt"}).status, 0);
  std::filesystem::remove(In("Nodes.txt"));
  struct Case {
    std::vector<std::string> args;
    std::string lines;
  };
  const Case cases[] = {
      {{"d.dic", "--prefix", "north"}, "north\t\t\t1\nnorthstar\t\t\t1\nnorthwindfalls\t\t\t1\nnorthwindrises\t\t\t1\n"},
      {{"d.dic", "--prefix", "north|wind"}, "northwindfalls\t\t\t1\nnorthwindrises\t\t\t1\n"},
      {{"d.dic", "--prefix", "north|wind|rises"}, "northwindrises\t\t\t1\n"},
      {{"d.dic", "--prefix", "nort"}, ""},
      {{"d.dic", "--prefix", "east"}, ""},
      {{"d.dic", "--prefix", "north", "--top", "1"}, "north\t\t\t1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2] + (c.args.size() > 3 ? " top" : ""));
    std::vector<std::string> args = {"list", c.args[0], "-"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    RunResult run = Orrelin(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBanner + c.lines + statistics);
  }
  // The empty prefix is every string; word prefixes are bytes.
  EXPECT_EQ(Orrelin({"list", "d.dic", "-", "--prefix", ""}).out, all);
  RunResult words = Orrelin({"list", "words.dic", "-", "--prefix", "ab", "--words", "--format", "tsv"});
  EXPECT_EQ(words.out, "5\tab\n1\tabc\n");
  // Without --words, ab is one token of two bytes, which a dictionary of one-byte tokens cannot
  // hold, so nothing is listed.
  EXPECT_EQ(Orrelin({"list", "words.dic", "-", "--prefix", "ab", "--format", "tsv"}).out, "");
  EXPECT_FALSE(FileExists(In("Nodes.txt")));
}

// Kills an add after a range of delays and expects the dictionary to be, byte for byte, the one
// before or the one a finished add leaves. That needs the new file to take the old one's place in
// a single step, and an add that leaves the same bytes on each run, since after comes from another
// run.
TEST_F(CliTest, AddKilledAtAnyMomentLeavesTheOldFileOrTheNewOne) {
  WriteFile(In("a.txt"), ManyLines(0, 2000, false));
  ASSERT_EQ(Orrelin({"phrases", "a.txt", "d.dic", "w.txt"}).status, 0);
  const std::string before = ReadFile(In("d.dic"));
  std::string lines;  // new strings all: the file grows to several times its size
  for (int i = 0; i < 30000; ++i) lines += "x" + std::to_string(i) + "|" + std::to_string(i % 13) + "\n";
  WriteFile(In("b.txt"), lines);
  ASSERT_EQ(Orrelin({"add", "b.txt", "d.dic"}).status, 0);
  const std::string after = ReadFile(In("d.dic"));
  std::string binary = Binary();
  // From before the dictionary is opened to after the add has finished.
  for (int delayMs : {0, 1, 2, 5, 10, 20, 50, 100, 200, 400, 800, 1600}) {
    SCOPED_TRACE(delayMs);
    // An add that finished in an earlier round has replaced the file, so each round puts the old
    // one back.
    WriteFile(In("d.dic"), before);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const char* argv[] = {binary.c_str(), "add", "b.txt", "d.dic", nullptr};
      execv(binary.c_str(), const_cast<char* const*>(argv));
      _exit(127);
    }
    usleep(delayMs * 1000);
    // If the add has already ended, the child still waits to be collected by waitpid, so its
    // number cannot have passed to another process and the signal does nothing.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string now = ReadFile(In("d.dic"));
    EXPECT_TRUE(now == before || now == after) << "a killed add left a third file";
  }
}

// A build replaces what its dictionary file held, so it must first make sure that the file is a
// dictionary, an empty file or the remains of an unfinished build. The two letters of the
// signature do not suffice, as order.txt shows, and neither do zero bytes: the long run of zeros
// lacks the root's node number, which unfinished.dic has.
TEST_F(CliTest, BuildNeverDestroysAFileThatIsNotADictionary) {
  WriteFile(In("phrases.txt"), "a|b\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "old.dic", "w.txt"}).status, 0);
  // The zero header of a build that was killed, and its root, node number 1.
  std::string unfinished(HEADER_SIZE + 41, '\0');
  unfinished[HEADER_SIZE + kNodeNumberOffset] = 1;
  struct Case {
    const char* name;
    std::string content;
    bool refused;
  };
  const Case cases[] = {
      {"notes.txt", "my notes, typed where the dictionary goes\n", true},
      {"short.txt", "x", true},
      {"zeros.bin", std::string(50, '\0'), true},
      {"zeros-after-a-header.bin", std::string(5000, '\0'), true},
      {"order.txt", "ORDER LIST\nmilk\neggs\n", true},
      {"or.txt", "OR", true},
      {"or-padded.txt", "OR" + std::string(200, 'x'), true},
      {"empty.dic", "", false},
      {"unfinished.dic", unfinished, false},
      {"old.dic", ReadFile(In("old.dic")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(In(c.name), c.content);
    // The content is written once for both jobs, so where it is accepted the words job builds over
    // the dictionary the phrases job has just made. The one line has no tab and is refused by the
    // words job, which still completes with an empty dictionary and status 0.
    for (const char* job : {"phrases", "words"}) {
      // Removed before each run, since a report from an accepted case would otherwise make the
      // check that a refused one writes none fail.
      std::filesystem::remove(In("w.txt"));
      RunResult run = Orrelin({job, "phrases.txt", c.name, "w.txt"});
      if (c.refused) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("orrelin: Dictionary file ") + c.name +
                               " exists and is not a dictionary; nothing was done.\n");
        EXPECT_EQ(ReadFile(In(c.name)), c.content);
        EXPECT_FALSE(FileExists(In("w.txt")));
      } else {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Orrelin({"check", c.name}).status, 0);
      }
    }
  }
}

// A file without the signature gets that one violation and no others, since nothing after it could
// be read as records. In a real dictionary with two damaged fields, the violations are told by
// offset and not in the order they are found.
TEST_F(CliTest, CheckStopsAtAMissingSignatureAndTellsViolationsInFileOrder) {
  WriteFile(In("notes.txt"), std::string(200, 'n'));
  RunResult run = Orrelin({"check", "notes.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Dictionary file notes.txt: 200 bytes\n"
            "offset 0: the file does not begin with the signature \"OR\"\n"
            "Dictionary file notes.txt is damaged: 1 violation.\n");
  WriteFile(In("phrases.txt"), "a\nb\nc\nd\ne\nf\n");
  ASSERT_EQ(Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"}).status, 0);
  run = Orrelin({"check", "d.dic"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("deepest string: 1 token; longest milestone chain: 1 record\n"));
  std::string bytes = ReadFile(In("d.dic"));
  bytes[kCountOffset + ROOT_NODE_OFFSET] = 7;  // the count of the root, which ends no string: found first
  bytes[kNodeCountOffset] = 9;                 // the node count: found once the walk is done
  WriteFile(In("d.dic"), bytes);
  run = Orrelin({"check", "d.dic"});
  EXPECT_EQ(run.status, 1);
  // The two changes give three violations, as the root's count of 7 is wrong by itself, at 100+5,
  // and also raises the sum of the counts from 6 to 13. The 7 records are the root and the six
  // phrases.
  EXPECT_THAT(run.out, HasSubstr("offset 14: the node count is 9, but 7 node records are reached from the root\n"
                                 "offset 66: the cumulative string count is 6, but the node counts add up to 13\n"
                                 "offset 105: a node that ends no string has count 7\n"
                                 "Dictionary file d.dic is damaged: 3 violations.\n"));
}

// The message shows at most the first 24 bytes of a token and then three dots, and offers the
// token's length plus 1 as the option's value, 31 for 30 bytes. For 5000 bytes no allowed value is
// enough, so it tells the limit instead. Only the first token at fault in a line is named.
TEST_F(CliTest, LongTokenMessageNamesTheTokenAndTheOptionThatHoldsIt) {
  const std::string huge(5000, 'h');
  WriteFile(In("phrases.txt"), "ok|fine\nshort|a-token-of-exactly-30-bytes-xy|" + huge + "\n" + huge + "\n");
  RunResult run = Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "phrases.txt:2: Line not stored. (the token \"a-token-of-exactly-30-by...\" is 30 bytes, longer than the 9 "
            "a token holds here; --token-bytes 31 makes room for it)\n"
            "phrases.txt:3: Line not stored. (the token \"hhhhhhhhhhhhhhhhhhhhhhhh...\" is 5000 bytes, longer than the "
            "9 a token holds here; --token-bytes makes room for 4095 at most)\n"
            "2 lines were not stored.\n");
  run = Orrelin({"phrases", "phrases.txt", "d.dic", "w.txt", "--token-bytes", "31"});
  // The 30-byte token fits now, so the line's first token at fault is the next one.
  EXPECT_THAT(run.err, HasSubstr("phrases.txt:2: Line not stored. (the token \"hhhhhhhhhhhhhhhhhhhhhhhh...\""));
  EXPECT_THAT(run.err, HasSubstr("\n2 lines were not stored.\n"));
}

// Pins the exact answers to wrong command lines, all with status 2: a near miss gets a suggestion,
// a word like no command a pointer to the help, and a bad option value the name of the option and
// of the help that explains it.
TEST_F(CliTest, CommandLineAnswersAsTheUsualToolsDo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"phrase"}, 2, "orrelin: 'phrase' is not an orrelin command; did you mean 'phrases'?\n"},
      {{"lsit", "d.dic"}, 2, "orrelin: 'lsit' is not an orrelin command; did you mean 'list'?\n"},
      {{"frobnicate"}, 2, "orrelin: 'frobnicate' is not an orrelin command; 'orrelin help' lists them.\n"},
      {{"help", "phrase"}, 2, "orrelin: 'phrase' is not an orrelin command; did you mean 'phrases'?\n"},
      {{}, 2, "orrelin: a command is required; 'orrelin help' lists them.\n"},
      {{"phrases", "--token-bytes", "abc"}, 2,
       "orrelin: --token-bytes: 'abc' is not a number\n'orrelin help phrases' tells more.\n"},
      {{"list", "--cache-mib", "5000"}, 2,
       "orrelin: --cache-mib: 5000 is not in 0 to 4096\n'orrelin help list' tells more.\n"},
      {{"-V"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult run = Orrelin(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(Orrelin({"-V"}).out, "orrelin 1.0\n");
  // The rejected command lines named no files, and nothing may have been made under the default
  // names.
  EXPECT_FALSE(FileExists(In("ReadStrings.txt")));

  // help and help COMMAND are --help and COMMAND --help.
  RunResult help = Orrelin({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, Orrelin({"--help"}).out);
  for (const char* line : {"Usage: orrelin [OPTIONS] COMMAND\n", "\nExamples:\n", "\nExit status:\n",
                           "\n  2  the command line is wrong\n"}) {
    EXPECT_THAT(help.out, HasSubstr(line));
  }
  for (const char* command : {"phrases", "list", "words", "check", "stats", "help"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(help.out, HasSubstr(std::string("\n  orrelin ") + command + " "));  // its example
    RunResult commandHelp = Orrelin({"help", command});
    EXPECT_EQ(commandHelp.status, 0);
    EXPECT_EQ(commandHelp.out, Orrelin({command, "--help"}).out);
    EXPECT_THAT(commandHelp.out, HasSubstr(std::string("Usage: orrelin ") + command + " "));
    EXPECT_THAT(commandHelp.out, HasSubstr(std::string("\nExample:\n  orrelin ") + command + " "));
  }
  RunResult phrasesHelp = Orrelin({"help", "phrases"});
  for (const char* option : {"--token-bytes L ", "--index-slots N ", "--block-slots T ", "--cache-mib M ",
                             "--format F ", "--separator S "}) {
    EXPECT_THAT(phrasesHelp.out, HasSubstr(option));
  }
  // Options show a letter of their own for the value they take, as in the list above, and not the
  // name of a type.
  EXPECT_THAT(phrasesHelp.out, ::testing::Not(HasSubstr("INT")));
}

// The pipelines of the help's examples, as a shell runs them.
TEST_F(CliTest, PipelinesOfTheExamplesWorkInAShell) {
  const std::string path = kBinaryDir + "/app";
  WriteFile(In("w.txt"), "ab\t3\nb\t1\nzz\t9\n");
  auto shell = [&](const std::string& pipeline) {
    // The command passes through two shells. popen's shell sees it within double quotes, expands
    // $PATH and turns \$ into a plain $, so that bash receives $'\t' and reads it as a tab; that
    // form is why bash is called by name. The build's folder comes first in PATH, so the program
    // under test is the one found.
    std::string command = "cd '" + dir_.path().string() + "' && PATH='" + path + "':$PATH; " + pipeline + " 2>/dev/null";
    FILE* pipe = popen(("bash -c \"" + command + "\"").c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    // The status is that of the last command of a pipeline, so a failure earlier in it shows only
    // through the output compared by the caller.
    EXPECT_EQ(pclose(pipe), 0) << pipeline;
    return out;
  };
  // Has to come first, as it makes the dictionary that the next pipeline lists.
  EXPECT_EQ(shell("orrelin words - d.dic - --format tsv < w.txt"), "9\tzz\n3\tab\n1\tb\n");
  // The list job cannot tell a word dictionary: its tokens are joined by "|" unless told otherwise.
  EXPECT_EQ(shell("orrelin list d.dic - --format tsv | sort -t\\$'\\t' -k1,1nr | head -2"), "9\tz|z\n3\ta|b\n");
}

}  // namespace
}  // namespace orrelin
