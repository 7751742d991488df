// Saves a picture of the main dialog as it looks at start to the file named
// by the one argument.
#include <QApplication>
#include <QTextStream>

#include "app/gui/main_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    QTextStream(stderr) << "usage: orrelin-gui-screenshot FILE.png\n";
    return 2;
  }
  orrelin::QtMessageBoxes boxes;
  orrelin::MainDialog dialog(boxes);
  dialog.show();
  QApplication::processEvents();
  return dialog.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
