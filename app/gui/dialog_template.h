// Dialogs laid out as templates: every control has a place in dialog units,
// which scale with the dialog's font and, once shown, with the dialog's size.
#pragma once

#include <QLayout>
#include <QRect>
#include <QSize>
#include <initializer_list>
#include <vector>

class QWidget;

namespace orrelin {

struct TemplateControl {
  QWidget* widget;
  QRect place;  // x, y, width, height in dialog units
};

// Places each control, a child of dialog, at its place of a template of size
// dialog units, and makes the order of the list the tab order of the controls
// that take focus. A dialog unit is a quarter of the font's average letter
// width across and an eighth of its height down; at the dialog's default
// size it is enlarged until every control is at least as large as its size
// hint, which is the size the dialog opens at, unless that is larger than
// the screen. The user may resize the dialog down to the template in the
// font's own units (or the screen, if smaller) and up without bound: the
// controls keep their places and grow and shrink with it.
void LayOutTemplate(QWidget& dialog, QSize size, std::initializer_list<TemplateControl> controls);

// The layout LayOutTemplate installs.
class TemplateLayout : public QLayout {
 public:
  TemplateLayout(QWidget& dialog, QSize size, std::initializer_list<TemplateControl> controls);
  ~TemplateLayout() override;

  QSize sizeHint() const override { return hint_; }
  QSize minimumSize() const override { return minimum_; }
  void setGeometry(const QRect& rect) override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

 private:
  struct Placed {
    QLayoutItem* item;
    QRect place;
  };

  QSize size_;
  QSize hint_;
  QSize minimum_;
  std::vector<Placed> items_;
};

}  // namespace orrelin
