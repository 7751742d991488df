#include <QApplication>
#include <cstdio>
#include <optional>

#include "app/gui/about_dialog.h"
#include "app/gui/command_line.h"
#include "app/gui/main_dialog.h"

int main(int argc, char** argv) {
  QCoreApplication::setApplicationName("orrelin-gui");
  QCoreApplication::setApplicationVersion(ORRELIN_VERSION);
  // The command line is read before the window system is reached, so that
  // --help and --version answer on a terminal without a display.
  orrelin::DialogCommandLine commandLine;
  {
    QCoreApplication reader(argc, argv);
    commandLine = orrelin::ParseDialogCommandLine(QCoreApplication::arguments());
  }
  if (commandLine.exitStatus) {
    std::fputs(commandLine.text.toLocal8Bit().constData(), *commandLine.exitStatus == 0 ? stdout : stderr);
    return *commandLine.exitStatus;
  }

  QApplication app(argc, argv);
  QApplication::setWindowIcon(orrelin::ApplicationIcon());
  orrelin::QtMessageBoxes boxes;
  orrelin::MainDialog dialog(boxes);
  dialog.PrefillFileNames(commandLine.fileNames);
  boxes.SetParent(&dialog);
  // The program is the dialog: it ends when the dialog closes.
  dialog.exec();
  return 0;
}
