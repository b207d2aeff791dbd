// Refresh shows what the token holds now: PIN rules ("PINLimit") and a
// certificate that another program (pkcs11-tool) writes while the manager
// runs, with no restart.
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <functional>

#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

namespace {

// Adjacent raw literals join into one JSON array with an entry per PIN kind. The numbers differ
// between the entries on purpose of the checks below: MaxLen is 20 for sopin and 16 for upin,
// SpecialChar is 1 and 0.
const char kRules[] =
    R"({"PINLimit":[{"name":"sopin","MinLen":8,"MaxLen":20,"Lowercase":0,"Uppercase":0,"Numeral":2,)"
    R"("SpecialChar":1,"ChengPIN_Init":0,"ChengPIN_Unlock":0},)"
    R"({"name":"upin","MinLen":8,"MaxLen":16,"Lowercase":1,"Uppercase":1,"Numeral":1,"SpecialChar":0,)"
    R"("ChengPIN_Init":0,"ChengPIN_Unlock":0}]})";

// Runs a shell command in a folder; its exit status and output.
int sh(const QString& dir, const QString& cmd, QString* out = nullptr)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    // Error output goes into the same stream, so the text a failed check prints holds the
    // command's own complaint.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("/bin/sh", {"-c", cmd});
    // Waits up to 300 seconds, longer than the 120 seconds tool() allows pkcs11-tool, so a hanging
    // tool is ended by timeout first.
    p.waitForFinished(300000);
    if (out)
        *out = QString::fromLocal8Bit(p.readAll());
    // A shell that crashed gives -1, which cannot be taken for success.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

class Refresh : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;
    // Working folder of every command here, so rules.json and cert.der can be named without a
    // path. It is removed with the test object.
    QTemporaryDir files;

    // pkcs11-tool on the module, logged in as the user.
    int tool(const QString& args, QString* out)
    {
        // A sanitizer build of the module needs its runtime loaded first.
        QString preload = *TT_CLIENT_PRELOAD
                              ? QString("env LD_PRELOAD='%1' ASAN_OPTIONS=detect_leaks=0 ").arg(TT_CLIENT_PRELOAD)
                              : QString();
        // timeout comes before the preload text, so LD_PRELOAD reaches pkcs11-tool and not timeout
        // itself. With no preload the command starts "timeout 120 pkcs11-tool".
        return sh(files.path(),
                  QString("timeout 120 %1pkcs11-tool --module '%2' --login --pin '%3' %4")
                      .arg(preload, binding::module_path(), user_pin, args),
                  out);
    }
    QTreeWidgetItem* page(TavrikTools* w, const char* key)
    {
        // Null when the tree is empty; the loop condition covers that and the result is null, as
        // for a page that is not listed.
        QTreeWidgetItem* token = w->ui->treeWidget->topLevelItem(0);
        for (int i = 0; token && i < token->childCount(); ++i)
            if (token->child(i)->text(0) == w->tr_key(key))
                return token->child(i);
        return nullptr;
    }
    bool open_page(TavrikTools* w, const char* key)
    {
        QTreeWidgetItem* it = page(w, key);
        if (!it)
            return false;
        // The rectangle is in viewport coordinates, so the click must go to the viewport and not
        // to the tree widget. The token has to be expanded for its pages to have a rectangle.
        QRect r = w->ui->treeWidget->visualItemRect(it);
        QTest::mouseClick(w->ui->treeWidget->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
        return true;
    }
    // Every entry of the certificates tree, depth first.
    QStringList certificate_rows(TavrikTools* w)
    {
        QStringList rows;
        // The lambda calls itself, so it needs a named std::function captured by reference.
        std::function<void(QStandardItem*)> walk = [&](QStandardItem* it) {
            rows << it->text();
            // Only column 0 is followed, and a cell that was never set is null.
            for (int r = 0; r < it->rowCount(); ++r)
                if (it->child(r))
                    walk(it->child(r));
        };
        for (int r = 0; r < w->cert_model->rowCount(); ++r)
            walk(w->cert_model->item(r));
        return rows;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tt::prepare_card("Refresh Token", "SN-REFRESH-00001", &so_pin, &user_pin));
        QVERIFY(files.isValid());
        QDir().mkpath(files.path() + "/home");
        // Set before a window or a child process exists; the processes started later inherit it.
        qputenv("HOME", (files.path() + "/home").toLocal8Bit());
        QFile rules(files.path() + "/rules.json");
        QVERIFY(rules.open(QIODevice::WriteOnly));
        // Writes up to the terminating zero, which stays out of the file.
        rules.write(kRules);
        rules.close();
        // The common name is the text looked for in the certificates tree at the end. With -nodes
        // openssl asks for no passphrase.
        QCOMPARE(sh(files.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout cert.key -days 30 "
                                  "-subj '/CN=Written While Running' -outform DER -out cert.der"),
                 0);
    }

    void rules_and_certificate_written_while_running()
    {
        tt::BaseDir base;
        base.set("perm_use", "1");
        base.set("complexity", "1");
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        QVERIFY(w.current_session != 0);
        // Nothing on the token yet: no rules, no certificates.
        QVERIFY(open_page(&w, "ChangeUserPIN"));
        // State 3 goes with a token without rules; the same page gives 2 once they are read.
        QCOMPARE(w.complexity_state, 3);
        QByteArray pin = user_pin.toLatin1();
        QCOMPARE(w.api.TokenLogin(w.current_session, pin.constData(), pin.size()), 0);
        QVERIFY(open_page(&w, "Certificates"));
        QCOMPARE(w.ui->stackedWidget->currentIndex(), 8);
        QVERIFY(certificate_rows(&w).isEmpty());

        // Another program writes the rules and a certificate.
        QString out;
        QVERIFY2(tool("--write-object rules.json --type data --label PINLimit", &out) == 0, qPrintable(out));
        QVERIFY2(tool("--write-object cert.der --type cert --label 'Written While Running' --id 0a1b", &out) == 0,
                 qPrintable(out));

        QTest::mouseClick(w.ui->pushButton_Refresh, Qt::LeftButton);
        QVERIFY(w.current_session != 0);
        QVERIFY(open_page(&w, "ChangeUserPIN"));
        QCOMPARE(w.complexity_state, 2);
        // Catches swapped entries too: upin would then have MaxLen 20 and sopin SpecialChar 0.
        QCOMPARE(w.upin_expression.MaxLen, 16);
        QCOMPARE(w.sopin_expression.SpecialChar, 1);
        // A PIN against the rules is refused now.
        QTest::keyClicks(w.ui->lineEdit_OldUPin, user_pin);
        // Eight characters satisfy MinLen 8, with seven lowercase letters and one numeral, but
        // upin also asks for one uppercase letter.
        QTest::keyClicks(w.ui->lineEdit_NewUPin, "abcdefg1");
        QTest::keyClicks(w.ui->lineEdit_Confirm_NewUPin, "abcdefg1");
        // The result is dropped; the call is there so that the next take() gives only the message
        // of this click.
        answers.take();
        QTest::mouseClick(w.ui->pushButton_SetUPin, Qt::LeftButton);
        QCOMPARE(answers.take(), QStringList{w.tr_key("complexity_set_error")});

        // The certificate shows on the certificates page.
        CK_SESSION_INFO info;
        // The earlier logon may have survived the refresh, and PKCS #11 refuses a second login of
        // a logged-in user, so log in only when the state asks for it.
        if (w.api.GetSession(w.current_session, info) != 0 || info.state != CKS_RW_USER_FUNCTIONS)
            QCOMPARE(w.api.TokenLogin(w.current_session, pin.constData(), pin.size()), 0);
        QVERIFY(open_page(&w, "Certificates"));
        QCOMPARE(w.ui->stackedWidget->currentIndex(), 8);
        // Polls while events run, since the rows need not be there when the click returns.
        QTRY_VERIFY(!certificate_rows(&w).isEmpty());
        QVERIFY2(certificate_rows(&w).join("|").contains("Written While Running"),
                 qPrintable(certificate_rows(&w).join("|")));
    }
};

QTEST_MAIN(Refresh)
#include "tst_refresh.moc"
