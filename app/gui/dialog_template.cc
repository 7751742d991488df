/*
 * Gives a dialog a fixed arrangement of controls that scales as one piece. The layout's
 * constructor turns font metrics and the controls' size hints into pixels per dialog unit, from
 * which the preferred and minimum sizes follow. Later resizes ignore the font: setGeometry derives
 * the units afresh from the rectangle it is given. LayOutTemplate installs the layout first, then
 * chains the tab order and sizes the dialog.
 */
#include "app/gui/dialog_template.h"

#include <QFontMetricsF>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace orrelin {

namespace {

int Round(double pixels) { return static_cast<int>(std::lround(pixels)); }

}  // namespace

TemplateLayout::TemplateLayout(QWidget& dialog, QSize size, std::initializer_list<TemplateControl> controls)
    : QLayout(&dialog), size_(size) {
  setContentsMargins(0, 0, 0, 0);
  QFontMetricsF metrics(dialog.font());
  const double fontUnitX = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52 / 4;
  const double fontUnitY = metrics.height() / 8;
  // The templates were drawn for a narrow 8-point font; a wider one must enlarge the dialog, not clip its texts.
  double unitX = fontUnitX, unitY = fontUnitY;
  for (const TemplateControl& control : controls) {
    QSize hint = control.widget->sizeHint();
    // The neediest control sets the unit for the whole template: a 92-pixel hint in a place 46
    // units wide needs 2 pixels a unit, so a font unit of 1.75 rises to 2. Places must have
    // nonzero width and height, as they divide here.
    unitX = std::max(unitX, hint.width() / static_cast<double>(control.place.width()));
    unitY = std::max(unitY, hint.height() / static_cast<double>(control.place.height()));
    addChildWidget(control.widget);
    items_.push_back({new QWidgetItem(control.widget), control.place});
  }
  hint_ = QSize(Round(size.width() * unitX), Round(size.height() * unitY));
  minimum_ = QSize(Round(size.width() * fontUnitX), Round(size.height() * fontUnitY)).boundedTo(hint_);
}

TemplateLayout::~TemplateLayout() {
  // Deleting an item leaves its widget alone; the widget belongs to the dialog.
  for (const Placed& placed : items_) delete placed.item;
}

void TemplateLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const double unitX = rect.width() / static_cast<double>(size_.width());
  const double unitY = rect.height() / static_cast<double>(size_.height());
  for (const Placed& placed : items_) {
    const QRect& p = placed.place;
    // Edges rounded, not sizes, so that controls side by side keep their gaps.
    const int left = Round(p.x() * unitX), top = Round(p.y() * unitY);
    // At 1.5 pixels a unit, places 0 to 3 and 3 to 6 get edges 0, 5 and 9, so they meet at 5; two
    // rounded widths of 5 would overlap.
    placed.item->setGeometry(QRect(rect.x() + left, rect.y() + top, Round((p.x() + p.width()) * unitX) - left,
                                   Round((p.y() + p.height()) * unitY) - top));
  }
}

// An item added this way has an empty place, so setGeometry gives it no area.
void TemplateLayout::addItem(QLayoutItem* item) { items_.push_back({item, QRect()}); }

QLayoutItem* TemplateLayout::itemAt(int index) const {
  // Qt walks a layout by rising index until it gets null, so an index past the end must be
  // answered.
  return index >= 0 && index < count() ? items_[index].item : nullptr;
}

QLayoutItem* TemplateLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[index].item;
  // The caller now owns the item, since the destructor deletes just what is still listed.
  items_.erase(items_.begin() + index);
  return item;
}

void LayOutTemplate(QWidget& dialog, QSize size, std::initializer_list<TemplateControl> controls) {
  auto* layout = new TemplateLayout(dialog, size, controls);
  QWidget* previous = nullptr;
  for (const TemplateControl& control : controls) {
    if (control.widget->focusPolicy() & Qt::TabFocus) {
      if (previous != nullptr) QWidget::setTabOrder(previous, control.widget);
      previous = control.widget;
    }
  }
  // Never larger than the screen, whatever the font and the scale factor.
  QSize opening = layout->sizeHint();
  QSize minimum = layout->minimumSize();
  if (QScreen* screen = dialog.screen()) {
    const QSize room = screen->availableGeometry().size();
    opening = opening.boundedTo(room);
    minimum = minimum.boundedTo(room);
  }
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  dialog.setMinimumSize(minimum);
  dialog.resize(opening);
}

}  // namespace orrelin
