// The pages of both tools against the virtual token, driven as a user does:
// the tree, the information table, PIN rules with their live colouring,
// logon down to a blocked PIN, PIN changes, unblocking with the SO PIN and
// by challenge and response, and the token label.
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

namespace {

const char kUnblockKey[] = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
const char kGreen[] = "background-color: rgb(0, 255, 0);";
const char kYellow[] = "background-color: rgb(255, 255, 0);";
const char kRed[] = "background-color: rgb(255, 0, 0);";
const char kWhite[] = "background-color: rgb(255, 255, 255);";

const char kRules[] =
    R"({"PINLimit":[{"name":"sopin","MinLen":8,"MaxLen":20,"Lowercase":0,"Uppercase":0,"Numeral":2,)"
    R"("SpecialChar":1,"ChengPIN_Init":0,"ChengPIN_Unlock":0},)"
    R"({"name":"upin","MinLen":8,"MaxLen":16,"Lowercase":1,"Uppercase":1,"Numeral":1,"SpecialChar":0,)"
    R"("ChengPIN_Init":0,"ChengPIN_Unlock":0}]})";

// Typing; text beyond ASCII comes in as an input method gives it.
void type(QLineEdit* e, const QString& text)
{
    e->clear();
    bool ascii = true;
    for (QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(e, text);
    else
        e->insert(text);
}

}  // namespace

class Pages : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;
    std::unique_ptr<tt::BaseDir> base;
    std::unique_ptr<tt::Answerer> answers;
    std::unique_ptr<TavrikTools> w;

    void open(const QString& perm_use, const QString& complexity = "0")
    {
        w.reset();
        base.reset(new tt::BaseDir);
        base->set("perm_use", perm_use);
        base->set("complexity", complexity);
        answers.reset(new tt::Answerer);
        w.reset(new TavrikTools);
        w->show();
    }
    QTreeWidgetItem* item(const char* key)
    {
        QTreeWidgetItem* token = w->ui->treeWidget->topLevelItem(0);
        for (int i = 0; token && i < token->childCount(); ++i)
            if (token->child(i)->text(0) == w->tr_key(key))
                return token->child(i);
        return nullptr;
    }
    // Clicks a tree entry where the user sees it.
    bool click_item(QTreeWidgetItem* it)
    {
        if (!it)
            return false;
        QRect r = w->ui->treeWidget->visualItemRect(it);
        QTest::mouseClick(w->ui->treeWidget->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
        return true;
    }
    bool open_page(const char* key) { return click_item(item(key)); }
    QString text(const char* key) const { return w->tr_key(key); }
    QString with(const char* key, long n) const { return text(key).replace("%1", QString::number(n)); }
    CK_ULONG tries(int user_type)
    {
        M_USER_INFO info;
        memset(&info, 0, sizeof info);
        CK_SLOT_ID slot = g_map_session_id.value(w->current_session);
        if (sC_GetTokenInfo && w->api.get_pin_info(user_type, slot, info) != CKR_OK)
            return ~0UL;
        return info.remaining_tries;
    }
    bool login_ok(const QString& pin)
    {
        QByteArray p = pin.toLatin1();
        bool ok = w->api.TokenLogin(w->current_session, p.constData(), p.size()) == 0;
        w->api.TokenLogout(w->current_session);
        return ok;
    }
    // The token's rule object: replaced by the given value, or removed.
    void put_rules(const QByteArray& value, bool present = true)
    {
        QByteArray pin = user_pin.toLatin1();
        CK_SESSION_HANDLE s = w->current_session;
        QCOMPARE(w->api.TokenLogin(s, pin.constData(), pin.size()), 0);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[] = "PINLimit";
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, 8}};
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        if (w->api.TokenFindObject(s, find, 2, h, &n) == 0)
            for (CK_ULONG i = 0; i < n; ++i)
                QCOMPARE(w->api.delete_cert(s, h[i]), CKR_OK);
        if (present) {
            CK_ATTRIBUTE obj[] = {{CKA_CLASS, &cls, sizeof cls},
                                  {CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &no, 1},
                                  {CKA_LABEL, label, 8},
                                  {CKA_VALUE, const_cast<char*>(value.constData()), CK_ULONG(value.size())}};
            CK_OBJECT_HANDLE created = 0;
            QCOMPARE(sC_CreateObject(s, obj, 5, &created), CKR_OK);
        }
        w->api.TokenLogout(s);
    }
    QString style_of(QWidget* e) const { return e->styleSheet(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tt::prepare_card("Pages Token", "SN-PAGES-0000001", &so_pin, &user_pin));
        QVERIFY(tt::control("config set unblock_key " + QString(kUnblockKey)).startsWith("ok"));
        // The module's own format also lays out the data-object files that
        // the token's "PINLimit" object needs.
        tt::BaseDir b;
        TavrikApi api(nullptr);
        api.TokenInitialize();
        QCOMPARE(api.TokenGetSession(), 0);
        CK_SESSION_HANDLE s = g_map_sn_handle.first();
        QByteArray so = so_pin.toLatin1();
        QCOMPARE(sC_Login(s, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size()), CKR_OK);
        auto format = reinterpret_cast<M_FormatToken_t>(QLibrary(binding::module_path()).resolve("M_FormatToken"));
        QVERIFY(format);
        CK_TOKEN_INIT_PARAM param;
        memset(&param, 0, sizeof param);
        memcpy(param.label, "Pages Token", 11);
        memcpy(param.manufacturer, "Brisela", 7);
        memcpy(param.model, "E", 1);
        memcpy(param.so_pin, so.constData(), so.size());
        memcpy(param.user_pin, user_pin.toLatin1().constData(), user_pin.size());
        param.user_pin_max_tries = 10;
        param.so_pin_max_tries = 15;
        param.working_mode = 2;
        param.cd_switch = 2;
        QCOMPARE(format(s, &param), CKR_OK);
        api.TokenLogout(s);
        api.quit_thread();
    }
    void cleanupTestCase() { w.reset(); }

    void tree_per_tool_and_edition_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::addColumn<QString>("perm_use");
        QTest::addColumn<QStringList>("pages");
        QStringList user = {"ChangeUserPIN", "KeyLableName", "Certificates", "RemoteUnlock"};
        QTest::newRow("user") << "QJT1507148302"
                              << "0" << user;
        QTest::newRow("admin") << "QJT1507148302"
                               << "1" << (user + QStringList{"ModifyAdminPin", "UnLockPin"});
        QTest::newRow("second user") << "QJT140660101"
                                     << "0" << user;
        QTest::newRow("second admin") << "QJT140660101"
                                      << "1"
                                      << QStringList{"ChangeUserPIN", "KeyLableName", "Certificates", "ModifyAdminPin",
                                                     "UnLockPin"};
    }
    void tree_per_tool_and_edition()
    {
        QFETCH(QString, edition);
        QFETCH(QString, perm_use);
        QFETCH(QStringList, pages);
        QString saved = g_currentToolType;
        g_currentToolType = edition;
        open(perm_use);
        QStringList shown;
        QTreeWidgetItem* token = w->ui->treeWidget->topLevelItem(0);
        for (int i = 0; i < token->childCount(); ++i)
            shown << token->child(i)->text(0);
        QStringList expected;
        for (const QString& k : pages)
            expected << w->tr_key(k);
        QCOMPARE(shown, expected);
        QTableWidget* t = w->ui->ShowTokenDevInfo;
        const bool second = edition == "QJT140660101";
        QCOMPARE(t->item(4, 1)->text(), second ? QStringLiteral("24") : QStringLiteral("32"));
        if (second)
            QCOMPARE(t->item(10, 1)->text(), QStringLiteral("VLT-X"));
        w.reset();
        g_currentToolType = saved;
    }

    void information_rows()
    {
        open("0");
        QTableWidget* t = w->ui->ShowTokenDevInfo;
        CK_SLOT_ID slot = g_map_session_id.value(w->current_session);
        CK_TOKEN_INFO info;
        QCOMPARE(sC_GetTokenInfo(slot, &info), CKR_OK);
        auto field = [](const unsigned char* p, int n) {
            return QString::fromUtf8(reinterpret_cast<const char*>(p), n);
        };
        QStringList names = {"TokenName",    "Manufacturer", "Model",           "SerialNumber",
                             "MaxPINLength", "MinPINLength", "KeyTryTime",      "Key_Dead_State",
                             "TotalMemory",  "FreeMemory",   "HardwareVersion", "FirmwareVersion"};
        for (int r = 0; r < 12; ++r)
            QCOMPARE(t->item(r, 0)->text(), w->tr_key(names[r]));
        QCOMPARE(t->item(0, 1)->text(), field(info.label, 32));
        QCOMPARE(t->item(1, 1)->text(), field(info.manufacturerID, 32).left(t->item(1, 1)->text().size()));
        QCOMPARE(t->item(3, 1)->text(), field(info.serialNumber, 16));
        QCOMPARE(t->item(4, 1)->text(), QString::number(info.ulMaxPinLen));
        QCOMPARE(t->item(5, 1)->text(), QString::number(info.ulMinPinLen));
        QCOMPARE(t->item(6, 1)->text(), QStringLiteral("10"));
        QCOMPARE(t->item(7, 1)->text(), text("Key_Dead_No"));
        QCOMPARE(t->item(8, 1)->text(), QString::number(info.ulTotalPrivateMemory / 1024) + " KB");
        QCOMPARE(t->item(9, 1)->text(), QString::number(info.ulFreePrivateMemory / 1024) + " KB");
        QCOMPARE(t->item(10, 1)->text(),
                 QString("%1.%2").arg(info.hardwareVersion.major).arg(info.hardwareVersion.minor));
        QCOMPARE(t->item(11, 1)->text(),
                 QString("%1.%2").arg(info.firmwareVersion.major).arg(info.firmwareVersion.minor));
        tt::screenshot(w.get(), "page_information");
        QVERIFY(answers->seen.isEmpty());
    }

    void unreadable_tries_are_unknown_not_blocked()
    {
        open("0");
        // The card fails the next PIN information query.
        QVERIFY(tt::control("fault sw 6F00 on 8032").startsWith("ok"));
        click_item(w->ui->treeWidget->topLevelItem(0));
        tt::control("fault clear");
        QStringList shown = answers->take();
        QCOMPARE(shown.size(), 1);
        QVERIFY(shown[0].startsWith("test info : get pin info error"));
        QCOMPARE(w->ui->ShowTokenDevInfo->item(6, 1)->text(), QStringLiteral("?"));
        QCOMPARE(w->ui->ShowTokenDevInfo->item(7, 1)->text(), QStringLiteral("?"));
        // A refused logon whose tries cannot be read says so, not "blocked".
        QVERIFY(open_page("Certificates"));
        type(w->ui->lineEdit_UserPin, "wrong-pin-9");
        // The query of the tries comes after the commands of a refused logon.
        // (Counted as PIN information queries: each call also selects the
        // application folder first.)
        QVERIFY(tt::control("trace clear").startsWith("ok"));
        QCOMPARE(w->api.TokenLogin(w->current_session, "wrong-pin-8", 11), 2);
        int n = tt::control("trace").count("80.32");
        QVERIFY(tt::control(QString("fault sw 6F00 on 8032 after %1").arg(n)).startsWith("ok"));
        QTest::mouseClick(w->ui->pushButton_Logon, Qt::LeftButton);
        tt::control("fault clear");
        shown = answers->take();
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown[0].startsWith("test info : get pin info error"));
        QCOMPARE(shown[1], text("MsgLogonFailed").replace("%1", "?"));
        QVERIFY(login_ok(user_pin));
    }

    void logon_right_wrong_and_blocked()
    {
        open("1");
        QVERIFY(open_page("Certificates"));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 3);
        QCOMPARE(w->ui->label_TokenName->text().trimmed(), QStringLiteral("Pages Token"));
        tt::screenshot(w.get(), "page_logon");
        type(w->ui->lineEdit_UserPin, "wrong-pin-1");
        QTest::mouseClick(w->ui->pushButton_Logon, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{with("MsgLogonFailed", 9)});
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 3);
        // Return in the PIN edit presses Logon.
        type(w->ui->lineEdit_UserPin, user_pin);
        QTest::keyClick(w->ui->lineEdit_UserPin, Qt::Key_Return);
        QVERIFY(answers->take().isEmpty());
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 8);
        QVERIFY(w->ui->lineEdit_UserPin->text().isEmpty());
        QVERIFY(!w->ui->pushButton_DeleteCert->isEnabled());
        CK_SESSION_INFO info;
        QCOMPARE(w->api.GetSession(w->current_session, info), 0);
        QCOMPARE(info.state, CKS_RW_USER_FUNCTIONS);
        tt::screenshot(w.get(), "page_certificates");
        // Logout goes back to the logon page.
        QTest::mouseClick(w->ui->pushButton_Logout, Qt::LeftButton);
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 3);
        QCOMPARE(w->api.GetSession(w->current_session, info), 0);
        QCOMPARE(info.state, CKS_RW_PUBLIC_SESSION);
        // Down to blocked.
        for (long left = 9; left >= 0; --left) {
            type(w->ui->lineEdit_UserPin, "wrong-pin-2");
            QTest::mouseClick(w->ui->pushButton_Logon, Qt::LeftButton);
            QCOMPARE(answers->take(), QStringList{left > 0 ? with("MsgLogonFailed", left) : text("MsgLogonBlocked")});
        }
        QCOMPARE(tries(CKU_USER), 0UL);
        // The table shows the blocked PIN.
        click_item(w->ui->treeWidget->topLevelItem(0));
        QCOMPARE(w->ui->ShowTokenDevInfo->item(6, 1)->text(), QStringLiteral("0"));
        QCOMPARE(w->ui->ShowTokenDevInfo->item(7, 1)->text(), text("Key_Dead_Yes"));

        // Unblock with the SO PIN (administrator page).
        QVERIFY(open_page("UnLockPin"));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 6);
        QCOMPARE(w->ui->lineEdit_Unlock_SOPIN->echoMode(), QLineEdit::Password);
        // No SO PIN: nothing is reset.
        type(w->ui->lineEdit_Unlock_NewUserPin, user_pin);
        type(w->ui->lineEdit_Unlock_ConfirmUserPin, user_pin);
        QTest::mouseClick(w->ui->pushButton_UnlockUserPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{with("UnlockUserPinError", 15)});
        QCOMPARE(tries(CKU_USER), 0UL);
        type(w->ui->lineEdit_Unlock_SOPIN, "wrong-so-pin");
        QTest::mouseClick(w->ui->pushButton_UnlockUserPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{with("UnlockUserPinError", 14)});
        type(w->ui->lineEdit_Unlock_SOPIN, so_pin);
        tt::screenshot(w.get(), "page_unblock_with_so_pin");
        QTest::mouseClick(w->ui->pushButton_UnlockUserPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifyPinSuccessfully")});
        QVERIFY(w->ui->lineEdit_Unlock_SOPIN->text().isEmpty());
        QCOMPARE(tries(CKU_USER), 10UL);
        QCOMPARE(tries(CKU_SO), 15UL);
        // The officer is logged out again; the user PIN works.
        CK_SESSION_INFO after;
        QCOMPARE(w->api.GetSession(w->current_session, after), 0);
        QCOMPARE(after.state, CKS_RW_PUBLIC_SESSION);
        QVERIFY(login_ok(user_pin));
    }

    void change_user_pin_page()
    {
        open("0");
        QVERIFY(open_page("ChangeUserPIN"));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 1);
        struct Row {
            const char* old_pin;
            const char* new_pin;
            const char* confirm;
            QString message;
        } rows[] = {
            {"", "1234567", "12345678", text("PassMinLen")},
            {"", "12345678", "123456789", text("ConfirmNewUPinError")},
            {"bad-old-pin", "Changed-Pin-1", "Changed-Pin-1", with("MsgChangeFailed", 9)},
        };
        for (const Row& r : rows) {
            type(w->ui->lineEdit_OldUPin, r.old_pin);
            type(w->ui->lineEdit_NewUPin, r.new_pin);
            type(w->ui->lineEdit_Confirm_NewUPin, r.confirm);
            QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
            QCOMPARE(answers->take(), QStringList{r.message});
            QCOMPARE(w->ui->lineEdit_NewUPin->text(), QString(r.new_pin));  // kept
        }
        QCOMPARE(w->ui->lineEdit_NewUPin->toolTip(), text("current_pass_len").replace("%1", "13"));
        type(w->ui->lineEdit_OldUPin, user_pin);
        tt::screenshot(w.get(), "page_change_user_pin");
        QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifySuccessfully")});
        QVERIFY(w->ui->lineEdit_OldUPin->text().isEmpty() && w->ui->lineEdit_NewUPin->text().isEmpty() &&
                w->ui->lineEdit_Confirm_NewUPin->text().isEmpty());
        QCOMPARE(style_of(w->ui->lineEdit_NewUPin), QString(kWhite));
        QVERIFY(!login_ok(user_pin));
        QVERIFY(login_ok("Changed-Pin-1"));
        // And back, through Return on the button.
        type(w->ui->lineEdit_OldUPin, "Changed-Pin-1");
        type(w->ui->lineEdit_NewUPin, user_pin);
        type(w->ui->lineEdit_Confirm_NewUPin, user_pin);
        QTest::keyClick(w->ui->pushButton_SetUPin, Qt::Key_Return);
        QCOMPARE(answers->take(), QStringList{text("MsgModifySuccessfully")});
        QVERIFY(login_ok(user_pin));
    }

    void change_so_pin_page()
    {
        open("1");
        QVERIFY(open_page("ModifyAdminPin"));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 5);
        type(w->ui->lineEdit_Change_oldSoPin, "wrong-so-pin");
        type(w->ui->lineEdit_Change_NewSoPin, "New-SO-Pin-77");
        type(w->ui->lineEdit_Change_ConfirmSoPin, "New-SO-Pin-77");
        QTest::mouseClick(w->ui->pushButton_SetSoPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{with("ChangeSOPinError", 14)});
        type(w->ui->lineEdit_Change_oldSoPin, so_pin);
        tt::screenshot(w.get(), "page_change_so_pin");
        QTest::mouseClick(w->ui->pushButton_SetSoPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifyPinSuccessfully")});
        QVERIFY(w->ui->lineEdit_Change_oldSoPin->text().isEmpty());
        QCOMPARE(tries(CKU_SO), 15UL);
        CK_SESSION_INFO info;
        QCOMPARE(w->api.GetSession(w->current_session, info), 0);
        QCOMPARE(info.state, CKS_RW_PUBLIC_SESSION);
        // Back again with the new one.
        type(w->ui->lineEdit_Change_oldSoPin, "New-SO-Pin-77");
        type(w->ui->lineEdit_Change_NewSoPin, so_pin);
        type(w->ui->lineEdit_Change_ConfirmSoPin, so_pin);
        QTest::mouseClick(w->ui->pushButton_SetSoPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifyPinSuccessfully")});
        // The user PIN page still works after the officer's change.
        QVERIFY(login_ok(user_pin));
    }

    void remote_unblock_page()
    {
        open("0");
        for (int i = 0; i < 10; ++i)
            login_ok("wrong-pin-3");
        QCOMPARE(tries(CKU_USER), 0UL);
        QVERIFY(open_page("RemoteUnlock"));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 4);
        QVERIFY(w->ui->lineEdit_ChalengeCode->isReadOnly());
        QVERIFY(!w->ui->pushButton_Unlock->isEnabled());
        QTest::mouseClick(w->ui->pushButton_GenerateChallengeCode, Qt::LeftButton);
        QString challenge = w->ui->lineEdit_ChalengeCode->text();
        QVERIFY2(QRegularExpression("^[0-9A-F]{32}$").match(challenge).hasMatch(), qPrintable(challenge));
        // Responses that are not 16 bytes of hex never reach the token.
        type(w->ui->lineEdit_NewUserPIN, "Remote-Pin-9");
        QVERIFY(!w->ui->pushButton_Unlock->isEnabled());
        type(w->ui->lineEdit_ConfirmPin, "Remote-Pin-9");
        for (const QString& bad :
             {QString("zz") + QString(30, '0'), QString(31, 'A'), QString(33, 'A'), QString(257, 'A')}) {
            type(w->ui->lineEdit_ResponseCode, bad);
            QVERIFY(w->ui->pushButton_Unlock->isEnabled());
            long before = testsupport_commands();
            QTest::mouseClick(w->ui->pushButton_Unlock, Qt::LeftButton);
            QCOMPARE(answers->seen.size(), 1);
            answers->take();
            QCOMPARE(testsupport_commands(), before);
        }
        // The administrator's answer to the challenge.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VTOKEN_UNBLOCK_KEY", kUnblockKey);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TT_UNBLOCK_TOOL), {challenge});
        QVERIFY(p.waitForFinished(30000));
        QString response = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
        QCOMPARE(response.size(), 32);
        type(w->ui->lineEdit_ResponseCode, response.toLower());
        tt::screenshot(w.get(), "page_remote_unblock");
        QTest::mouseClick(w->ui->pushButton_Unlock, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("UnlockUserPinSuccessfully")});
        QVERIFY(w->ui->lineEdit_ResponseCode->text().isEmpty() && w->ui->lineEdit_ChalengeCode->text().isEmpty());
        QVERIFY(!w->ui->pushButton_Unlock->isEnabled());
        QCOMPARE(tries(CKU_USER), 10UL);
        QVERIFY(login_ok("Remote-Pin-9"));
        // The same response again is refused by the token.
        type(w->ui->lineEdit_ResponseCode, response);
        type(w->ui->lineEdit_NewUserPIN, user_pin);
        type(w->ui->lineEdit_ConfirmPin, user_pin);
        QTest::mouseClick(w->ui->pushButton_Unlock, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("UnlockUserPinError")});
        // Restore the user PIN.
        QByteArray a = QByteArray("Remote-Pin-9"), b = user_pin.toLatin1();
        QCOMPARE(w->api.TokenChangeUserPin(w->current_session, a.constData(), a.size(), b.constData(), b.size()),
                 CKR_OK);
    }

    void label_page()
    {
        open("0");
        QVERIFY(open_page("KeyLableName"));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 2);
        QCOMPARE(w->ui->lineEdit_KeyName_Pin->maxLength(), 31);
        // 11 characters of three bytes each are too long for the token.
        type(w->ui->lineEdit_KeyName_Pin, QString::fromUtf8("令牌令牌令牌令牌令牌令"));
        QTest::mouseClick(w->ui->pushButton_KeyName_Set, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgKeyNameMaxLen")});
        type(w->ui->lineEdit_KeyName_Pin, "Label From Page");
        tt::screenshot(w.get(), "page_token_label");
        QTest::keyClick(w->ui->lineEdit_KeyName_Pin, Qt::Key_Return);
        QCOMPARE(answers->take(), QStringList{text("change_name_succ")});
        QVERIFY(w->ui->lineEdit_KeyName_Pin->text().isEmpty());
        QCOMPARE(w->ui->treeWidget->topLevelItem(0)->text(0), QStringLiteral("Label From Page"));
        QCOMPARE(QString::fromLatin1(g_keyinfo[0].label), QStringLiteral("Label From Page"));
        QString out = tt::pkcs11_tool_list();
        QVERIFY2(out.contains("token label        : Label From Page"), qPrintable(out));
        QByteArray back = "Pages Token";
        QCOMPARE(w->api.SetKeyName(w->current_session, back.constData(), back.size()), CKR_OK);
    }

    void label_page_second_edition_asks_for_the_pin()
    {
        QString saved = g_currentToolType;
        g_currentToolType = "QJT140660101";
        open("0");
        QVERIFY(open_page("KeyLableName"));
        type(w->ui->lineEdit_KeyName_Pin, "Second Label");
        // Cancelled: nothing happens.
        QTest::mouseClick(w->ui->pushButton_KeyName_Set, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("ChangenamePin") + QString(54, ' ')});
        // A PIN with a Latin-1 letter works here as on the logon page.
        QByteArray latin = QString::fromUtf8("Pïn-Latin-1").toLatin1(), u = user_pin.toLatin1();
        QCOMPARE(w->api.TokenChangeUserPin(w->current_session, u.constData(), u.size(), latin.constData(),
                                           latin.size()),
                 CKR_OK);
        answers->input(QString::fromUtf8("Pïn-Latin-1"));
        QTest::mouseClick(w->ui->pushButton_KeyName_Set, Qt::LeftButton);
        QCOMPARE(answers->take(), (QStringList{text("ChangenamePin") + QString(54, ' '), text("change_name_succ")}));
        QCOMPARE(w->ui->treeWidget->topLevelItem(0)->text(0), QStringLiteral("Second Label"));
        w->api.TokenLogout(w->current_session);
        type(w->ui->lineEdit_UserPin, QString::fromUtf8("Pïn-Latin-1"));
        QVERIFY(open_page("Certificates"));
        type(w->ui->lineEdit_UserPin, QString::fromUtf8("Pïn-Latin-1"));
        QTest::mouseClick(w->ui->pushButton_Logon, Qt::LeftButton);
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 8);
        QCOMPARE(w->api.TokenChangeUserPin(w->current_session, latin.constData(), latin.size(), u.constData(),
                                           u.size()),
                 CKR_OK);
        QByteArray back = "Pages Token";
        QCOMPARE(w->api.SetKeyName(w->current_session, back.constData(), back.size()), CKR_OK);
        w->api.TokenLogout(w->current_session);
        w.reset();
        g_currentToolType = saved;
    }

    void pin_rules_worked_example()
    {
        open("1", "1");
        put_rules(kRules);
        QVERIFY(open_page("ChangeUserPIN"));
        QCOMPARE(w->complexity_state, 2);
        QVERIFY(answers->seen.isEmpty());
        QCOMPARE(w->upin_expression.MaxLen, 16);
        QCOMPARE(w->sopin_expression.SpecialChar, 1);
        struct Row {
            const char* pin;
            const char* colour;
            bool upper_met;
        } rows[] = {
            {"Abcdefg1", kGreen, true},
            {"abcdefg1", kYellow, false},
            {"Ab1d", kRed, true},
            {"Abcdefghijklmno12", kRed, true},
        };
        for (const Row& r : rows) {
            type(w->ui->lineEdit_NewUPin, r.pin);
            for (QWidget* e : {static_cast<QWidget*>(w->ui->lineEdit_NewUPin),
                               static_cast<QWidget*>(w->ui->lineEdit_Unlock_NewUserPin),
                               static_cast<QWidget*>(w->ui->lineEdit_NewUserPIN),
                               static_cast<QWidget*>(w->ui->lineEdit_Change_NewSoPin)})
                QCOMPARE(style_of(e), QString(r.colour));
            QString upper = w->ui->label_up_case->text();
            QCOMPARE(upper, QString::fromUtf8(r.upper_met ? "√" : "×") + text("pass_Upperr_rule") + "1]");
            QCOMPARE(w->ui->label_up_case_admin_2->text(), upper);
            QCOMPARE(style_of(w->ui->label_up_case),
                     QString(r.upper_met ? "color: #3ea937;" : "color: rgb(255, 0, 0);"));
            if (QString(r.pin) == "abcdefg1")
                tt::screenshot(w.get(), "page_change_user_pin_rules");
        }
        // The check itself: a PIN that fails the rule is refused.
        type(w->ui->lineEdit_OldUPin, user_pin);
        type(w->ui->lineEdit_NewUPin, "abcdefg1");
        type(w->ui->lineEdit_Confirm_NewUPin, "abcdefg1");
        QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("complexity_set_error")});
        QVERIFY(login_ok(user_pin));
        // The SO rule on its page: two digits and a symbol.
        QVERIFY(open_page("ModifyAdminPin"));
        type(w->ui->lineEdit_Change_NewSoPin, "abcdefg1");
        QCOMPARE(style_of(w->ui->lineEdit_Change_NewSoPin), QString(kYellow));
        QVERIFY(w->ui->label_number_case_admin->text().startsWith(QString::fromUtf8("×")));
        type(w->ui->lineEdit_Change_NewSoPin, "abcdef12#");
        QCOMPARE(style_of(w->ui->lineEdit_Change_NewSoPin), QString(kGreen));
        QVERIFY(w->parsing_expression("abcdef12#", "admin"));
        QVERIFY(!w->parsing_expression("abcdef12#", "Admin"));
        // MinLen counts even where the colour does not.
        st_config_expression ten = w->upin_expression;
        ten.MinLen = 10;
        QVERIFY(!w->parsing_expression_true(ten, "Abcdefgh1"));
        QCOMPARE(style_of(w->ui->lineEdit_NewUPin), QString(kGreen));
        // A byte outside ASCII counts as a symbol.
        st_config_expression sym = w->sopin_expression;
        QVERIFY(w->parsing_expression_true(sym, QString::fromUtf8("abcdef12é")) ==
                (QString::fromUtf8("é").toLocal8Bit().size() >= 1));
        put_rules(QByteArray(), false);
    }

    void pin_rules_malformed_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("not json") << QByteArray("PINLimit: none");
        QTest::newRow("array root") << QByteArray("[1,2]");
        QTest::newRow("no member") << QByteArray(R"({"limits":[]})");
        QTest::newRow("not an array") << QByteArray(R"({"PINLimit":5})");
        QTest::newRow("empty array") << QByteArray(R"({"PINLimit":[]})");
        QTest::newRow("element not an object")
            << QByteArray(R"({"PINLimit":[1,{"name":"upin","MaxLen":16},{"name":"sopin","MaxLen":16}]})");
        QTest::newRow("no sopin") << QByteArray(R"({"PINLimit":[{"name":"upin","MinLen":8,"MaxLen":16}]})");
        QTest::newRow("names in capitals")
            << QByteArray(R"({"PINLimit":[{"name":"UPIN","MaxLen":16},{"name":"SOPIN","MaxLen":16}]})");
        QTest::newRow("length as text") << QByteArray(
            R"({"PINLimit":[{"name":"upin","MaxLen":"16"},{"name":"sopin","MaxLen":16}]})");
        QTest::newRow("min above max") << QByteArray(
            R"({"PINLimit":[{"name":"upin","MinLen":20,"MaxLen":16},{"name":"sopin","MaxLen":16}]})");
        QTest::newRow("too long")
            << (QByteArray(R"({"PINLimit":[{"name":"upin","MaxLen":16},{"name":"sopin","MaxLen":16}],"pad":")") +
                QByteArray(4100, 'x') + "\"}");
    }
    void pin_rules_malformed()
    {
        QFETCH(QByteArray, value);
        open("1", "1");
        put_rules(value);
        QVERIFY(open_page("ChangeUserPIN"));
        QCOMPARE(w->complexity_state, 0);
        QCOMPARE(answers->take(), QStringList{text("load_complexity_error")});
        type(w->ui->lineEdit_OldUPin, user_pin);
        type(w->ui->lineEdit_NewUPin, "Abcdefg1");
        type(w->ui->lineEdit_Confirm_NewUPin, "Abcdefg1");
        QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("load_complexity_error")});
        QVERIFY(login_ok(user_pin));
        put_rules(QByteArray(), false);
    }

    void pin_rules_absent_is_said()
    {
        open("1", "1");
        put_rules(QByteArray(), false);
        QVERIFY(open_page("ChangeUserPIN"));
        QCOMPARE(w->complexity_state, 3);
        QVERIFY(answers->seen.isEmpty());
        type(w->ui->lineEdit_OldUPin, user_pin);
        type(w->ui->lineEdit_NewUPin, "any-pin-123");
        type(w->ui->lineEdit_Confirm_NewUPin, "any-pin-123");
        QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
        QStringList shown = answers->take();
        QCOMPARE(shown.size(), 2);
        QVERIFY(!shown[0].isEmpty());  // no rules apply
        QCOMPARE(shown[1], text("MsgModifySuccessfully"));
        QByteArray a = "any-pin-123", b = user_pin.toLatin1();
        QCOMPARE(w->api.TokenChangeUserPin(w->current_session, a.constData(), a.size(), b.constData(), b.size()),
                 CKR_OK);
    }

    // Second edition: after an unblock that keeps the new PIN, the card asks
    // for a PIN change; logon is held back and the change page is shown.
    void default_user_pin_prompt()
    {
        QString saved = g_currentToolType;
        g_currentToolType = "QJT140660101";
        open("1", "1");
        QByteArray rules = QByteArray(kRules).replace(R"("ChengPIN_Unlock":0}]})", R"("ChengPIN_Unlock":1}]})");
        put_rules(rules);
        QVERIFY(open_page("UnLockPin"));
        QCOMPARE(w->complexity_state, 2);
        QCOMPARE(w->upin_expression.ChengPIN_Unlock, 1);
        type(w->ui->lineEdit_Unlock_SOPIN, so_pin);
        type(w->ui->lineEdit_Unlock_NewUserPin, "Kept-Pin-123");
        type(w->ui->lineEdit_Unlock_ConfirmUserPin, "Kept-Pin-123");
        QTest::mouseClick(w->ui->pushButton_UnlockUserPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifyPinSuccessfully")});
        QVERIFY(open_page("Certificates"));
        type(w->ui->lineEdit_UserPin, "Kept-Pin-123");
        QTest::mouseClick(w->ui->pushButton_Logon, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("DefaultUPINInfo")});
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 3);  // no logon
        CK_SESSION_INFO info;
        QCOMPARE(w->api.GetSession(w->current_session, info), 0);
        QCOMPARE(info.state, CKS_RW_PUBLIC_SESSION);
        // A slot event brings the change page, also from the tray.
        w->hide();
        w->GetPthreadMessage(0);
        QCOMPARE(answers->take(), QStringList{text("DefaultUPINInfo")});
        QVERIFY(w->isVisible());
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 1);
        // Changing the PIN ends the prompt.
        type(w->ui->lineEdit_OldUPin, "Kept-Pin-123");
        type(w->ui->lineEdit_NewUPin, "Final-Pin-12");
        type(w->ui->lineEdit_Confirm_NewUPin, "Final-Pin-12");
        w->complexity_state = w->set_complexity();
        QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifySuccessfully")});
        QVERIFY(!w->getDefaultUserPinTipInfo());
        QByteArray a = "Final-Pin-12", b = user_pin.toLatin1();
        QCOMPARE(w->api.TokenChangeUserPin(w->current_session, a.constData(), a.size(), b.constData(), b.size()),
                 CKR_OK);
        put_rules(QByteArray(), false);
        w.reset();
        g_currentToolType = saved;
    }

    // A PIN with a character beyond Latin-1 would reach the token changed
    // (each such character as "?"); every page that sends a PIN refuses it
    // before any card command and keeps what was typed.
    void pins_beyond_latin1_are_refused_on_every_page_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::newRow("chinese") << QString::fromUtf8("安全密码很长的口令");
        QTest::newRow("cyrillic") << QString::fromUtf8("Пароль-токена1");
        QTest::newRow("greek") << QString::fromUtf8("Κωδικός-πινακίδα");
        QTest::newRow("latin-1 and one beyond") << QString::fromUtf8("Pé-Latin-1€");
    }
    void pins_beyond_latin1_are_refused_on_every_page()
    {
        QFETCH(QString, pin);
        open("0");
        const QString refused = text("PinNotLatin1");
        QVERIFY(!refused.isEmpty());
        struct Page {
            const char* item;
            QString perm_use;
            QList<QLineEdit*> (*edits)(Ui::TavrikTools*);
            QPushButton* (*button)(Ui::TavrikTools*);
        };
        const Page pages[] = {
            {"Certificates", "0", [](Ui::TavrikTools* u) { return QList<QLineEdit*>{u->lineEdit_UserPin}; },
             [](Ui::TavrikTools* u) { return u->pushButton_Logon; }},
            {"ChangeUserPIN", "0",
             [](Ui::TavrikTools* u) {
                 return QList<QLineEdit*>{u->lineEdit_OldUPin, u->lineEdit_NewUPin, u->lineEdit_Confirm_NewUPin};
             },
             [](Ui::TavrikTools* u) { return u->pushButton_SetUPin; }},
            {"ModifyAdminPin", "1",
             [](Ui::TavrikTools* u) {
                 return QList<QLineEdit*>{u->lineEdit_Change_oldSoPin, u->lineEdit_Change_NewSoPin,
                                          u->lineEdit_Change_ConfirmSoPin};
             },
             [](Ui::TavrikTools* u) { return u->pushButton_SetSoPin; }},
            {"UnLockPin", "1",
             [](Ui::TavrikTools* u) {
                 return QList<QLineEdit*>{u->lineEdit_Unlock_SOPIN, u->lineEdit_Unlock_NewUserPin,
                                          u->lineEdit_Unlock_ConfirmUserPin};
             },
             [](Ui::TavrikTools* u) { return u->pushButton_UnlockUserPin; }},
            {"RemoteUnlock", "0",
             [](Ui::TavrikTools* u) {
                 return QList<QLineEdit*>{u->lineEdit_NewUserPIN, u->lineEdit_ConfirmPin};
             },
             [](Ui::TavrikTools* u) { return u->pushButton_Unlock; }},
        };
        for (const Page& page : pages) {
            open(page.perm_use);
            QVERIFY2(open_page(page.item), page.item);
            const QList<QLineEdit*> edits = page.edits(w->ui);
            // The bad PIN in each edit of the page in turn, Latin-1 ones in the others.
            for (int bad = 0; bad < edits.size(); ++bad) {
                type(w->ui->lineEdit_ResponseCode, QString(32, '0'));
                for (int i = 0; i < edits.size(); ++i)
                    type(edits[i], i == bad ? pin : QStringLiteral("Latin-Pin-1"));
                const long before = testsupport_commands();
                QVERIFY(before >= 0);
                QTest::mouseClick(page.button(w->ui), Qt::LeftButton);
                QCOMPARE(answers->take(), QStringList{refused});
                QCOMPARE(testsupport_commands(), before);
                for (int i = 0; i < edits.size(); ++i)
                    QCOMPARE(edits[i]->text(), i == bad ? pin : QStringLiteral("Latin-Pin-1"));
            }
            QCOMPARE(tries(CKU_USER), 10UL);
        }
        QVERIFY(login_ok(user_pin));

        // The label page of the second edition asks for the PIN in a box.
        QString saved = g_currentToolType;
        g_currentToolType = "QJT140660101";
        open("0");
        QVERIFY(open_page("KeyLableName"));
        type(w->ui->lineEdit_KeyName_Pin, "Never Set");
        answers->input(pin);
        const long before = testsupport_commands();
        QTest::mouseClick(w->ui->pushButton_KeyName_Set, Qt::LeftButton);
        QCOMPARE(answers->take(), (QStringList{text("ChangenamePin") + QString(54, ' '), refused}));
        QCOMPARE(testsupport_commands(), before);
        QCOMPARE(w->ui->lineEdit_KeyName_Pin->text(), QStringLiteral("Never Set"));
        QCOMPARE(w->ui->treeWidget->topLevelItem(0)->text(0).trimmed(), QStringLiteral("Pages Token"));
        w.reset();
        g_currentToolType = saved;
    }

    // A Latin-1 PIN goes as the same bytes as ever: set on the change page,
    // used on the logon page and by a client that sends Latin-1 bytes.
    void latin1_pin_changed_and_logged_on_with()
    {
        const QString latin = QString::fromUtf8("Clé-Privée-9");
        open("0");
        QVERIFY(open_page("ChangeUserPIN"));
        type(w->ui->lineEdit_OldUPin, user_pin);
        type(w->ui->lineEdit_NewUPin, latin);
        type(w->ui->lineEdit_Confirm_NewUPin, latin);
        QTest::mouseClick(w->ui->pushButton_SetUPin, Qt::LeftButton);
        QCOMPARE(answers->take(), QStringList{text("MsgModifySuccessfully")});
        QVERIFY(login_ok(latin));                                 // the Latin-1 bytes, "é" as 0xE9
        QVERIFY(!login_ok(QString::fromLatin1(latin.toUtf8())));  // not its UTF-8 bytes
        QVERIFY(open_page("Certificates"));
        type(w->ui->lineEdit_UserPin, latin);
        QTest::mouseClick(w->ui->pushButton_Logon, Qt::LeftButton);
        QVERIFY(answers->take().isEmpty());
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 8);
        w->api.TokenLogout(w->current_session);
        QByteArray a = latin.toLatin1(), b = user_pin.toLatin1();
        QCOMPARE(a.size(), 12);
        QCOMPARE(w->api.TokenChangeUserPin(w->current_session, a.constData(), a.size(), b.constData(), b.size()),
                 CKR_OK);
        QVERIFY(login_ok(user_pin));
    }

    void about_item()
    {
        open("0");
        QTreeWidget* tree = w->ui->treeWidget;
        click_item(tree->topLevelItem(tree->topLevelItemCount() - 1));
        QCOMPARE(w->ui->stackedWidget->currentIndex(), 7);
        tt::screenshot(w.get(), "page_about");
    }

private:
    long testsupport_commands()
    {
        QString s = tt::control("status");
        int p = s.indexOf("commands=");
        return p < 0 ? -1 : s.mid(p + 9).section(' ', 0, 0).toLong();
    }
};

QTEST_MAIN(Pages)
#include "tst_pages.moc"
