// The dialog, driven as a user would: keys typed into its fields, its
// buttons clicked, its message boxes answered by a script. Every test runs
// in a fresh working folder, where the jobs put their files.
#include <QAction>
#include <QCompleter>
#include <QDir>
#include <QProcess>
#include <QScreen>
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

#include "app/gui/about_dialog.h"
#include "app/gui/command_line.h"
#include "app/gui/main_dialog.h"
#include "app/jobs.h"

namespace orrelin {
namespace {

// Compared in full with what the boxes show, so a change in the jobs' wording has to be made here
// as well.
constexpr char kComplete[] = "Read Write operation complete!";
constexpr char kTabNotFound[] = "Error. Tab not found.";

// Answers every box at once with OK, or with "skip the rest" where that is
// offered and asked for, and notes what the dialog looked like meanwhile.
class ScriptedBoxes : public MessageBoxes {
 public:
  // A copy of the dialog's state at the moment a box appears. The tests look at it only after the
  // job has ended, when the buttons are enabled again and the bar is hidden, so it cannot be read
  // from the dialog then.
  struct Shown {
    MessageBox box;
    bool buttonsEnabled;
    bool progressVisible;
    int progressValue;
    int progressMaximum;  // 0 while the bar shows only that the job is busy
    QString progressFormat;
  };

  // Needs the dialog pointer set before the first box comes. The widgets are found by object name,
  // and the state of buildPhrases stands for that of all three buttons.
  BoxAnswer Show(const MessageBox& box) override {
    auto* progress = dialog->findChild<QProgressBar*>("progress");
    shown.push_back({box, dialog->findChild<QPushButton*>("buildPhrases")->isEnabled(), progress->isVisible(),
                     progress->value(), progress->maximum(), progress->format()});
    // Runs after the snapshot is stored, so a callback sees the current box counted: during the
    // first box shown.size() is 1.
    if (onShow) onShow();
    // With skipRest set, a box that does not offer the choice, such as the summary or the
    // completion message, is still answered with OK.
    return box.offersSkipRest && skipRest ? BoxAnswer::kSkipRest : BoxAnswer::kOk;
  }

  // Not owned. It is filled in after construction because the dialog itself takes the boxes in its
  // constructor, so one of the two has to exist first.
  QWidget* dialog = nullptr;
  bool skipRest = false;
  std::function<void()> onShow;
  std::vector<Shown> shown;
};

// What a box must hold. The texts may contain {folder}, because QtTest calls a _data function
// before init(), when the test's working folder does not exist yet.
struct ExpectedBox {
  BoxIcon icon;
  QString text;
  QString detail;
  bool offersSkipRest;
};

}  // namespace
}  // namespace orrelin

// Lets QTest::addColumn and QFETCH carry the type, also inside a QList. The macro specializes a Qt
// template and so must stand in the global namespace, which is why both namespaces are closed
// before it and opened again after it.
Q_DECLARE_METATYPE(orrelin::ExpectedBox)

namespace orrelin {
namespace {

// Keeps the job's messages to itself, for making a dictionary to list.
class SilentFrontEnd : public JobFrontEnd {
 public:
  // A failure still shows, since the caller compares the job's result.
  void Show(const JobMessage&) override {}
};

// A file that cannot be opened reads as empty, so a test for absence must ask QFile::exists
// instead.
QByteArray ReadAll(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The file is flushed and closed when the local QFile goes out of scope, so a job started after
// the call finds the whole content. A failing QVERIFY returns from this helper only, not from the
// test that called it.
void WriteAll(const QString& name, const QByteArray& content) {
  QFile file(name);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(content);
}

}  // namespace

// QtTest finds the private slots through the meta-object and runs each as a test, once per row
// where a slot of the same name ending in _data supplies rows. init() and cleanup() surround every
// row, so no row sees the files or the dialog of another.
class MainDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // The order matters: the folder becomes the current one before the dialog exists, so that
  // relative file names fall inside it, and the boxes are made before the dialog that is given
  // them.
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

  // Undoes init() backwards: the dialog goes before the boxes it was given, and the process leaves
  // the folder before QTemporaryDir deletes it. QtTest calls this after a failed test too.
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
    // Starting from readFile, the six steps end at readFile again, so the test also proves that
    // the ring closes and that no other control takes part in it.
    const QStringList order = {"buildPhrases", "dictFile", "writeFile", "listDictionary", "buildWords", "readFile"};
    QWidget* current = Field("readFile");
    current->setFocus();
    for (const QString& next : order) {
      QTest::keyClick(current, Qt::Key_Tab);
      // The dialog's own focusWidget() names the child that has the focus or would have it, so
      // this check does not depend on the window being active.
      current = dialog_->focusWidget();
      QCOMPARE(current->objectName(), next);
    }
  }

  // The listing column holds neighbouring rows in the order they must appear. Two lines a|b become
  // the one row ab with count 2, and in the words case dog with 7 precedes cat with 3 although it
  // was read later.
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
    // The dictionary is made by calling the job directly, so the dialog shows only the box of the
    // list job. Its listing goes to made.txt, so the rows checked below can only come from the run
    // through the dialog.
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
    // Had the job used the default names instead of the typed ones, one of these files would
    // exist.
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
    // Line numbers start at 1 and count good lines too: in x, cat, y the lines told are 1 and 3.
    auto tabNotFound = [](int line) {
      return ExpectedBox{BoxIcon::kNone, kTabNotFound, QString("Line %1 of {folder}/ReadStrings.txt.").arg(line),
                         true};
    };
    auto summary = [](const QString& counts) {
      return ExpectedBox{BoxIcon::kNone, "More lines were skipped without showing their messages:", counts, false};
    };

    // The empty read content means that no file is written at all. The detail is the system's own
    // text for a missing file, so this row expects untranslated system messages.
    QTest::newRow("read file missing") << "buildPhrases" << QByteArray() << false
                                       << QList<ExpectedBox>{{BoxIcon::kError,
                                                              "Text file {folder}/ReadStrings.txt cannot be opened.",
                                                              "cannot open: No such file or directory", false}};
    QTest::newRow("phrases complete") << "buildPhrases" << QByteArray("a\n") << false << QList<ExpectedBox>{complete};
    QTest::newRow("each tab-less line acknowledged")
        << "buildWords" << QByteArray("x\ncat\t1\ny\n") << false
        << QList<ExpectedBox>{tabNotFound(1), tabNotFound(3), complete};
    // The box for x is answered with skip, so y is only counted, and one such line is told in the
    // singular.
    QTest::newRow("rest skipped, one counted") << "buildWords" << QByteArray("x\ny\ncat\t1\n") << true
                                               << QList<ExpectedBox>{tabNotFound(1),
                                                                     summary("Error. Tab not found. (1 line)"),
                                                                     complete};
    // Skipping lasts to the end of the job: y, z and w make 3, although a good line stands between
    // z and w.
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

    // Compared first because the loop indexes the shown boxes by the expected ones and would run
    // past the end if fewer had come.
    QCOMPARE(boxes_->shown.size(), static_cast<size_t>(expected.size()));
    for (qsizetype i = 0; i < expected.size(); ++i) {
      const MessageBox& box = boxes_->shown[i].box;
      QCOMPARE(box.icon, expected[i].icon);
      // Messages name files in full: {folder} stands for the working folder.
      QCOMPARE(box.text, QString(expected[i].text).replace("{folder}", QDir::currentPath()));
      QCOMPARE(box.detail, QString(expected[i].detail).replace("{folder}", QDir::currentPath()));
      QCOMPARE(box.offersSkipRest, expected[i].offersSkipRest);
    }
  }

  void buttonsWaitForTheLastMessage() {
    // The line without a tab gives the first box and the completion message the second, so the
    // dialog is seen both during the job and at its end.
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
    // A bar that only shows it is busy has maximum 0, where the equality above could hold without
    // any progress told.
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
    // The close request comes during the first box, while the job still runs. The visibility check
    // runs at both boxes, so the dialog must outlast the request until the completion message.
    boxes_->onShow = [this] {
      if (boxes_->shown.size() == 1) dialog_->close();
      QCOMPARE(dialog_->isVisible(), true);
    };
    QSignalSpy finished(&*dialog_, &MainDialog::jobFinished);
    Button("buildWords")->click();
    QVERIFY(finished.wait(10000));

    QCOMPARE(boxes_->shown.size(), size_t{2});
    QCOMPARE(boxes_->shown.back().box.text, QString(kComplete));
    // No second request was made: the one from the first box was remembered and carried out once
    // the job ended.
    QVERIFY(!dialog_->isVisible());
  }

  // In a QDialog, Enter in a line edit normally clicks a default button, which here would start a
  // job. A started job would show as a disabled button or as a new dictionary.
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
    // The About box is modal and holds up the call that opens it, so its inspection is queued
    // beforehand and runs in the box's own event loop. The locals captured by reference outlive it
    // for the same reason.
    QTimer::singleShot(0, this, [&] {
      QWidget* about = QApplication::activeModalWidget();
      QVERIFY(about != nullptr);
      title = about->windowTitle();
      // The texts of all labels are joined; a label that shows a pixmap has no text and adds
      // nothing.
      for (QLabel* label : about->findChildren<QLabel*>()) {
        text += label->text();
        hasIcon = hasIcon || !label->pixmap().isNull();
      }
      QPushButton* ok = about->findChild<QPushButton*>();
      QCOMPARE(ok->text(), QString("OK"));
      // Closes the box and so lets the opening call return; without it the test would hang there.
      ok->click();
    });

    if (byKey) {
      dialog_->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&*dialog_));
      QTest::keyClick(&*dialog_, Qt::Key_F1);
    } else {
      // With this policy Qt builds the context menu from the widget's actions, so triggering the
      // action equals choosing the entry, with no popup to handle.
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

  void refusesToReplaceAFileThatIsNotADictionary() {
    WriteAll("ReadStrings.txt", "a\n");
    WriteAll("Dictionary.dic", "my notes\n");
    RunJob("buildPhrases");
    QCOMPARE(boxes_->shown.size(), size_t{1});
    QCOMPARE(boxes_->shown[0].box.icon, BoxIcon::kError);
    QCOMPARE(boxes_->shown[0].box.text,
             QString("Dictionary file %1/Dictionary.dic exists and is not a dictionary; nothing was done.")
                 .arg(QDir::currentPath()));
    // Refusal means the file is kept byte for byte and, as the next check shows, that no listing
    // was begun.
    QCOMPARE(ReadAll("Dictionary.dic"), QByteArray("my notes\n"));
    QVERIFY(!QFile::exists("WriteStrings.txt"));
  }

  void focusGoesBackToTheButtonThatRanTheJob() {
    WriteAll("ReadStrings.txt", "a\n");
    for (const char* button : {"buildPhrases", "listDictionary", "buildWords"}) {
      // click() alone does not move the focus, so it is set first. The button is disabled while
      // the job runs, which makes Qt take the focus away, and the dialog has to give it back.
      Button(button)->setFocus();
      RunJob(button);
      QCOMPARE(dialog_->focusWidget(), Button(button));
      // The next key goes to the button, not into a field in place of its text.
      QTest::keyClicks(dialog_->focusWidget(), "x");
      QCOMPARE(Field("dictFile")->text(), QString("Dictionary.dic"));
    }
  }

  void tellsTheWorkingFolder() {
    for (const char* field : {"readFile", "dictFile", "writeFile"}) {
      QVERIFY2(Field(field)->toolTip().contains(QDir::toNativeSeparators(QDir::currentPath())), field);
    }
  }

  void labelsTakeTheFocusToTheirFields() {
    // The Alt keys of the labels are shortcuts, which Qt matches only in the active window, and
    // QApplication::focusWidget() is likewise null while no window is active.
    dialog_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&*dialog_));
    for (auto [key, field] : {std::pair{Qt::Key_D, "dictFile"}, std::pair{Qt::Key_W, "writeFile"},
                              std::pair{Qt::Key_R, "readFile"}}) {
      QTest::keyClick(&*dialog_, key, Qt::AltModifier);
      QCOMPARE(QApplication::focusWidget(), Field(field));
    }
    // Every label needs a mnemonic and a buddy, and together they must cover the three fields once
    // each. Sorting makes the order in which the labels are found irrelevant.
    QStringList buddies;
    for (QLabel* label : dialog_->findChildren<QLabel*>()) {
      QVERIFY2(label->text().contains('&'), qPrintable(label->text()));
      buddies << label->buddy()->objectName();
    }
    buddies.sort();
    QCOMPARE(buddies, QStringList({"dictFile", "readFile", "writeFile"}));
  }

  void opensAtTheTemplatesSizeAndResizes() {
    const QSize opening = dialog_->size();
    QVERIFY(dialog_->minimumSize().width() < opening.width());
    QVERIFY(dialog_->minimumSize().height() < opening.height());
    QVERIFY(dialog_->maximumSize().width() > opening.width());
    // Smaller and larger, every control keeps its place inside the dialog: the read field right of its
    // label, the buttons below the fields.
    for (QSize size : {dialog_->minimumSize(), opening * 2}) {
      dialog_->resize(size);
      // The window system may apply a new size later, so the comparison is retried until it holds.
      QTRY_COMPARE(dialog_->size(), size);
      // Only direct children, since geometry() is relative to the parent and could not be compared
      // with the dialog's rectangle for deeper ones.
      for (QWidget* control : dialog_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QVERIFY2(dialog_->rect().contains(control->geometry()), qPrintable(control->objectName()));
      }
      QVERIFY(Field("readFile")->x() > Label("readFile")->geometry().right());
      QVERIFY(Button("buildPhrases")->y() > Field("writeFile")->geometry().bottom());
    }
  }

  void neverOpensLargerThanTheScreen() {
    // A font as large as a scale factor of 3 would make it.
    QFont large = QApplication::font();
    large.setPointSizeF(large.pointSizeF() * 3);
    QApplication::setFont(large);
    // A second dialog, made while the large font is in force and never shown: the size it has from
    // its constructor is what is checked.
    MainDialog dialog(*boxes_);
    // Put back before the checks, because a failing check returns at once and would leave the
    // large font to the tests that follow.
    QApplication::setFont(QFont());
    const QSize screen = dialog.screen()->availableGeometry().size();
    QVERIFY2(dialog.width() <= screen.width(), qPrintable(QString("%1 > %2").arg(dialog.width()).arg(screen.width())));
    QVERIFY(dialog.height() <= screen.height());
    QVERIFY(dialog.minimumWidth() <= screen.width());
  }

  // Run again on a screen of 1280 by 800 pixels at QT_SCALE_FACTOR=2 (see CMakeLists.txt), where the
  // template's size is wider than the screen.
  void opensWithinTheScreen() {
    const QRect screen = dialog_->screen()->availableGeometry();
    QVERIFY2(dialog_->width() <= screen.width(),
             qPrintable(QString("%1 wide on a screen of %2").arg(dialog_->width()).arg(screen.width())));
    QVERIFY(dialog_->height() <= screen.height());
  }

  void iconComesInLargeSizes() {
    const QList<QSize> sizes = ApplicationIcon().availableSizes();
    for (int side : {16, 32, 48, 64, 128, 256}) QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
  }

  void completesFileNamesOfTheWorkingFolder() {
    // Both names begin with "Di", but only the first matches the prefix asked for below.
    WriteAll("Dictionary-old.dic", "");
    WriteAll("Diary.txt", "");
    for (const char* field : {"readFile", "dictFile", "writeFile"}) {
      QCompleter* completer = Field(field)->completer();
      QVERIFY2(completer != nullptr, field);
      // The folder is read in the background: ask until it is.
      QTRY_COMPARE_WITH_TIMEOUT((completer->setCompletionPrefix("Dictionary-o"), completer->currentCompletion()),
                                QString("Dictionary-old.dic"), 5000);
    }
  }

  // The phase is compared as the bar's raw format: %p is QProgressBar's placeholder for the
  // percentage, so the rows do not depend on a number.
  void progressNamesItsPhase_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("lastPhase");
    QTest::newRow("phrases") << "buildPhrases" << "Listing %p%";
    QTest::newRow("list") << "listDictionary" << "Node dump %p%";
    QTest::newRow("words") << "buildWords" << "Node dump %p%";
  }

  void progressNamesItsPhase() {
    QFETCH(QString, button);
    QFETCH(QString, lastPhase);
    WriteAll("ReadStrings.txt", "cat\t1\n");
    if (button == "listDictionary") RunJob("buildPhrases");
    // Drops the box of the preparing build, so the last box can only come from the run under test.
    boxes_->shown.clear();
    RunJob(button);
    // At the final message the bar is full, in the job's last phase.
    const ScriptedBoxes::Shown& last = boxes_->shown.back();
    QCOMPARE(last.progressFormat, lastPhase);
    QVERIFY(last.progressMaximum > 0);
    QCOMPARE(last.progressValue, last.progressMaximum);
  }

  void commandLineFillsTheFields() {
    // Names fill the fields in the order read, dictionary, write; with two given, the write field
    // keeps its default. An unset exit status means that the dialog may open, while a fourth name
    // or an unknown option gives 2.
    DialogCommandLine line = ParseDialogCommandLine({"orrelin-gui", "in.txt", "my.dic"});
    QVERIFY(!line.exitStatus);
    dialog_->PrefillFileNames(line.fileNames);
    QCOMPARE(Field("readFile")->text(), QString("in.txt"));
    QCOMPARE(Field("dictFile")->text(), QString("my.dic"));
    QCOMPARE(Field("writeFile")->text(), QString("WriteStrings.txt"));
    QCOMPARE(ParseDialogCommandLine({"orrelin-gui", "a", "b", "c", "d"}).exitStatus, std::optional<int>(2));
    QCOMPARE(ParseDialogCommandLine({"orrelin-gui", "--bogus"}).exitStatus, std::optional<int>(2));
  }

  void helpAndVersionAnswerWithoutAWindow_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");
    QTest::newRow("--help") << "--help" << "Usage: ";
    QTest::newRow("-h") << "-h" << "Usage: orrelin-gui [options] [READ [DICT [WRITE]]]\n";
    QTest::newRow("--version") << "--version" << "orrelin-gui 1.0\n";
  }

  void helpAndVersionAnswerWithoutAWindow() {
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    // No display of any kind: the answer must not need one.
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too, since a platform such as offscreen would let the program create
    // its application without a display and hide the fault this test looks for.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    program.setProcessEnvironment(environment);
    program.start(ORRELIN_GUI_BINARY, {argument});
    QVERIFY(program.waitForFinished(10000));
    // Checked before the exit code, which means nothing if the program crashed.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QString output = QString::fromLocal8Bit(program.readAllStandardOutput());
    QVERIFY2(output.contains(expected), qPrintable(output));
  }

 private:
  // Fields and buttons are found by object name, so the names set in the dialog are part of what
  // these tests rely on. An unknown name gives null.
  QLineEdit* Field(const char* name) { return dialog_->findChild<QLineEdit*>(name); }
  QPushButton* Button(const QString& name) { return dialog_->findChild<QPushButton*>(name); }
  // Finds a label through the field it is buddy of, or null if the field has none.
  QLabel* Label(const char* field) {
    for (QLabel* label : dialog_->findChildren<QLabel*>()) {
      if (label->buddy() == Field(field)) return label;
    }
    return nullptr;
  }

  // Goes through key events as a user would. The field is emptied first so that the new name
  // replaces the default one.
  void Retype(const char* field, const QString& text) {
    Field(field)->selectAll();
    QTest::keyClick(Field(field), Qt::Key_Delete);
    QTest::keyClicks(Field(field), text);
  }

  // Clicks the button and waits until the job's last message is answered.
  void RunJob(const QString& button) {
    // The spy must exist before the click to record the signal. wait() runs the event loop, in
    // which the job's boxes are answered, and counts only a signal that arrives after it is
    // called, so the job must not finish inside click().
    QSignalSpy finished(&*dialog_, &MainDialog::jobFinished);
    Button(button)->click();
    QVERIFY(finished.wait(10000));
  }

  // Optional, so that init() can make each object anew for every test. Declared in the order of
  // dependence: even without cleanup() the dialog would be destroyed first and the folder last.
  std::optional<QTemporaryDir> folder_;
  QString previousFolder_;
  std::optional<ScriptedBoxes> boxes_;
  std::optional<MainDialog> dialog_;
};

}  // namespace orrelin

// Creates one QApplication for all tests in one process, which is why the current folder and the
// application font must be restored by whoever changes them. The moc file is included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(orrelin::MainDialogTest)
#include "main_dialog_test.moc"
