// The program's one window: three file names and a button for each job.
#pragma once

#include <QDialog>
#include <QStringList>

#include "app/gui/message_boxes.h"
#include "app/jobs.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QThread;

namespace orrelin {

class MainDialog : public QDialog {
  Q_OBJECT

 public:
  // The job's messages are shown through boxes, which must outlive the dialog.
  explicit MainDialog(MessageBoxes& boxes, QWidget* parent = nullptr);

  // Puts the names, as many as given, into the read, dictionary and write
  // fields, in that order, in place of the defaults.
  void PrefillFileNames(const QStringList& names);

  // Closing (Escape, the close button) while a job runs waits for the job:
  // it cannot be stopped halfway without leaving its files half written.
  void reject() override;

 signals:
  // The job's last message has been acknowledged and the buttons are back.
  void jobFinished();

 private:
  using Job = JobResult (*)(const JobSettings&, JobFrontEnd&, FileSystem&);

  void RunJob(Job job, QPushButton* button);
  void OnJobFinished();
  void OnProgress(const JobProgress& progress);
  void ShowAbout();

  MessageBoxes& boxes_;
  QLineEdit* readFile_;
  QLineEdit* dictFile_;
  QLineEdit* writeFile_;
  QPushButton* buildPhrases_;
  QPushButton* listDictionary_;
  QPushButton* buildWords_;
  QProgressBar* progress_;
  QThread* job_ = nullptr;
  QPushButton* runningButton_ = nullptr;
  bool closeWhenJobEnds_ = false;
};

}  // namespace orrelin
