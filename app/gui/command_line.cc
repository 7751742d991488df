/*
 * Turns the dialog's arguments into either file names for its fields or a text and status to end
 * with. It prints nothing and ends nothing itself; the caller acts on the result. The cases are
 * tried in order, so a wrong option wins over --help, and --help over --version.
 */
#include "app/gui/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace orrelin {

DialogCommandLine ParseDialogCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "The Orrelin dialog: builds a counted dictionary of strings in a file on disk and lists it back.\n"
      "The file names given fill the dialog's fields in place of the defaults.");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  parser.addPositionalArgument("READ", "Text file to read (default ReadStrings.txt)", "[READ");
  parser.addPositionalArgument("DICT", "Dictionary file (default Dictionary.dic)", "[DICT");
  // The brackets nest across the three names, so the usage line reads [READ [DICT [WRITE]]]: a
  // later name can only follow the earlier ones.
  parser.addPositionalArgument("WRITE", "Text file the listing is appended to (default WriteStrings.txt)", "[WRITE]]]");

  DialogCommandLine result;
  // Unlike process(), parse() returns false on an error instead of ending the program.
  if (!parser.parse(arguments)) {
    result.exitStatus = 2;
    result.text = QString("orrelin-gui: %1\n").arg(parser.errorText());
  } else if (parser.isSet(help)) {
    result.exitStatus = 0;
    // The usage line names the program as it was started; the name alone reads better.
    result.text = parser.helpText();
    const QString program = QCoreApplication::arguments().value(0);
    // A start as /usr/bin/orrelin-gui is shown as orrelin-gui.
    if (!program.isEmpty()) result.text.replace("Usage: " + program, "Usage: " + QFileInfo(program).fileName());
  } else if (parser.isSet(version)) {
    result.exitStatus = 0;
    result.text = QString("orrelin-gui %1\n").arg(ORRELIN_VERSION);
  } else if (parser.positionalArguments().size() > 3) {
    result.exitStatus = 2;
    result.text = "orrelin-gui: at most three file names: READ, DICT and WRITE\n";
  } else {
    // exitStatus stays unset here, even with no names given.
    result.fileNames = parser.positionalArguments();
  }
  return result;
}

}  // namespace orrelin
