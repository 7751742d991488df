// The program's icon and its About box.
#pragma once

#include <QDialog>
#include <QIcon>

namespace orrelin {

// The icon in its pictures of 16 to 256 pixels a side.
QIcon ApplicationIcon();

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace orrelin
