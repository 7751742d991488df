// The dialog's command line: up to three file names that prefill its fields,
// --help and --version, which answer on the terminal without a window.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace orrelin {

struct DialogCommandLine {
  // The read, dictionary and write file names, as many as given.
  QStringList fileNames;
  // Set when the program is only to answer and end: 0 after --help or
  // --version, whose text goes to standard output; 2 after a wrong command
  // line, whose message goes to standard error.
  std::optional<int> exitStatus;
  QString text;
};

// arguments as QCoreApplication::arguments() gives them, the program first.
// Needs a QCoreApplication, for the program's name in the help.
DialogCommandLine ParseDialogCommandLine(const QStringList& arguments);

}  // namespace orrelin
