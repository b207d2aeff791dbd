// Interface texts, language change and the about page.
#include <QApplication>
#include <QDesktopServices>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include "tavriktools.h"
#include "ui_tavriktools.h"

namespace {

// Text keys of the language combo box, by language number 1 to 5.
const char* const kLanguageKeys[] = {"LanguageCN", "LanguageEN", "LanguagePB", "LanguageXB", "LanguageRM"};

// %1 is the link target and %2 the text the user sees. The web form puts the bare value in the
// href, while the mail form puts "mailto:" before it, and the linkActivated slots at the end rely
// on that difference.
const char kWebLink[] = "<html><head/><body><p><a href=\"%1\"><span style=\" text-decoration: underline; "
                        "color:#0000ff;\">%2</span></a></p></body></html>";
const char kMailLink[] = "<html><head/><body><p><a href=\"mailto:%1\"><span style=\" text-decoration: underline; "
                         "color:#0000ff;\">%2</span></a></p></body></html>";

// Both places are filled by one two-argument arg call, which substitutes in a single pass. Chained
// arg calls would treat a "%2" inside the first value as a place to fill.
QString link_of(const char* format, const QString& value) { return QString::fromLatin1(format).arg(value, value); }

// Maps a language number to a path below the application directory. The leading slash is the
// separator, as loadlanguageQM adds none. Number 0 shares the English file with 2; 5 and numbers
// out of range give an empty string.
QString qm_file(long n)
{
    switch (n) {
    case 0:
    case 2: return QStringLiteral("/language/en.qm");
    case 1: return QStringLiteral("/language/cn.qm");
    case 3: return QStringLiteral("/language/qb.qm");
    case 4: return QStringLiteral("/language/xb.qm");
    default: return QString();
    }
}

void open_web(const QString& link)
{
    for (const QString& url : {QStringLiteral("http://%1").arg(link), QStringLiteral("https://%1").arg(link), link}) {
        if (QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode)))
            return;
    }
}

}  // namespace

// Sets the fixed texts again through tr_key, so it can be called after each language change. Texts
// of the language box and the contact links are left to UI_Refresh_About.
void TavrikTools::UI_Refresh()
{
    struct Row {
        const char* key;
        QWidget* widget;
    };
    // Each key must stay spelled exactly as here, odd spellings included, because the string is
    // what tr_key receives. A new caption needs one more row and no other code, as long as its
    // widget is a label or a button.
    const Row rows[] = {
        {"lbTokenNmae", ui->label_TokenNmae},
        {"lbLogonPin", ui->label_LogonPin},
        {"btnLogon", ui->pushButton_Logon},
        {"btnCancel", ui->pushButton_Cancel},
        {"lbSetKeyNameTitle", ui->label_KeyName},
        {"lbSetKeyName", ui->label_KeyName_KeyName},
        {"btSetKeyName", ui->pushButton_KeyName_Set},
        {"lbModifyUserPin", ui->label_ModifyUserPin},
        {"lbOldUPin", ui->label_OldUPin},
        {"lbNewUPin", ui->label_NewUPin},
        {"lbConfirmNewUPin", ui->label_Confirm_NewUPin},
        {"btnModifyPin", ui->pushButton_SetUPin},
        {"btnRefresh", ui->pushButton_Refresh},
        {"btnRefreshObject", ui->pushButton_RefreshObject},
        {"btnLogout", ui->pushButton_Logout},
        {"btnImprotCert", ui->pushButton_ImprotCert},
        {"btnExportCert", ui->pushButton_ExportCert},
        {"delete_cert_true", ui->pushButton_DeleteCert},
        {"lbRemoteUnlock", ui->label_RemoteUnlock},
        {"lbchallengeCode", ui->label_challengeCode},
        {"lbResponseCode", ui->label_ResponseCode},
        {"lbNewUserPin", ui->label_NewUserPin},
        {"lbConfirmPIN", ui->label_ConfirmPIN},
        {"btnGenerateChallengeCode", ui->pushButton_GenerateChallengeCode},
        {"btnUnlock", ui->pushButton_Unlock},
        {"ModifyAdminPin", ui->label_ModifyAdminPin},
        {"labelOldAdminPin", ui->label_OldAdminPin},
        {"labelNewAdminPin", ui->label_NewAdminPin},
        {"labelConfirmAdminPin", ui->label_ConfirmAdminPin},
        {"btnChangeSOPin", ui->pushButton_SetSoPin},
        {"labelUnlockPin", ui->label_Unlock_Pin},
        {"labelUnlockOldAdminPin", ui->label_Unlock_OldAdminPin},
        {"labelUnlockNewUserPin", ui->label_Unlock_NewUserPin},
        {"labelUnlockConfirmUserPin", ui->label_Unlock_ConfirmUserPin},
        {"btnUnlockPin", ui->pushButton_UnlockUserPin},
        {"lbWebHead", ui->label_WebHead},
        {"lbEmailHead", ui->label_EmailHead},
        {"lbWebHead2", ui->label_WebHead_2},
        {"lbEmailHead2", ui->label_WebHead_3},
        {"lbRightsReserved", ui->label_RightsReserved},
    };
    for (const Row& r : rows) {
        const QString text = tr_key(QString::fromLatin1(r.key));
        // Both places are set explicitly, so leaving the long translation brings the narrow button
        // back. The wide one spans x 320 to 460, the narrow one 350 to 441.
        if (r.widget == ui->pushButton_Refresh) {
            // The one long translation of this button needs a wider place.
            if (text == QLatin1String("Reimprospateaza"))
                ui->pushButton_Refresh->setGeometry(320, 277, 140, 30);
            else
                ui->pushButton_Refresh->setGeometry(350, 277, 91, 30);
        }
        // QWidget has no setText, so the table's common pointer type has to be cast back. A widget
        // that is neither a label nor a button would be passed over silently.
        if (auto* label = qobject_cast<QLabel*>(r.widget))
            label->setText(text);
        else if (auto* button = qobject_cast<QAbstractButton*>(r.widget))
            button->setText(text);
    }

    ui->lineEdit_UserPin->setFocus();
    for (QLineEdit* e : {ui->lineEdit_UserPin, ui->lineEdit_OldUPin, ui->lineEdit_NewUPin, ui->lineEdit_Confirm_NewUPin,
                         ui->lineEdit_Unlock_SOPIN, ui->lineEdit_Unlock_NewUserPin, ui->lineEdit_Unlock_ConfirmUserPin,
                         ui->lineEdit_Change_oldSoPin, ui->lineEdit_Change_NewSoPin, ui->lineEdit_Change_ConfirmSoPin,
                         ui->lineEdit_NewUserPIN, ui->lineEdit_ConfirmPin})
        e->setEchoMode(QLineEdit::Password);
    ui->pushButton_Logon->setFocus();
    // Must come after the loop above: setText on a button replaces its shortcut with the one in
    // the text, or clears it if the text has none. Set earlier, the Enter key would be lost at
    // every refresh.
    ui->pushButton_Logon->setShortcut(QKeySequence(QKeySequence::InsertParagraphSeparator));
}

// Loads the file for the number held by ini_file, so SetLanguageType has to run first. The single
// translator member is reused, and load discards its former contents.
void TavrikTools::loadlanguageQM()
{
    // Language 5 has no translation file: the path then names none.
    translator.load(g_current_app_path + qm_file(ini_file.GetType()));
    qApp->installTranslator(&translator);
}

// Turns the chosen text back into a language number, stores it, and then rebuilds whatever shows
// translated text. If storing fails, the former number is put back and no translation is loaded.
void TavrikTools::on_comboBox_Language_activated(QString text)
{
    long n = 0;
    // Taken before the loop, which overwrites the number in ini_file as soon as a text matches.
    const long previous = ini_file.GetType();
    for (long i = 0; i < 5; ++i) {
        // The box holds translated texts, so the comparison goes through tr_key too and must
        // happen before the new translation is loaded. A match on the third key, i = 2, gives n =
        // 3, for which qm_file names qb.qm.
        if (text == tr_key(QString::fromLatin1(kLanguageKeys[i]))) {
            n = i + 1;
            ini_file.SetLanguageType(n);
        }
    }
    if (ini_file.writeFileData(QStringLiteral("language"), QString::number(n)) != 0) {
        // Not stored: say so and stay with the language in use.
        ini_file.SetLanguageType(previous);
        message(QMessageBox::Warning, this, tr_key(QStringLiteral("MsgError")),
                tr_key(QStringLiteral("LanguageSaveError")));
        // Refills the box and selects the restored language again; otherwise it would go on
        // showing the choice that was not stored.
        UI_Refresh_About();
        return;
    }
    loadlanguageQM();
    long stored = 0;
    ini_file.GetLanguageType(&stored);
    UI_Refresh();
    UI_Refresh_About();
    UI_TaskbarShow();
    // Rebuilds the token tree in the new language. This is more than cosmetic:
    // on_treeWidget_itemClicked recognises entries by comparing their text with tr_key, so entries
    // left in the old language would no longer match.
    on_pushButton_Refresh_clicked();
    create_key_base_info_head();
    const QString title = tr_key(g_admin_or_user == 1 ? QStringLiteral("winTitle2") : QStringLiteral("winTitle"));
    setWindowTitle(title);
    if (tray_icon)
        tray_icon->setToolTip(title);
}

// Refills the language box and the contact links. The box offers four languages outside the main
// edition; the main edition offers English alone when g_admin_or_user is not 0, and otherwise
// English and LanguageRM.
void TavrikTools::UI_Refresh_About()
{
    const bool main_edition = g_currentToolType == QLatin1String("QJT1507148302");
    // Without this, each call would add the languages again below the old ones.
    ui->comboBox_Language->clear();
    ui->label_Language->setText(tr_key(QStringLiteral("LanguageInfo")));
    QStringList items;
    if (!main_edition)
        items << QStringLiteral("LanguageCN") << QStringLiteral("LanguageEN") << QStringLiteral("LanguagePB")
              << QStringLiteral("LanguageXB");
    else if (g_admin_or_user != 0)
        items << QStringLiteral("LanguageEN");
    else
        items << QStringLiteral("LanguageEN") << QStringLiteral("LanguageRM");
    for (int i = 0; i < items.size(); ++i)
        ui->comboBox_Language->insertItem(i, tr_key(items[i]));

    // The "%1" is passed on unfilled; it is part of the key given to get_type.
    const QString web = ini_file.get_type(QStringLiteral("%1/label_WebInfo"));
    const QString mail = ini_file.get_type(QStringLiteral("%1/label_EmailInfo"));
    const bool second_rows = g_currentToolType == QLatin1String(kSecondEditionCode);
    for (QWidget* w : {static_cast<QWidget*>(ui->label_WebHead_2), static_cast<QWidget*>(ui->label_WebHead_3),
                       static_cast<QWidget*>(ui->label_dzyj), static_cast<QWidget*>(ui->label_jxwz)})
        w->setVisible(second_rows);
    ui->label_WebInfo->setText(link_of(kWebLink, web));
    ui->label_EmailInfo->setText(link_of(kMailLink, mail));
    if (second_rows) {
        ui->label_dzyj->setText(link_of(kMailLink, ini_file.get_type(QStringLiteral("%1/label_dzyj"))));
        ui->label_jxwz->setText(link_of(kWebLink, ini_file.get_type(QStringLiteral("%1/label_jxwz"))));
    }

    long n = 0;
    ini_file.GetLanguageType(&n);
    if (n >= 1 && n <= 5) {
        // Looks the language up by text, since its position depends on the edition: number 5 is at
        // index 1 in the two-entry list and absent from the four-entry one. When absent, findText
        // gives -1 and the selection stays as it is. setCurrentIndex does not emit activated, so
        // the language change is not started again.
        int index = ui->comboBox_Language->findText(tr_key(QString::fromLatin1(kLanguageKeys[n - 1])));
        if (index >= 0)
            ui->comboBox_Language->setCurrentIndex(index);
    }
}

void TavrikTools::AboutShow()
{
    ui->stackedWidget->setCurrentIndex(7);
    const QString logo = ini_file.get_type(QStringLiteral("%1/label_About_image_logo"));
    if (logo.isEmpty()) {
        ui->label_About_image_logo->hide();
        return;
    }
    // A picture larger than its place is shown smaller, whole and undistorted.
    QPixmap picture(g_current_app_path + logo);
    // A 400 by 200 picture in a 200 by 200 place becomes 200 by 100. Smaller pictures keep their
    // size, and a file that could not be read gives a null pixmap, which skips the scaling.
    const QSize room = ui->label_About_image_logo->contentsRect().size();
    if (!picture.isNull() && (picture.width() > room.width() || picture.height() > room.height()))
        picture = picture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    ui->label_About_image_logo->setPixmap(picture);
}

// The web labels carry the configured value without an added scheme, so they go through open_web.
// The mail links already begin with "mailto:" and are opened directly.
void TavrikTools::on_label_WebInfo_linkActivated(QString link) { open_web(link); }
void TavrikTools::on_label_jxwz_linkActivated(QString link) { open_web(link); }
void TavrikTools::on_label_EmailInfo_linkActivated(QString link) { QDesktopServices::openUrl(QUrl(link)); }
void TavrikTools::on_label_dzyj_linkActivated(QString link) { QDesktopServices::openUrl(QUrl(link)); }
