// The main window against the virtual token: start-up by tool, the token
// tree, insertion and removal, sessions over many refreshes, the keyboard
// filter, closing and quitting from the tray.
#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

namespace {

// Texts of the direct children only, in tree order, so comparing with a list checks the order of
// the pages as well.
QStringList children_of(QTreeWidgetItem* item)
{
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i)
        out << item->child(i)->text(0);
    return out;
}

// A missing item gives an empty string, so the polling checks can call this while the tree is
// being rebuilt. Trimming removes the blanks that pad a PKCS #11 label to 32 characters.
QString top_text(TavrikTools& w, int i)
{
    QTreeWidgetItem* item = w.ui->treeWidget->topLevelItem(i);
    return item ? item->text(0).trimmed() : QString();
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they share one card. A test that
// changes the card or the reader has to put it back, and quit_from_tray() has to stay last.
class Startup : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;

private Q_SLOTS:
    void initTestCase() { QVERIFY(tt::prepare_card("Startup Token", "SN-START-0000001", &so_pin, &user_pin)); }

    // A test that took the token away brings it back.
    void cleanup()
    {
        // A failed check returns from its test at once, so
        // insertion_and_removal_reach_the_window() may never get to its own "reader-on". After a
        // pass there is nothing to undo.
        if (QTest::currentTestFailed())
            vtoken::harness_command("reader-on");
    }

    void module_is_bound()
    {
        QVERIFY(binding::loaded());
        QCOMPARE(binding::resolved_count(), 27);
        // Only the end is compared, as the folder before it depends on where the program runs. The
        // "/bin/../lib" part must stay as it is: a normalised path would fail.
        QVERIFY(binding::module_path().endsWith("/bin/../lib/libqx_velquiste_pkcs11.so"));
    }

    // Only the exact value "1" selects the admin tool; another number, an empty value and plain
    // text all fall back to the user tool.
    void tool_by_configuration_data()
    {
        QTest::addColumn<QString>("perm_use");
        QTest::addColumn<bool>("admin");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("2") << "2" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("text") << "yes" << false;
    }
    void tool_by_configuration()
    {
        QFETCH(QString, perm_use);
        QFETCH(bool, admin);
        tt::BaseDir base;
        // Written before the window is built, since the checks look at what start-up made of it.
        base.set("perm_use", perm_use);
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        // The global is compared with 1 alone, so the test does not depend on which other value
        // stands for the user tool.
        QCOMPARE(g_admin_or_user == 1, admin);
        QCOMPARE(w.windowTitle(), w.tr_key(admin ? "winTitle2" : "winTitle"));
        QCOMPARE(w.tray_icon->toolTip(), w.windowTitle());
        QCOMPARE(w.ui->treeWidget->topLevelItemCount(), 2);
        QCOMPARE(top_text(w, 0), QStringLiteral("Startup Token"));
        QCOMPARE(top_text(w, 1), w.tr_key("About"));
        // The four pages both tools have. The admin tool adds two at the end, so "1" expects six
        // entries and the other rows four, in this order.
        QStringList pages = {w.tr_key("ChangeUserPIN"), w.tr_key("KeyLableName"), w.tr_key("Certificates"),
                             w.tr_key("RemoteUnlock")};
        if (admin)
            pages << w.tr_key("ModifyAdminPin") << w.tr_key("UnLockPin");
        QCOMPARE(children_of(w.ui->treeWidget->topLevelItem(0)), pages);
        // The first token is shown in the information table.
        QVERIFY(w.current_session != 0);
        // Column 1 holds the values: row 0 the label and row 3 the serial, both padded with blanks
        // by the module.
        QCOMPARE(w.ui->ShowTokenDevInfo->item(0, 1)->text().trimmed(), QStringLiteral("Startup Token"));
        QCOMPARE(w.ui->ShowTokenDevInfo->item(3, 1)->text().trimmed(), QStringLiteral("SN-START-0000001"));
        tt::screenshot(&w, admin ? "main_window_admin" : "main_window");
        // Start-up with a good token must ask and report nothing; if it does, the failure shows
        // the texts.
        QVERIFY2(answers.seen.isEmpty(), qPrintable(answers.take().join("; ")));
    }

    void rule_labels_follow_configuration_data()
    {
        QTest::addColumn<QString>("complexity");
        QTest::addColumn<bool>("shown");
        QTest::newRow("on") << "1" << true;
        QTest::newRow("off") << "0" << false;
        // A missing value counts as off, the same as "0".
        QTest::newRow("none") << "" << false;
    }
    void rule_labels_follow_configuration()
    {
        QFETCH(QString, complexity);
        QFETCH(bool, shown);
        tt::BaseDir base;
        base.set("complexity", complexity);
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        for (const char* name :
             {"label_low_case", "label_up_case_admin", "label_number_case_admin_2", "label_symbols_case_admin_3"}) {
            QWidget* l = w.findChild<QWidget*>(name);
            QVERIFY(l);
            // isHidden() reads the label's own flag. isVisible() would also be false for a label
            // whose page is not the current one, whatever the configuration says.
            QCOMPARE(!l->isHidden(), shown);
        }
    }

    // The token leaves with its reader (a USB token is its own reader).
    void insertion_and_removal_reach_the_window()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        QCOMPARE(top_text(w, 0), QStringLiteral("Startup Token"));
        QCOMPARE(vtoken::harness_command("reader-off"), 0);
        // The window learns of the removal some time after the command returns, so this polls for
        // up to 30 seconds with events running.
        QTRY_COMPARE_WITH_TIMEOUT(top_text(w, 0), w.tr_key("no_device"), 30000);
        // The "no_device" entry takes the token's place, so the count stays at two.
        QCOMPARE(w.ui->treeWidget->topLevelItemCount(), 2);
        QCOMPARE(top_text(w, 1), w.tr_key("About"));
        QCOMPARE(w.ui->stackedWidget->currentIndex(), 0);
        // The cell itself is gone, not just its text, so code reading the table without a token
        // must expect null.
        QVERIFY(!w.ui->ShowTokenDevInfo->item(0, 1));
        tt::screenshot(&w, "main_window_no_token");
        QCOMPARE(vtoken::harness_command("reader-on"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(top_text(w, 0), QStringLiteral("Startup Token"), 30000);
        QCOMPARE(w.ui->ShowTokenDevInfo->item(0, 1)->text().trimmed(), QStringLiteral("Startup Token"));
    }

    void refreshes_leave_no_session_behind()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        CK_SESSION_HANDLE first = w.current_session;
        QVERIFY(first != 0);
        for (int i = 0; i < 100; ++i)
            QTest::mouseClick(w.ui->pushButton_Refresh, Qt::LeftButton);
        // With one token present its entry is the first in the map. The map must not be empty
        // here, as firstKey() needs an entry.
        CK_SESSION_HANDLE last = g_map_sn_handle.value(g_map_sn_handle.firstKey());
        // The loop below counts upward from first, so it relies on the module giving out rising
        // handles. If first were 1 and last 101, it would ask about 1 to 100.
        QVERIFY(last > first);
        QCOMPARE(w.current_session, last);
        CK_SESSION_INFO info;
        QCOMPARE(sC_GetSessionInfo(last, &info), CKR_OK);
        // Every earlier handle is closed in the module.
        int open = 0;
        // Any answer but "invalid handle" counts as open, other errors included, so an odd reply
        // cannot pass for a closed session.
        for (CK_SESSION_HANDLE h = first; h < last; ++h)
            if (sC_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID)
                ++open;
        QCOMPARE(open, 0);
        // A logon survives the refresh that replaces its session.
        QCOMPARE(w.api.TokenLogin(last, user_pin.toLatin1().constData(), user_pin.size()), 0);
        QTest::mouseClick(w.ui->pushButton_Refresh, Qt::LeftButton);
        // In PKCS #11 a logon is shared by the application's sessions with a token and ends when
        // the last one closes. A refresh that closed the old session before opening the new one
        // would lose it, unless it logged in again.
        QVERIFY(sC_GetSessionInfo(w.current_session, &info) == CKR_OK);
        // This state also shows that the new session is read-write, which changing a PIN needs.
        QCOMPARE(info.state, CKS_RW_USER_FUNCTIONS);
        w.api.TokenLogout(w.current_session);
    }

    void keyboard_filter()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        // Page 1 holds the user PIN fields; a widget on a page that is not shown would not take
        // part in the Tab order.
        w.ui->stackedWidget->setCurrentIndex(1);
        w.activateWindow();
        w.ui->lineEdit_Confirm_NewUPin->setFocus();
        QTest::keyClick(w.ui->lineEdit_Confirm_NewUPin, Qt::Key_Tab);
        // The window's own focusWidget() remembers which child was focused last, so the check
        // holds even where the desktop does not activate the window.
        QCOMPARE(w.focusWidget(), static_cast<QWidget*>(w.ui->pushButton_SetUPin));
        // Return on the button is one click: one warning about the empty PINs.
        int clicks = 0;
        connect(w.ui->pushButton_SetUPin, &QPushButton::clicked, [&] { ++clicks; });
        QTest::keyClick(w.ui->pushButton_SetUPin, Qt::Key_Return);
        // If both the filter and the button acted on the key, this would be 2.
        QCOMPARE(clicks, 1);
        QTRY_COMPARE(answers.seen.size(), 1);
        QCOMPARE(answers.take(), QStringList{w.tr_key("PassMinLen")});
    }

    void close_cancel_keeps_running()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        QVERIFY(!w.close());  // the default answer is Cancel
        QCOMPARE(answers.seen.size(), 1);
        // The window adds three blanks to the translated text, and the comparison is exact.
        QCOMPARE(answers.seen[0].text, w.tr_key("ExitInfo") + "   ");
        QCOMPARE(answers.seen[0].buttons.size(), 2);
        QVERIFY(w.isVisible());
        QVERIFY(w.token_thread.isRunning());
        // g_exit is 1 while the program is to go on and 0 once it is to end.
        QCOMPARE(g_exit.load(), 1);
    }

    void close_yes_then_destruction_finalises()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        {
            TavrikTools w;
            w.show();
            // The answer is set up first, because close() does not return until the question has
            // been answered.
            answers.click(w.tr_key("DlgYes"));
            QVERIFY(w.close());
            // Closing alone does not stop the thread; that happens when the window is destroyed at
            // the end of this block.
            QVERIFY(w.token_thread.isRunning());
        }
        QCOMPARE(g_exit.load(), 0);
        CK_ULONG count = 0;
        // Used as a probe: after C_Finalize the module must refuse every call but a few with this
        // code. The next window has to initialise it again.
        QCOMPARE(sC_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    }

    void tray_actions()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.hide();
        // The list is compared as a whole, so order counts too.
        QCOMPARE(w.tray_menu->actions(), (QList<QAction*>{w.action_show_main, w.action_about, w.action_quit}));
        QCOMPARE(w.action_quit->text(), w.tr_key("taskbarQuit"));
        w.action_about->trigger();
        QVERIFY(w.isVisible());
        QCOMPARE(w.ui->stackedWidget->currentIndex(), 7);
        w.hide();
        w.action_show_main->trigger();
        QVERIFY(w.isVisible());
        // Goes back to page 0 although the about page, 7, was the last one shown.
        QCOMPARE(w.ui->stackedWidget->currentIndex(), 0);
        w.hide();
        // Calls the slot directly, so the test needs no tray icon on the screen.
        w.activeTray(QSystemTrayIcon::DoubleClick);
        QVERIFY(w.isVisible());
    }
    // The module pads a missing serial with blanks; such a token is listed.
    void token_without_serial_is_listed()
    {
        QVERIFY(tt::prepare_card("No Serial", "", nullptr, nullptr));
        {
            // The block ends the window's life before the card is prepared again below.
            tt::BaseDir base;
            tt::Answerer answers;
            TavrikTools w;
            w.show();
            QCOMPARE(w.ui->treeWidget->topLevelItemCount(), 2);
            QCOMPARE(top_text(w, 0), QStringLiteral("No Serial"));
            QCOMPARE(top_text(w, 1), w.tr_key("About"));
            QCOMPARE(w.ui->ShowTokenDevInfo->item(0, 1)->text().trimmed(), QStringLiteral("No Serial"));
            // The four pages common to both tools, so a missing serial costs the token none of
            // them.
            QCOMPARE(w.ui->treeWidget->topLevelItem(0)->childCount(), 4);
        }
        // Gives the shared card its usual label and serial again.
        QVERIFY(tt::prepare_card("Startup Token", "SN-START-0000001", nullptr, nullptr));
    }

    // Last: quitting ends every later event loop of the process.
    void quit_from_tray()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.hide();
        // Cancel: shown for the question, hidden again.
        answers.click(w.tr_key("DlgCancel"));
        w.action_quit->trigger();
        QCOMPARE(answers.seen.size(), 1);
        QVERIFY(w.isHidden());
        QVERIFY(w.token_thread.isRunning());
        // Yes: the thread ends first, then the module is finalised.
        answers.click(w.tr_key("DlgYes"));
        w.action_quit->trigger();
        QCOMPARE(answers.seen.size(), 2);
        QCOMPARE(g_exit.load(), 0);
        // Checked while the window still exists: unlike closing, quitting ends the thread and
        // finalises the module itself and does not leave that to the destructor.
        QVERIFY(w.token_thread.isFinished());
        CK_ULONG count = 0;
        QCOMPARE(sC_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
};

QTEST_MAIN(Startup)
#include "tst_startup.moc"
