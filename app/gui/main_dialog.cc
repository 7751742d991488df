#include "app/gui/main_dialog.h"

#include <QAction>
#include <QCompleter>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <algorithm>

#include "app/gui/about_dialog.h"
#include "app/gui/box_front_end.h"
#include "app/gui/dialog_template.h"

namespace orrelin {

namespace {

// Completes the names of files: a relative name from the working folder, as
// the jobs take it, and shown relative as it was typed.
class FileNameCompleter : public QCompleter {
 public:
  explicit FileNameCompleter(QObject* parent) : QCompleter(parent) {
    auto* files = new QFileSystemModel(this);
    files->setRootPath(QDir::currentPath());
    setModel(files);
  }

  QStringList splitPath(const QString& path) const override {
    return QCompleter::splitPath(QDir::isRelativePath(path) ? QDir::currentPath() + '/' + path : path);
  }

  QString pathFromIndex(const QModelIndex& index) const override {
    const QString path = QCompleter::pathFromIndex(index);
    const QString folder = QDir::currentPath() + '/';
    return path.startsWith(folder) ? path.mid(folder.size()) : path;
  }
};

QLineEdit* FileNameField(const QString& name, const CString& text, QWidget* parent) {
  auto* field = new QLineEdit(QString::fromStdString(text), parent);
  field->setObjectName(name);
  field->setCompleter(new FileNameCompleter(field));
  field->setToolTip(QString("A name without a folder is a file in %1").arg(QDir::toNativeSeparators(QDir::currentPath())));
  return field;
}

// A label with a mnemonic that takes the focus to its field.
QLabel* FieldLabel(const QString& text, QLineEdit* field, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(field);
  return label;
}

QPushButton* JobButton(const QString& name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  // Enter in a file-name field must not start a job.
  button->setAutoDefault(false);
  return button;
}

// The name as the job takes it, with its folder, so that every message names
// the file in full; an empty name stays empty.
CString FileName(const QString& name) {
  return name.isEmpty() ? CString() : QDir::cleanPath(QDir::current().absoluteFilePath(name)).toStdString();
}

// Progress in thousandths, since a progress bar counts in int.
constexpr int kProgressSteps = 1000;

}  // namespace

MainDialog::MainDialog(MessageBoxes& boxes, QWidget* parent) : QDialog(parent), boxes_(boxes) {
  setWindowTitle("Orrelin");
  setWindowIcon(ApplicationIcon());
  const JobSettings defaults;
  readFile_ = FileNameField("readFile", defaults.readFile, this);
  dictFile_ = FileNameField("dictFile", defaults.dictFile, this);
  writeFile_ = FileNameField("writeFile", defaults.writeFile, this);
  buildPhrases_ = JobButton("buildPhrases", "Read from text file and write to text file", this);
  listDictionary_ = JobButton("listDictionary", "Read from dictionary file and write to text file", this);
  buildWords_ = JobButton("buildWords", "Read from dictionary text file and write to text file", this);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setRange(0, kProgressSteps);
  progress_->hide();

  // The progress bar sits in the free place beside the last button, so the dialog keeps its size.
  LayOutTemplate(*this, QSize(320, 94),
                 {
                     {FieldLabel("&Read text file", readFile_, this), QRect(7, 9, 46, 9)},
                     {readFile_, QRect(60, 7, 253, 13)},
                     {buildPhrases_, QRect(14, 51, 122, 16)},
                     {FieldLabel("&Dictionary file", dictFile_, this), QRect(7, 23, 50, 9)},
                     {dictFile_, QRect(60, 20, 253, 13)},
                     {FieldLabel("&Write text file", writeFile_, this), QRect(7, 36, 48, 8)},
                     {writeFile_, QRect(60, 34, 253, 13)},
                     {listDictionary_, QRect(145, 51, 146, 16)},
                     {buildWords_, QRect(14, 71, 156, 16)},
                     {progress_, QRect(177, 71, 136, 16)},
                 });

  connect(buildPhrases_, &QPushButton::clicked, this, [this] { RunJob(BuildPhrases, buildPhrases_); });
  connect(listDictionary_, &QPushButton::clicked, this, [this] { RunJob(ListDictionary, listDictionary_); });
  connect(buildWords_, &QPushButton::clicked, this, [this] { RunJob(BuildWords, buildWords_); });

  // Linux window managers have no system menu a program can extend, so the
  // About entry is the dialog's context menu, and F1.
  auto* about = new QAction("&About Orrelin...", this);
  about->setObjectName("about");
  about->setShortcut(Qt::Key_F1);
  connect(about, &QAction::triggered, this, &MainDialog::ShowAbout);
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

void MainDialog::PrefillFileNames(const QStringList& names) {
  QLineEdit* const fields[] = {readFile_, dictFile_, writeFile_};
  for (qsizetype i = 0; i < names.size() && i < 3; ++i) fields[i]->setText(names[i]);
}

void MainDialog::reject() {
  if (job_ != nullptr) {
    closeWhenJobEnds_ = true;
    return;
  }
  QDialog::reject();
}

void MainDialog::RunJob(Job job, QPushButton* button) {
  JobSettings settings;
  settings.readFile = FileName(readFile_->text());
  settings.dictFile = FileName(dictFile_->text());
  settings.writeFile = FileName(writeFile_->text());
  settings.nodesFile = FileName(QString::fromStdString(settings.nodesFile));
  runningButton_ = button;

  for (QPushButton* button : {buildPhrases_, listDictionary_, buildWords_}) button->setEnabled(false);
  // Busy until the job tells how far it is.
  progress_->setRange(0, 0);
  progress_->show();

  job_ = QThread::create([this, job, settings] {
    BoxFrontEnd ui(this, boxes_, [this](const JobProgress& progress) { OnProgress(progress); });
    job(settings, ui, FileSystem::Posix());
  });
  connect(job_, &QThread::finished, this, &MainDialog::OnJobFinished);
  job_->start();
}

void MainDialog::OnJobFinished() {
  job_->deleteLater();
  job_ = nullptr;
  progress_->hide();
  for (QPushButton* button : {buildPhrases_, listDictionary_, buildWords_}) button->setEnabled(true);
  // Disabling the button moved the focus into a field, whose text the next key would replace.
  runningButton_->setFocus();
  emit jobFinished();
  if (closeWhenJobEnds_) reject();
}

void MainDialog::OnProgress(const JobProgress& p) {
  static const QString kFormats[] = {"Reading %p%", "Listing %p%", "Node dump %p%"};
  progress_->setFormat(kFormats[static_cast<int>(p.phase)]);
  // Busy, without a percentage, while the size is unknown.
  if (p.total <= 0) {
    progress_->setRange(0, 0);
    return;
  }
  progress_->setRange(0, kProgressSteps);
  progress_->setValue(static_cast<int>(std::min(p.done, p.total) * kProgressSteps / p.total));
}

void MainDialog::ShowAbout() {
  AboutDialog about(this);
  about.exec();
}

}  // namespace orrelin
