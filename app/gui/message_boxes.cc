#include "app/gui/message_boxes.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace orrelin {

BoxAnswer QtMessageBoxes::Show(const MessageBox& box) {
  QMessageBox dialog(parent_);
  // The program's name, so that a box that ends up behind other windows still says whose it is.
  dialog.setWindowTitle(QCoreApplication::applicationName());
  dialog.setIcon(box.icon == BoxIcon::kError ? QMessageBox::Critical : QMessageBox::NoIcon);
  dialog.setText(box.text);
  dialog.setInformativeText(box.detail);
  QPushButton* ok = dialog.addButton(QMessageBox::Ok);
  QPushButton* skipRest = nullptr;
  if (box.offersSkipRest) {
    skipRest = dialog.addButton("&Skip the Rest", QMessageBox::RejectRole);
  }
  // Escape and Enter acknowledge just this message; skipping the rest takes a deliberate click.
  dialog.setDefaultButton(ok);
  dialog.setEscapeButton(ok);
  dialog.exec();
  return skipRest != nullptr && dialog.clickedButton() == skipRest ? BoxAnswer::kSkipRest : BoxAnswer::kOk;
}

}  // namespace orrelin
