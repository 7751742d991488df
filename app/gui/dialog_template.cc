#include "app/gui/dialog_template.h"

#include <QFontMetricsF>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace orrelin {

void LayOutTemplate(QWidget& dialog, QSize size, std::initializer_list<TemplateControl> controls) {
  QFontMetricsF metrics(dialog.font());
  double unitX = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52 / 4;
  double unitY = metrics.height() / 8;
  // The templates were drawn for a narrow 8-point font; a wider one must enlarge the dialog, not clip its texts.
  for (const TemplateControl& control : controls) {
    QSize hint = control.widget->sizeHint();
    unitX = std::max(unitX, hint.width() / static_cast<double>(control.place.width()));
    unitY = std::max(unitY, hint.height() / static_cast<double>(control.place.height()));
  }
  auto pixelsX = [unitX](int units) { return static_cast<int>(std::lround(units * unitX)); };
  auto pixelsY = [unitY](int units) { return static_cast<int>(std::lround(units * unitY)); };

  QWidget* previous = nullptr;
  for (const TemplateControl& control : controls) {
    const QRect& p = control.place;
    control.widget->setGeometry(pixelsX(p.x()), pixelsY(p.y()), pixelsX(p.width()), pixelsY(p.height()));
    if (control.widget->focusPolicy() & Qt::TabFocus) {
      if (previous != nullptr) QWidget::setTabOrder(previous, control.widget);
      previous = control.widget;
    }
  }
  dialog.setFixedSize(pixelsX(size.width()), pixelsY(size.height()));
}

}  // namespace orrelin
