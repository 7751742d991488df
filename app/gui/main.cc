#include <QApplication>

#include "app/gui/about_dialog.h"
#include "app/gui/main_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setWindowIcon(orrelin::ApplicationIcon());
  orrelin::QtMessageBoxes boxes;
  orrelin::MainDialog dialog(boxes);
  boxes.SetParent(&dialog);
  // The program is the dialog: it ends when the dialog closes.
  dialog.exec();
  return 0;
}
