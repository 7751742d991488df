/*
 * Wraps the standard streams as files when the name is "-" and hands other names to the base file
 * system. Stream failures, which iostreams only record as state bits, leave here as FileError.
 */
#include "app/standard_streams.h"

namespace orrelin {

namespace {

class InputStreamFile final : public SequentialFile {
 public:
  explicit InputStreamFile(std::istream& in) : in_(in) {}

  size_t Read(void* data, size_t n) override {
    if (in_.eof()) return 0;
    in_.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
    // A last read that comes up short sets failbit along with eofbit, so only badbit counts as an
    // error. With 10 bytes left and n = 4096 this call returns 10 and the next returns 0.
    if (in_.bad()) throw FileError(kStandardStream, "cannot read the standard input");
    return static_cast<size_t>(in_.gcount());
  }

  // Unknown: a pipe has no size.
  int64_t Size() override { return 0; }

 private:
  std::istream& in_;
};

class OutputStreamFile final : public AppendFile {
 public:
  explicit OutputStreamFile(std::ostream& out) : out_(out) {}

  // What went to the standard output cannot be taken back.
  AppendStart Start() const override { return {}; }

  void Append(std::string_view text) override {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    Check();
  }

  void Close() override {
    // Buffered text may fail only when flushed, hence the second check.
    out_.flush();
    Check();
  }

 private:
  void Check() {
    if (!out_) throw FileError(kStandardStream, "cannot write to the standard output");
  }

  std::ostream& out_;
};

}  // namespace

std::unique_ptr<SequentialFile> StandardStreams::OpenSequential(const std::string& name) {
  if (name == kStandardStream) return std::make_unique<InputStreamFile>(in_);
  return base_.OpenSequential(name);
}

std::unique_ptr<AppendFile> StandardStreams::OpenAppend(const std::string& name) {
  if (name == kStandardStream) return std::make_unique<OutputStreamFile>(out_);
  return base_.OpenAppend(name);
}

bool StandardStreams::SameFile(const std::string& a, const std::string& b) {
  // Two "-" match, though one may be read and the other written.
  if (a == kStandardStream || b == kStandardStream) return a == b;
  return base_.SameFile(a, b);
}

}  // namespace orrelin
