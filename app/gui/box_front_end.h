// A job's front end that shows the job's messages as message boxes on the
// user-interface thread while the job itself runs on a thread of its own.
#pragma once

#include <QObject>
#include <functional>
#include <map>

#include "app/gui/message_boxes.h"
#include "app/jobs.h"

namespace orrelin {

class BoxFrontEnd : public JobFrontEnd {
 public:
  using ProgressHandler = std::function<void(const JobProgress& progress)>;

  // The boxes and onProgress are used on ui's thread; both must outlive the
  // job. One BoxFrontEnd serves one job, so "skip the rest" lasts for that job.
  BoxFrontEnd(QObject* ui, MessageBoxes& boxes, ProgressHandler onProgress);

  // Called on the job's thread, never on ui's: it waits there for the answer.
  void Show(const JobMessage& message) override;
  void Progress(const JobProgress& progress) override;

 private:
  BoxAnswer ShowOnUiThread(const MessageBox& box);
  // One box that counts the skipped lines whose messages were not shown.
  void ShowUnshownSummary();

  QObject* ui_;
  MessageBoxes& boxes_;
  ProgressHandler onProgress_;
  bool skipRest_ = false;
  // Unshown skipped lines by message text.
  std::map<CString, int64_t> unshown_;
};

}  // namespace orrelin
