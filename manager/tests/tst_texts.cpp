// Interface texts: every key the program looks up is in every language file;
// the language change re-texts the window, is stored and survives a restart;
// the about page by edition and tool, with its links.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDesktopServices>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

namespace {

// The code part of each language_<code>.lng name. The key check below runs over this list, so a
// new language file is covered only once its code is added here.
const char* const kLanguageFiles[] = {"en", "cn", "pb", "xb", "rm"};

// The caller owns the returned object, which is why the callers below wrap it in a unique_ptr.
QSettings* open_language(const QString& base, const QString& code)
{
    auto* s = new QSettings(base + "/language/language_" + code + ".lng", QSettings::IniFormat);
    // Has to come before the first value is read: without a codec QSettings takes non-ASCII INI
    // bytes as Latin-1, and texts such as the Chinese ones would come back garbled.
    s->setIniCodec("UTF-8");
    return s;
}

// Reads the expected text straight from the language file, bypassing the program's own lookup. A
// missing key gives an empty string, not an error; every_key_in_every_language_file checks that
// keys exist.
QString file_text(const QString& base, const QString& code, const QString& key)
{
    std::unique_ptr<QSettings> s(open_language(base, code));
    return s->value("CAPTION/" + key).toString();
}

// Keys named in the program's sources: the literal argument of every text
// lookup, and every other identifier-like literal that some language file
// has as a key (tables of keys).
QSet<QString> keys_from_sources(const QStringList& known)
{
    QSet<QString> keys;
    // Matches the first literal of tr_key(, readFileData( or text( as a whole word, with or
    // without a string wrapper, so tr_key(QStringLiteral("About")) captures About. The backslash
    // before the last quote is needed: a bare bracket and quote there would end the raw string
    // early.
    const QRegularExpression lookup(QStringLiteral(
        R"((?:tr_key|readFileData|\btext)\(\s*(?:QStringLiteral\(|QString::fromLatin1\()?"([A-Za-z][A-Za-z0-9_]*)\")"));
    const QRegularExpression literal(QStringLiteral(R"("([A-Za-z][A-Za-z0-9_]*)\")"));
    // Without the Subdirectories flag the iterator stays in the top level of TT_SOURCE_DIR and
    // does not descend into its folders.
    QDirIterator it(QStringLiteral(TT_SOURCE_DIR), {"*.cpp", "*.h"}, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString src = QString::fromUtf8(f.readAll());
        // Lookup keys go in unfiltered, so that a key absent from every language file is still
        // reported. The bare literals in the next loop are mostly ordinary strings and count only
        // when some file knows them.
        for (auto m = lookup.globalMatch(src); m.hasNext();)
            keys.insert(m.next().captured(1));
        for (auto m = literal.globalMatch(src); m.hasNext();) {
            const QString k = m.next().captured(1);
            if (known.contains(k))
                keys.insert(k);
        }
    }
    return keys;
}

// The form's texts that come from the language file: widget -> key.
QList<QPair<QWidget*, QString>> form_texts(TavrikTools& w)
{
    Ui::TavrikTools* u = w.ui;
    // Keys must be spelled exactly as in the language files, odd spellings included. A widget left
    // out of this list is not checked by expect_language.
    return {
        {u->label_TokenNmae, "lbTokenNmae"},
        {u->pushButton_Logon, "btnLogon"},
        {u->label_LogonPin, "lbLogonPin"},
        {u->pushButton_Cancel, "btnCancel"},
        {u->label_KeyName, "lbSetKeyNameTitle"},
        {u->label_KeyName_KeyName, "lbSetKeyName"},
        {u->pushButton_KeyName_Set, "btSetKeyName"},
        {u->label_ModifyUserPin, "lbModifyUserPin"},
        {u->label_OldUPin, "lbOldUPin"},
        {u->label_NewUPin, "lbNewUPin"},
        {u->label_Confirm_NewUPin, "lbConfirmNewUPin"},
        {u->pushButton_SetUPin, "btnModifyPin"},
        {u->pushButton_Refresh, "btnRefresh"},
        {u->pushButton_RefreshObject, "btnRefreshObject"},
        {u->pushButton_Logout, "btnLogout"},
        {u->pushButton_ImprotCert, "btnImprotCert"},
        {u->pushButton_ExportCert, "btnExportCert"},
        {u->pushButton_DeleteCert, "delete_cert_true"},
        {u->label_RemoteUnlock, "lbRemoteUnlock"},
        {u->label_challengeCode, "lbchallengeCode"},
        {u->label_ResponseCode, "lbResponseCode"},
        {u->label_NewUserPin, "lbNewUserPin"},
        {u->label_ConfirmPIN, "lbConfirmPIN"},
        {u->pushButton_GenerateChallengeCode, "btnGenerateChallengeCode"},
        {u->pushButton_Unlock, "btnUnlock"},
        {u->label_ModifyAdminPin, "ModifyAdminPin"},
        {u->label_OldAdminPin, "labelOldAdminPin"},
        {u->label_NewAdminPin, "labelNewAdminPin"},
        {u->label_ConfirmAdminPin, "labelConfirmAdminPin"},
        {u->pushButton_SetSoPin, "btnChangeSOPin"},
        {u->label_Unlock_Pin, "labelUnlockPin"},
        {u->label_Unlock_OldAdminPin, "labelUnlockOldAdminPin"},
        {u->label_Unlock_NewUserPin, "labelUnlockNewUserPin"},
        {u->label_Unlock_ConfirmUserPin, "labelUnlockConfirmUserPin"},
        {u->pushButton_UnlockUserPin, "btnUnlockPin"},
        {u->label_WebHead, "lbWebHead"},
        {u->label_EmailHead, "lbEmailHead"},
        {u->label_WebHead_2, "lbWebHead2"},
        {u->label_WebHead_3, "lbEmailHead2"},
        {u->label_RightsReserved, "lbRightsReserved"},
    };
}

// A widget that is neither a label nor a button yields an empty string, so other kinds of widget
// need a branch here before they go into form_texts.
QString shown_text(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    return QString();
}

// Every form text, the window title and the tree's About item in one language.
void expect_language(TavrikTools& w, const QString& base, const QString& code)
{
    // A failing QCOMPARE marks the test as failed but returns only from this helper; the calling
    // test carries on with its next statement.
    for (const auto& p : form_texts(w))
        QCOMPARE(shown_text(p.first), file_text(base, code, p.second));
    QCOMPARE(w.windowTitle(), file_text(base, code, "winTitle"));
    QTreeWidget* tree = w.ui->treeWidget;
    // With an empty tree the index below would be -1, topLevelItem would return null and the test
    // would crash instead of failing.
    QVERIFY(tree->topLevelItemCount() >= 1);
    QCOMPARE(tree->topLevelItem(tree->topLevelItemCount() - 1)->text(0), file_text(base, code, "About"));
    QCOMPARE(w.ui->label_Language->text(), file_text(base, code, "LanguageInfo"));
}

// Opens the configuration afresh, so it sees what was written to the file and not what the window
// holds in memory. The group is the current tool type, the same one BaseDir::set writes to.
QString stored_language(const tt::BaseDir& base)
{
    QSettings s(base.config(), QSettings::IniFormat);
    s.setIniCodec("UTF-8");
    return s.value(g_currentToolType + "/language").toString();
}

void choose_language(TavrikTools& w, const QString& text)
{
    QComboBox* box = w.ui->comboBox_Language;
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable("no language item " + text));
    // As a user does: open the list, move to the item, press Return.
    box->showPopup();
    // Choosing through the popup's view makes the combo box emit its activated signal, which a
    // plain setCurrentIndex on the box would not do.
    QAbstractItemView* view = box->view();
    view->setCurrentIndex(box->model()->index(index, 0));
    QTest::keyClick(view, Qt::Key_Return);
    QApplication::processEvents();
}

}  // namespace

// Captures what the about page asks the desktop to open.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public Q_SLOTS:
    // Called by its name, as registered with setUrlHandler, so the slot's name and its QUrl
    // parameter must stay as they are.
    void open(const QUrl& url) { opened << url.toString(); }
};

// The card and the URL handlers are set up once for the whole run, while each test makes its own
// BaseDir before any window, because the BaseDir constructor points the program's globals at the
// new folder.
class Texts : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;
    // A member so that it lives through the whole run: the handlers registered in initTestCase
    // keep pointing at it.
    UrlSink sink;

private Q_SLOTS:
    void initTestCase()
    {
        // If this fails in initTestCase, Qt Test runs none of the test functions.
        QVERIFY(tt::prepare_card("Texts Token", "SN-TEXTS-0000001", &so_pin, &user_pin));
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &sink, "open");
    }

    void every_key_in_every_language_file()
    {
        tt::BaseDir base;
        std::unique_ptr<QSettings> en(open_language(base.path(), "en"));
        QStringList known;
        for (const char* code : kLanguageFiles) {
            std::unique_ptr<QSettings> s(open_language(base.path(), code));
            // Inside the group childKeys gives bare names such as About, the form in which the
            // sources spell them. The list is the union over the files, so a key used in the
            // sources and found in one language is then demanded of all.
            s->beginGroup("CAPTION");
            known += s->childKeys();
        }
        const QSet<QString> keys = keys_from_sources(known);
        // Guards against a vacuous pass: with a wrong source folder or a broken pattern the key
        // set would be empty and the loops below would check nothing.
        QVERIFY2(keys.size() >= 40, qPrintable(QString::number(keys.size()) + " keys found in the sources"));
        for (const char* code : kLanguageFiles) {
            std::unique_ptr<QSettings> s(open_language(base.path(), code));
            QCOMPARE(s->status(), QSettings::NoError);
            for (const QString& k : keys)
                QVERIFY2(!s->value("CAPTION/" + k).toString().isEmpty(),
                         qPrintable(QString("key %1 missing or empty in language_%2.lng").arg(k, code)));
        }
    }

    // Languages the user tool's combo box does not offer are still selected
    // by the configuration; each is shown for review.
    void each_language_from_the_configuration()
    {
        // Stored number against the file it selects; 0 and 2 both lead to English.
        const struct {
            const char* number;
            const char* code;
        } cases[] = {{"0", "en"}, {"1", "cn"}, {"2", "en"}, {"3", "pb"}, {"4", "xb"}, {"5", "rm"}};
        for (const auto& c : cases) {
            tt::BaseDir base;
            base.set("language", c.number);
            // Created before the window, so that a modal dialog opened during start-up is answered
            // instead of blocking the test.
            tt::Answerer answers;
            TavrikTools w;
            w.show();
            expect_language(w, base.path(), c.code);
            tt::screenshot(&w, QString("main_window_language_%1_%2").arg(c.number, c.code));
            w.AboutShow();
            tt::screenshot(&w, QString("about_page_language_%1_%2").arg(c.number, c.code));
        }
    }

    void switching_language_retexts_and_is_stored()
    {
        tt::BaseDir base;
        // With 0 the combo box offers LanguageRM beside LanguageEN; with 1 it offers LanguageEN
        // alone, and the choice below would find no item.
        base.set("perm_use", "0");
        base.set("language", "2");
        {
            tt::Answerer answers;
            TavrikTools w;
            w.show();
            expect_language(w, base.path(), "en");
            // The item is looked up by its text in the language now shown, because the list itself
            // is re-texted: "en" supplies the name here, "rm" on the way back.
            choose_language(w, file_text(base.path(), "en", "LanguageRM"));
            QCOMPARE(stored_language(base), QStringLiteral("5"));
            expect_language(w, base.path(), "rm");
            QCOMPARE(w.ui->comboBox_Language->currentText(), file_text(base.path(), "rm", "LanguageRM"));
            QVERIFY(answers.seen.isEmpty());
        }
        {
            tt::Answerer answers;
            TavrikTools w;  // a restart keeps the language
            w.show();
            expect_language(w, base.path(), "rm");
            // The button's place and width depend on the language as well: x 320 and width 140
            // here, x 350 and width 91 once English is back.
            QCOMPARE(w.ui->pushButton_Refresh->geometry(), QRect(320, 277, 140, 30));
            choose_language(w, file_text(base.path(), "rm", "LanguageEN"));
            QCOMPARE(stored_language(base), QStringLiteral("2"));
            expect_language(w, base.path(), "en");
            QCOMPARE(w.ui->pushButton_Refresh->geometry(), QRect(350, 277, 91, 30));
        }
    }

    void a_language_that_cannot_be_stored_is_reported()
    {
        tt::BaseDir base;
        // A folder where the file should be: it reads as empty and cannot be written.
        QFile::remove(base.config());
        // The file is removed first because mkpath cannot make a folder where a file of that name
        // exists.
        QVERIFY(QDir().mkpath(base.config()));
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        expect_language(w, base.path(), "en");
        choose_language(w, file_text(base.path(), "en", "LanguageRM"));
        // Waits instead of comparing at once, since the box is recorded by the Answerer's timer,
        // which may fire after choose_language returns.
        QTRY_COMPARE(answers.seen.size(), 1);
        QCOMPARE(answers.seen[0].text, file_text(base.path(), "en", "LanguageSaveError"));
        // The switch must not happen halfway: when storing fails, the message and every checked
        // text stay in English.
        expect_language(w, base.path(), "en");
        QCOMPARE(w.ini_file.GetType(), 0L);
    }

    void about_page_by_tool_and_its_links()
    {
        tt::BaseDir base;
        base.set("label_WebInfo", "www.example.org/info");
        base.set("label_EmailInfo", "help@example.org");
        base.set("label_About_image_logo", "/images/logo.png");
        QVERIFY(QDir().mkpath(base.path() + "/images"));
        QVERIFY(QFile::copy(QStringLiteral(TT_BUILD_DIR "/images/logo.png"), base.path() + "/images/logo.png"));
        for (const char* perm : {"0", "1"}) {
            base.set("perm_use", perm);
            tt::Answerer answers;
            TavrikTools w;
            w.show();
            w.AboutShow();
            QCOMPARE(w.ui->stackedWidget->currentIndex(), 7);
            QStringList items;
            for (int i = 0; i < w.ui->comboBox_Language->count(); ++i)
                items << w.ui->comboBox_Language->itemText(i);
            QStringList want{file_text(base.path(), "en", "LanguageEN")};
            // Wrapped in QByteArray to compare the characters; comparing two const char pointers
            // with == would compare addresses.
            if (QByteArray(perm) == "0")
                want << file_text(base.path(), "en", "LanguageRM");
            QCOMPARE(items, want);
            // isHidden is true only for a widget hidden itself, whereas isVisible would also be
            // false because of a hidden parent.
            QVERIFY(w.ui->label_WebHead_2->isHidden());
            QVERIFY(w.ui->label_dzyj->isHidden());
            QVERIFY(w.ui->label_WebInfo->text().contains("href=\"www.example.org/info\""));
            QVERIFY(w.ui->label_EmailInfo->text().contains("href=\"mailto:help@example.org\""));
            QVERIFY(!w.ui->label_About_image_logo->pixmap(Qt::ReturnByValue).isNull());
            tt::screenshot(&w, QString("about_page_perm_use_%1").arg(perm));

            // The sink is shared by both passes; without clearing, the second would find four
            // addresses instead of two.
            sink.opened.clear();
            emit w.ui->label_WebInfo->linkActivated("www.example.org/info");
            emit w.ui->label_EmailInfo->linkActivated("mailto:help@example.org");
            QCOMPARE(sink.opened, (QStringList{"http://www.example.org/info", "mailto:help@example.org"}));
        }
        base.set("label_About_image_logo", "");
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        w.AboutShow();
        QVERIFY(w.ui->label_About_image_logo->isHidden());
    }
};

// Creates the QApplication and runs the private slots in the order they are declared. The moc
// include after it is needed because the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(Texts)
#include "tst_texts.moc"
