#include "app/gui/box_front_end.h"

#include <QMetaObject>
#include <QStringList>

namespace orrelin {

namespace {

QString ToQString(const CString& text) { return QString::fromStdString(text); }

MessageBox BoxFor(const JobMessage& message) {
  MessageBox box;
  box.icon = message.kind == MessageKind::kError ? BoxIcon::kError : BoxIcon::kNone;
  box.text = ToQString(message.text);
  QStringList detail;
  if (message.kind == MessageKind::kSkipped) {
    detail << QString("Line %1 of %2.").arg(message.line).arg(ToQString(message.file));
  }
  if (!message.detail.empty()) detail << ToQString(message.detail);
  box.detail = detail.join('\n');
  // A word-count file may hold thousands of lines without a tab; one click must be enough to get past them.
  box.offersSkipRest = message.kind == MessageKind::kSkipped;
  return box;
}

}  // namespace

BoxFrontEnd::BoxFrontEnd(QObject* ui, MessageBoxes& boxes, ProgressHandler onProgress)
    : ui_(ui), boxes_(boxes), onProgress_(std::move(onProgress)) {}

void BoxFrontEnd::Show(const JobMessage& message) {
  if (message.kind == MessageKind::kSkipped && skipRest_) {
    ++unshown_[message.text];
    return;
  }
  // Every skipped line was shown in a box or is counted in the summary: the tally would tell nothing new.
  if (message.kind == MessageKind::kTally) return;
  if (message.kind != MessageKind::kSkipped) ShowUnshownSummary();
  if (ShowOnUiThread(BoxFor(message)) == BoxAnswer::kSkipRest) skipRest_ = true;
}

void BoxFrontEnd::Progress(const JobProgress& progress) {
  // The job must not wait for the screen: the update is queued and the job goes on. The handler is copied
  // because this front end may be gone by the time the update is handled.
  QMetaObject::invokeMethod(
      ui_, [onProgress = onProgress_, progress] { onProgress(progress); }, Qt::QueuedConnection);
}

BoxAnswer BoxFrontEnd::ShowOnUiThread(const MessageBox& box) {
  BoxAnswer answer = BoxAnswer::kOk;
  QMetaObject::invokeMethod(ui_, [this, &box, &answer] { answer = boxes_.Show(box); }, Qt::BlockingQueuedConnection);
  return answer;
}

void BoxFrontEnd::ShowUnshownSummary() {
  if (unshown_.empty()) return;
  QStringList counts;
  for (const auto& [text, count] : unshown_) {
    counts << QString("%1 (%2)").arg(ToQString(text), count == 1 ? QString("1 line") : QString("%1 lines").arg(count));
  }
  MessageBox summary;
  summary.text = "More lines were skipped without showing their messages:";
  summary.detail = counts.join('\n');
  ShowOnUiThread(summary);
  unshown_.clear();
}

}  // namespace orrelin
