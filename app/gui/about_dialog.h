// The program's icon and its About box.
#pragma once

#include <QDialog>
#include <QIcon>

namespace orrelin {

// The icon in its 32 by 32 and 16 by 16 pictures.
QIcon ApplicationIcon();

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace orrelin
