// Dialogs laid out as templates: every control has a fixed place in dialog
// units, which scale with the dialog's font.
#pragma once

#include <QRect>
#include <QSize>
#include <initializer_list>

class QWidget;

namespace orrelin {

struct TemplateControl {
  QWidget* widget;
  QRect place;  // x, y, width, height in dialog units
};

// Places each control, a child of dialog, gives the dialog the fixed size
// of size dialog units, and makes the order of the list the tab order of the
// controls that take focus. A dialog unit is a quarter of the font's average
// letter width across and an eighth of its height down, enlarged until every
// control is at least as large as its size hint.
void LayOutTemplate(QWidget& dialog, QSize size, std::initializer_list<TemplateControl> controls);

}  // namespace orrelin
