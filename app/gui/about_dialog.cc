/*
 * Gathers the program's icon from pictures in its resources and shows it with the version in a
 * small box that OK closes.
 */
#include "app/gui/about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "app/gui/dialog_template.h"

namespace orrelin {

QIcon ApplicationIcon() {
  QIcon icon;
  // Each picture is registered with its size, so a request such as the box's 32 by 32 finds one
  // that needs no scaling.
  for (int size : {16, 32, 48, 64, 128, 256}) icon.addFile(QString(":/orrelin/orrelin-%1.png").arg(size), QSize(size, size));
  return icon;
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Orrelin");
  // The dialog is the parent of these widgets and deletes them.
  auto* icon = new QLabel(this);
  icon->setPixmap(ApplicationIcon().pixmap(32, 32));
  icon->setAlignment(Qt::AlignCenter);
  auto* version = new QLabel("Orrelin Version " ORRELIN_VERSION, this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  LayOutTemplate(*this, QSize(235, 55),
                 {
                     {icon, QRect(11, 17, 20, 20)},
                     {version, QRect(40, 10, 119, 8)},
                     {ok, QRect(178, 7, 50, 14)},
                 });
}

}  // namespace orrelin
