// The dialog, driven as a user would: keys typed into its fields, its
// buttons clicked, its message boxes answered by a script. Every test runs
// in a fresh working folder, where the jobs put their files.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

#include "app/gui/main_dialog.h"
#include "app/jobs.h"

namespace orrelin {
namespace {

constexpr char kComplete[] = "Read Write operation complete!";
constexpr char kTabNotFound[] = "Error. Tab not found.";

// Answers every box at once with OK, or with "skip the rest" where that is
// offered and asked for, and notes what the dialog looked like meanwhile.
class ScriptedBoxes : public MessageBoxes {
 public:
  struct Shown {
    MessageBox box;
    bool buttonsEnabled;
    bool progressVisible;
    int progressValue;
    int progressMaximum;  // 0 while the bar shows only that the job is busy
  };

  BoxAnswer Show(const MessageBox& box) override {
    auto* progress = dialog->findChild<QProgressBar*>("progress");
    shown.push_back({box, dialog->findChild<QPushButton*>("buildPhrases")->isEnabled(), progress->isVisible(),
                     progress->value(), progress->maximum()});
    if (onShow) onShow();
    return box.offersSkipRest && skipRest ? BoxAnswer::kSkipRest : BoxAnswer::kOk;
  }

  QWidget* dialog = nullptr;
  bool skipRest = false;
  std::function<void()> onShow;
  std::vector<Shown> shown;
};

struct ExpectedBox {
  BoxIcon icon;
  QString text;
  QString detail;
  bool offersSkipRest;
};

}  // namespace
}  // namespace orrelin

Q_DECLARE_METATYPE(orrelin::ExpectedBox)

namespace orrelin {
namespace {

// Keeps the job's messages to itself, for making a dictionary to list.
class SilentFrontEnd : public JobFrontEnd {
 public:
  void Show(const JobMessage&) override {}
};

QByteArray ReadAll(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

void WriteAll(const QString& name, const QByteArray& content) {
  QFile file(name);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(content);
}

}  // namespace

class MainDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(folder_.emplace().isValid());
    previousFolder_ = QDir::currentPath();
    QDir::setCurrent(folder_->path());
    boxes_.emplace();
    dialog_.emplace(*boxes_);
    boxes_->dialog = &*dialog_;
    dialog_->show();
    QVERIFY(QTest::qWaitForWindowExposed(&*dialog_));
  }

  void cleanup() {
    dialog_.reset();
    boxes_.reset();
    QDir::setCurrent(previousFolder_);
    folder_.reset();
  }

  void startsWithDefaultNames() {
    QCOMPARE(dialog_->windowTitle(), QString("Orrelin"));
    QCOMPARE(Field("readFile")->text(), QString("ReadStrings.txt"));
    QCOMPARE(Field("dictFile")->text(), QString("Dictionary.dic"));
    QCOMPARE(Field("writeFile")->text(), QString("WriteStrings.txt"));
  }

  void tabVisitsControlsInTemplateOrder() {
    const QStringList order = {"buildPhrases", "dictFile", "writeFile", "listDictionary", "buildWords", "readFile"};
    QWidget* current = Field("readFile");
    current->setFocus();
    for (const QString& next : order) {
      QTest::keyClick(current, Qt::Key_Tab);
      current = dialog_->focusWidget();
      QCOMPARE(current->objectName(), next);
    }
  }

  void jobUsesTypedNamesAndWritesItsFiles_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("readContent");
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<bool>("dumpsNodes");

    QTest::newRow("phrases") << "buildPhrases" << QByteArray("a|b\na|b\nc\n") << QByteArray("ab\t\t\t2\nc\t\t\t1\n")
                             << false;
    QTest::newRow("words, by count") << "buildWords" << QByteArray("cat\t3\ndog\t7\n")
                                     << QByteArray("dog\t\t\t7\ncat\t\t\t3\n") << true;
    // The read file holds phrases only so that the test can make the dictionary to list.
    QTest::newRow("list") << "listDictionary" << QByteArray("a|b\na|b\nc\n") << QByteArray("ab\t\t\t2\nc\t\t\t1\n")
                          << true;
  }

  void jobUsesTypedNamesAndWritesItsFiles() {
    QFETCH(QString, button);
    QFETCH(QByteArray, readContent);
    QFETCH(QByteArray, listing);
    QFETCH(bool, dumpsNodes);
    WriteAll("typed read.txt", readContent);
    if (button == "listDictionary") {
      JobSettings made;
      made.readFile = "typed read.txt";
      made.dictFile = "typed.dic";
      made.writeFile = "made.txt";
      SilentFrontEnd silent;
      QCOMPARE(BuildPhrases(made, silent), JobResult::kCompleted);
    }

    Retype("readFile", "typed read.txt");
    Retype("dictFile", "typed.dic");
    Retype("writeFile", "typed write.txt");
    RunJob(button);

    QVERIFY(QFile::exists("typed.dic"));
    QVERIFY2(ReadAll("typed write.txt").contains(listing), ReadAll("typed write.txt").constData());
    QCOMPARE(QFile::exists("Nodes.txt"), dumpsNodes);
    for (const char* untouched : {"ReadStrings.txt", "Dictionary.dic", "WriteStrings.txt"}) {
      QVERIFY2(!QFile::exists(untouched), untouched);
    }
    QCOMPARE(boxes_->shown.size(), size_t{1});
    QCOMPARE(boxes_->shown.back().box.text, QString(kComplete));
  }

  void showsTheJobsMessages_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("readContent");
    QTest::addColumn<bool>("skipRest");
    QTest::addColumn<QList<ExpectedBox>>("expected");
    const ExpectedBox complete{BoxIcon::kNone, kComplete, "", false};
    auto tabNotFound = [](int line) {
      return ExpectedBox{BoxIcon::kNone, kTabNotFound, QString("Line %1 of ReadStrings.txt.").arg(line), true};
    };
    auto summary = [](const QString& counts) {
      return ExpectedBox{BoxIcon::kNone, "More lines were skipped without showing their messages:", counts, false};
    };

    QTest::newRow("read file missing") << "buildPhrases" << QByteArray() << false
                                       << QList<ExpectedBox>{{BoxIcon::kError,
                                                              "Text file ReadStrings.txt cannot be opened.",
                                                              "cannot open: No such file or directory", false}};
    QTest::newRow("phrases complete") << "buildPhrases" << QByteArray("a\n") << false << QList<ExpectedBox>{complete};
    QTest::newRow("each tab-less line acknowledged")
        << "buildWords" << QByteArray("x\ncat\t1\ny\n") << false
        << QList<ExpectedBox>{tabNotFound(1), tabNotFound(3), complete};
    QTest::newRow("rest skipped, one counted") << "buildWords" << QByteArray("x\ny\ncat\t1\n") << true
                                               << QList<ExpectedBox>{tabNotFound(1),
                                                                     summary("Error. Tab not found. (1 line)"),
                                                                     complete};
    QTest::newRow("rest skipped, many counted")
        << "buildWords" << QByteArray("x\ny\nz\ncat\t1\nw\n") << true
        << QList<ExpectedBox>{tabNotFound(1), summary("Error. Tab not found. (3 lines)"), complete};
  }

  void showsTheJobsMessages() {
    QFETCH(QString, button);
    QFETCH(QByteArray, readContent);
    QFETCH(bool, skipRest);
    QFETCH(QList<ExpectedBox>, expected);
    if (!readContent.isEmpty()) WriteAll("ReadStrings.txt", readContent);
    boxes_->skipRest = skipRest;

    RunJob(button);

    QCOMPARE(boxes_->shown.size(), static_cast<size_t>(expected.size()));
    for (qsizetype i = 0; i < expected.size(); ++i) {
      const MessageBox& box = boxes_->shown[i].box;
      QCOMPARE(box.icon, expected[i].icon);
      QCOMPARE(box.text, expected[i].text);
      QCOMPARE(box.detail, expected[i].detail);
      QCOMPARE(box.offersSkipRest, expected[i].offersSkipRest);
    }
  }

  void buttonsWaitForTheLastMessage() {
    WriteAll("ReadStrings.txt", "no tab\ncat\t1\n");
    RunJob("buildWords");

    QCOMPARE(boxes_->shown.size(), size_t{2});
    for (const ScriptedBoxes::Shown& shown : boxes_->shown) {
      QVERIFY(!shown.buttonsEnabled);
      QVERIFY(shown.progressVisible);
    }
    // The job tells how far it has read only every few thousand lines, and once more at the end.
    QCOMPARE(boxes_->shown.front().progressMaximum, 0);
    QCOMPARE(boxes_->shown.back().progressValue, boxes_->shown.back().progressMaximum);
    QVERIFY(boxes_->shown.back().progressMaximum > 0);
    for (const char* button : {"buildPhrases", "listDictionary", "buildWords"}) {
      QVERIFY2(dialog_->findChild<QPushButton*>(button)->isEnabled(), button);
    }
    QVERIFY(!dialog_->findChild<QProgressBar*>("progress")->isVisible());

    // The buttons are not only enabled but work: a second run appends a second listing.
    RunJob("listDictionary");
    QCOMPARE(ReadAll("WriteStrings.txt").count("cat\t\t\t1\n"), 2);
  }

  void endsOnRequest_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Escape") << true;
    QTest::newRow("close button") << false;
  }

  void endsOnRequest() {
    QFETCH(bool, byEscape);
    if (byEscape) {
      QTest::keyClick(&*dialog_, Qt::Key_Escape);
    } else {
      dialog_->close();
    }
    QVERIFY(!dialog_->isVisible());
  }

  void closingWaitsForTheRunningJob() {
    WriteAll("ReadStrings.txt", "no tab\ncat\t1\n");
    boxes_->onShow = [this] {
      if (boxes_->shown.size() == 1) dialog_->close();
      QCOMPARE(dialog_->isVisible(), true);
    };
    QSignalSpy finished(&*dialog_, &MainDialog::jobFinished);
    Button("buildWords")->click();
    QVERIFY(finished.wait(10000));

    QCOMPARE(boxes_->shown.size(), size_t{2});
    QCOMPARE(boxes_->shown.back().box.text, QString(kComplete));
    QVERIFY(!dialog_->isVisible());
  }

  void enterInAFieldStartsNoJob() {
    Field("writeFile")->setFocus();
    QTest::keyClick(Field("writeFile"), Qt::Key_Return);
    QTest::keyClick(Field("writeFile"), Qt::Key_Enter);
    QVERIFY(dialog_->isVisible());
    QVERIFY(Button("buildPhrases")->isEnabled());
    QVERIFY(!QFile::exists("Dictionary.dic"));
  }

  void aboutOpensAndCloses_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("F1") << true;
    QTest::newRow("context menu entry") << false;
  }

  void aboutOpensAndCloses() {
    QFETCH(bool, byKey);
    QString title, text;
    bool hasIcon = false;
    QTimer::singleShot(0, this, [&] {
      QWidget* about = QApplication::activeModalWidget();
      QVERIFY(about != nullptr);
      title = about->windowTitle();
      for (QLabel* label : about->findChildren<QLabel*>()) {
        text += label->text();
        hasIcon = hasIcon || !label->pixmap().isNull();
      }
      QPushButton* ok = about->findChild<QPushButton*>();
      QCOMPARE(ok->text(), QString("OK"));
      ok->click();
    });

    if (byKey) {
      dialog_->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&*dialog_));
      QTest::keyClick(&*dialog_, Qt::Key_F1);
    } else {
      QCOMPARE(dialog_->contextMenuPolicy(), Qt::ActionsContextMenu);
      QList<QAction*> entries = dialog_->actions();
      QCOMPARE(entries.size(), 1);
      QCOMPARE(entries[0]->text(), QString("&About Orrelin..."));
      entries[0]->trigger();
    }

    QCOMPARE(title, QString("About Orrelin"));
    QCOMPARE(text, QString("Orrelin Version 1.0"));
    QVERIFY(hasIcon);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(dialog_->isVisible());
  }

 private:
  QLineEdit* Field(const char* name) { return dialog_->findChild<QLineEdit*>(name); }
  QPushButton* Button(const QString& name) { return dialog_->findChild<QPushButton*>(name); }

  void Retype(const char* field, const QString& text) {
    Field(field)->selectAll();
    QTest::keyClick(Field(field), Qt::Key_Delete);
    QTest::keyClicks(Field(field), text);
  }

  // Clicks the button and waits until the job's last message is answered.
  void RunJob(const QString& button) {
    QSignalSpy finished(&*dialog_, &MainDialog::jobFinished);
    Button(button)->click();
    QVERIFY(finished.wait(10000));
  }

  std::optional<QTemporaryDir> folder_;
  QString previousFolder_;
  std::optional<ScriptedBoxes> boxes_;
  std::optional<MainDialog> dialog_;
};

}  // namespace orrelin

QTEST_MAIN(orrelin::MainDialogTest)
#include "main_dialog_test.moc"
