// The main window form: sizes, places, limits, page order, tab order, the
// form's own connections and built-in texts.
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>

#include "ui_tavriktools.h"

class Form : public QObject {
    Q_OBJECT
    QMainWindow window;
    Ui::TavrikTools ui;

    template <typename T = QWidget>
    T* child(const char* name)
    {
        return window.findChild<T*>(QLatin1String(name));
    }

private Q_SLOTS:
    void initTestCase() { ui.setupUi(&window); }

    void window_is_fixed()
    {
        QCOMPARE(window.minimumSize(), QSize(679, 472));
        QCOMPARE(window.maximumSize(), QSize(679, 472));
        QCOMPARE(window.windowTitle(), QStringLiteral("TavrikTools"));
    }

    void places_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("place");
        QTest::newRow("banner") << "label" << QRect(0, 0, 681, 91);
        QTest::newRow("tree") << "treeWidget" << QRect(10, 90, 191, 321);
        QTest::newRow("stack") << "stackedWidget" << QRect(210, 90, 461, 321);
        QTest::newRow("table") << "ShowTokenDevInfo" << QRect(0, 0, 461, 271);
        QTest::newRow("refresh") << "pushButton_Refresh" << QRect(360, 280, 91, 30);
        QTest::newRow("set upin") << "pushButton_SetUPin" << QRect(150, 260, 150, 23);
        QTest::newRow("label set") << "pushButton_KeyName_Set" << QRect(160, 190, 150, 23);
        QTest::newRow("logon") << "pushButton_Logon" << QRect(130, 210, 101, 31);
        QTest::newRow("cancel") << "pushButton_Cancel" << QRect(260, 210, 91, 31);
        QTest::newRow("set so pin") << "pushButton_SetSoPin" << QRect(160, 280, 150, 23);
        QTest::newRow("unblock upin") << "pushButton_UnlockUserPin" << QRect(160, 280, 150, 23);
        QTest::newRow("language") << "comboBox_Language" << QRect(190, 40, 111, 22);
        QTest::newRow("cert tree") << "treeView_ShowCertObject" << QRect(0, 0, 461, 271);
        QTest::newRow("delete cert") << "pushButton_DeleteCert" << QRect(366, 280, 92, 30);
        QTest::newRow("logo") << "label_About_image_logo" << QRect(20, 180, 431, 81);
    }
    void places()
    {
        QFETCH(QString, name);
        QFETCH(QRect, place);
        QWidget* w = window.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), place);
    }

    void edits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("max_length");
        QTest::addColumn<QSize>("size");
        QTest::newRow("old upin") << "lineEdit_OldUPin" << 32 << QSize(220, 20);
        QTest::newRow("new upin") << "lineEdit_NewUPin" << 32 << QSize(220, 20);
        QTest::newRow("label") << "lineEdit_KeyName_Pin" << 31 << QSize(290, 20);
        QTest::newRow("logon") << "lineEdit_UserPin" << 32 << QSize(260, 20);
        QTest::newRow("challenge") << "lineEdit_ChalengeCode" << 32767 << QSize(260, 20);
        QTest::newRow("response") << "lineEdit_ResponseCode" << 32767 << QSize(260, 20);
        QTest::newRow("remote new") << "lineEdit_NewUserPIN" << 32 << QSize(260, 20);
        QTest::newRow("old so") << "lineEdit_Change_oldSoPin" << 32 << QSize(231, 22);
        QTest::newRow("unblock so") << "lineEdit_Unlock_SOPIN" << 32 << QSize(240, 20);
    }
    void edits()
    {
        QFETCH(QString, name);
        QFETCH(int, max_length);
        QFETCH(QSize, size);
        auto* e = window.findChild<QLineEdit*>(name);
        QVERIFY2(e, qPrintable(name));
        QCOMPARE(e->maxLength(), max_length);
        QCOMPARE(e->minimumSize(), size);
        QCOMPARE(e->maximumSize(), size);
        QCOMPARE(e->echoMode() == QLineEdit::Password, name == "lineEdit_NewUPin");
    }

    void pages_in_order()
    {
        QStringList names;
        for (int i = 0; i < ui.stackedWidget->count(); ++i)
            names << ui.stackedWidget->widget(i)->objectName();
        QCOMPARE(names, (QStringList{"page_1", "page_2", "page_3", "page_4", "page_5", "page_6", "page_7", "page_8",
                                     "page_9"}));
        QCOMPARE(ui.stackedWidget->currentIndex(), 0);
        QVERIFY(ui.treeWidget->header()->isHidden());
    }

    void tab_order()
    {
        const QStringList chain = {"pushButton_Refresh",
                                   "lineEdit_OldUPin",
                                   "lineEdit_NewUPin",
                                   "lineEdit_Confirm_NewUPin",
                                   "pushButton_SetUPin",
                                   "lineEdit_KeyName_Pin",
                                   "pushButton_KeyName_Set",
                                   "lineEdit_UserPin",
                                   "pushButton_Logon",
                                   "pushButton_Cancel",
                                   "lineEdit_ChalengeCode",
                                   "pushButton_GenerateChallengeCode",
                                   "lineEdit_ResponseCode",
                                   "lineEdit_NewUserPIN",
                                   "lineEdit_ConfirmPin",
                                   "pushButton_Unlock",
                                   "lineEdit_Change_oldSoPin",
                                   "lineEdit_Change_NewSoPin",
                                   "lineEdit_Change_ConfirmSoPin",
                                   "pushButton_SetSoPin",
                                   "lineEdit_Unlock_SOPIN",
                                   "lineEdit_Unlock_NewUserPin",
                                   "lineEdit_Unlock_ConfirmUserPin",
                                   "pushButton_UnlockUserPin",
                                   "comboBox_Language",
                                   "pushButton_RefreshObject",
                                   "pushButton_Logout",
                                   "pushButton_ImprotCert",
                                   "pushButton_ExportCert",
                                   "pushButton_DeleteCert",
                                   "treeWidget",
                                   "ShowTokenDevInfo",
                                   "treeView_ShowCertObject"};
        for (int i = 0; i + 1 < chain.size(); ++i) {
            QWidget* a = window.findChild<QWidget*>(chain[i]);
            QWidget* b = window.findChild<QWidget*>(chain[i + 1]);
            QVERIFY(a && b);
            // The next focusable widget after a in the focus chain is b.
            QWidget* n = a->nextInFocusChain();
            while (n != b && n != a && !(n->focusPolicy() & Qt::TabFocus))
                n = n->nextInFocusChain();
            QVERIFY2(n == b, qPrintable(chain[i] + " -> " + n->objectName()));
        }
    }

    void return_presses_the_page_button_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("button");
        QTest::newRow("label") << "lineEdit_KeyName_Pin"
                               << "pushButton_KeyName_Set";
        QTest::newRow("logon") << "lineEdit_UserPin"
                               << "pushButton_Logon";
        QTest::newRow("challenge") << "lineEdit_ChalengeCode"
                                   << "pushButton_GenerateChallengeCode";
        QTest::newRow("response") << "lineEdit_ResponseCode"
                                  << "pushButton_Unlock";
        QTest::newRow("remote new") << "lineEdit_NewUserPIN"
                                    << "pushButton_Unlock";
        QTest::newRow("remote confirm") << "lineEdit_ConfirmPin"
                                        << "pushButton_Unlock";
        QTest::newRow("so") << "lineEdit_Unlock_SOPIN"
                            << "pushButton_UnlockUserPin";
        QTest::newRow("unblock new") << "lineEdit_Unlock_NewUserPin"
                                     << "pushButton_UnlockUserPin";
        QTest::newRow("unblock confirm") << "lineEdit_Unlock_ConfirmUserPin"
                                         << "pushButton_UnlockUserPin";
        QTest::newRow("confirm upin") << "lineEdit_Confirm_NewUPin"
                                      << "pushButton_SetUPin";
        QTest::newRow("confirm so") << "lineEdit_Change_ConfirmSoPin"
                                    << "pushButton_SetSoPin";
        QTest::newRow("old upin: none") << "lineEdit_OldUPin"
                                        << "";
        QTest::newRow("new upin: none") << "lineEdit_NewUPin"
                                        << "";
    }
    void return_presses_the_page_button()
    {
        QFETCH(QString, edit);
        QFETCH(QString, button);
        int clicks = 0;
        QList<QMetaObject::Connection> links;
        for (QPushButton* b : window.findChildren<QPushButton*>())
            links << connect(b, &QPushButton::clicked,
                             [&clicks, b, button] { clicks += b->objectName() == button ? 1 : 100; });
        QLineEdit* e = window.findChild<QLineEdit*>(edit);
        QVERIFY(e);
        QTest::keyClick(e, Qt::Key_Return);
        for (const auto& l : links)
            disconnect(l);
        QCOMPARE(clicks, button.isEmpty() ? 0 : 1);
    }

    void built_in_texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("refresh") << "pushButton_Refresh"
                                 << "Refresh";
        QTest::newRow("title 1") << "label_ModifyUserPin"
                                 << "Change User PIN";
        QTest::newRow("confirm") << "label_Confirm_NewUPin"
                                 << " Confirm PIN:";
        QTest::newRow("label title") << "label_KeyName"
                                     << "Set UsbKey Name";
        QTest::newRow("remote") << "label_RemoteUnlock"
                                << "Remote Unlock";
        QTest::newRow("so") << "label_ModifyAdminPin"
                            << "Change Admin PIN";
        QTest::newRow("unlock") << "label_Unlock_Pin"
                                << "UnLock User PIN";
        QTest::newRow("second mail") << "label_WebHead_2" << QString::fromUtf8("电子邮件地址:");
        QTest::newRow("import") << "pushButton_ImprotCert"
                                << "Import Cert";
        QTest::newRow("rule") << "label_symbols_case_admin_3"
                              << "Symbols";
    }
    void built_in_texts()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QWidget* w = window.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->property("text").toString(), text);
    }
};

QTEST_MAIN(Form)
#include "tst_form.moc"
