// The modal boxes through which the dialog talks to its user. The dialog
// asks for them through this interface only, so that a test can answer them.
#pragma once

#include <QString>

class QWidget;

namespace orrelin {

enum class BoxIcon { kNone, kError };

// What the user chose in a box: its OK button, or the offer to show no more
// messages of this kind for the rest of the job.
enum class BoxAnswer { kOk, kSkipRest };

struct MessageBox {
  BoxIcon icon = BoxIcon::kNone;
  QString text;
  // Shown below the text, smaller; may be empty.
  QString detail;
  bool offersSkipRest = false;
};

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows the box modally and returns once the user has answered it. Called
  // on the user-interface thread only.
  virtual BoxAnswer Show(const MessageBox& box) = 0;
};

// Real message boxes.
class QtMessageBoxes : public MessageBoxes {
 public:
  // The window the boxes are modal to; none until set.
  void SetParent(QWidget* parent) { parent_ = parent; }
  BoxAnswer Show(const MessageBox& box) override;

 private:
  QWidget* parent_ = nullptr;
};

}  // namespace orrelin
