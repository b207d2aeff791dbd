// A program whose module is missing from ../lib/: one warning at start, no
// call through an unresolved function, every operation reports failure.
#include <QAction>
#include <QTest>
#include <QTreeWidget>

#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

class NoModule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nothing_is_bound()
    {
        QVERIFY(!QFile::exists(binding::module_path()));
        QVERIFY(!binding::loaded());
        QCOMPARE(binding::resolved_count(), 0);
        QVERIFY(!sC_Initialize && !sC_GetSlotList && !sC_Login && !sC_Finalize && !sM_GetUserInfo &&
                !sC_WaitForSlotEvent && !sC_CloseSession);
    }

    void every_call_fails()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikApi api(nullptr);
        api.TokenInitialize();
        QCOMPARE(api.TokenGetSession(), 1);
        QVERIFY(api.TokenGetInfo());
        CK_SESSION_INFO info;
        QCOMPARE(api.GetSession(1000, info), 1);
        QCOMPARE(api.TokenLogin(1000, "12345678", 8), 1);
        api.TokenLogout(1000);
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG found = 5;
        QCOMPARE(api.TokenFindObject(1000, nullptr, 0, handles, &found), 1);
        QCOMPARE(found, 0UL);
        QVERIFY(api.TokenGetAttributeValue(1000, 1, nullptr, 0) != CKR_OK);
        QCOMPARE(api.TokenChangeUserPin(1000, "12345678", 8, "87654321", 8), CK_RV(1));
        CK_SLOT_ID slot = 0;
        QCOMPARE(api.TokenWaitforEevent(&slot, 0), 1);
        QCOMPARE(api.TokenWaitforEevent(&slot, CKF_DONT_BLOCK), 1);
        unsigned char buf[16];
        QVERIFY(api.GetChallenge(1000, buf) != CKR_OK);
        unsigned char resp[16] = {};
        QVERIFY(api.UnlockUpin(1000, resp, 16, "12345678", 8, 0) != CKR_OK);
        QCOMPARE(api.SoPinUnlockUPin(1000, "12345678", 8, "87654321", 8, 0), 1);
        QCOMPARE(api.ChangeSoPin(1000, "12345678", 8, "87654321", 8), 1);
        QVERIFY(api.SetKeyName(1000, "x", 1) != CKR_OK);
        QVERIFY(api.delete_cert(1000, 1) != CKR_OK);
        QVERIFY(api.reload_obj(1000) != CKR_OK);
        M_USER_INFO ui;
        QVERIFY(api.get_pin_info(1, 0, ui) != CKR_OK);
        QVERIFY(api.deleteContainer(1000, "c") != CKR_OK);
        api.quit_thread();
        QCOMPARE(answers.seen.size(), 1);  // the constructor's warning
    }
    // Last: quitting ends every later event loop of the process.
    void one_warning_and_an_empty_window()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        {
            TavrikTools w;
            w.show();
            QCOMPARE(answers.seen.size(), 1);
            QCOMPARE(answers.seen[0].title, QStringLiteral("error"));
            QCOMPARE(answers.seen[0].text, QStringLiteral("Failed to DLL don't load!"));
            QCOMPARE(answers.seen[0].icon, QMessageBox::Warning);
            QCOMPARE(w.ui->treeWidget->topLevelItemCount(), 2);
            // The window names the cause, not a missing token; the text is
            // the language file's own.
            QVERIFY(!w.tr_key("no_module").isEmpty());
            QVERIFY(w.tr_key("no_module") != w.tr_key("no_device"));
            QCOMPARE(w.ui->treeWidget->topLevelItem(0)->text(0), w.tr_key("no_module"));
            // Refresh keeps saying so.
            QTest::mouseClick(w.ui->pushButton_Refresh, Qt::LeftButton);
            QCOMPARE(w.ui->treeWidget->topLevelItem(0)->text(0), w.tr_key("no_module"));
            // Without a module every wait fails; the thread reports it and
            // pauses instead of flooding the window (a spinning loop would
            // report thousands of times).
            int reports = 0;
            connect(&w.token_thread, &TokenThread::sendMessage, [&](long status) {
                QCOMPARE(status, 1L);
                ++reports;
            });
            QTest::qWait(2500);
            QVERIFY(reports >= 1);
            QVERIFY2(reports <= 10, qPrintable(QString::number(reports)));
            QVERIFY(w.token_thread.isRunning());
            tt::screenshot(&w, "main_window_no_module");
            answers.click(w.tr_key("DlgYes"));
            w.action_quit->trigger();
            QVERIFY(w.token_thread.isFinished());
        }
        QCOMPARE(answers.seen.size(), 2);
    }
};

QTEST_MAIN(NoModule)
#include "tst_no_module.moc"
