// Token tree, refresh and page switching; the token information table.
#include <QApplication>
#include <QDebug>
#include <QHeaderView>
#include <QTableWidget>
#include <QTreeWidget>

#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "ui_tavriktools.h"

namespace {

// Converts a fixed-size token field that may fill its array with no closing zero; strnlen stops at
// the array's end, where a plain strlen would read on. Padding blanks are kept. Serial numbers
// used as keys of g_map_sn_handle are compared with this exact result, so trimming here alone
// would break the lookup.
QString field_text(const char* field, size_t size)
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, size)));
}

// Reads the session stored by TreeStructure. The result is 0 for a null item and for entries
// without stored data, such as About or the "no device" line, so callers treat 0 as "no session".
unsigned int item_session(const QTreeWidgetItem* item)
{
    if (!item)
        return 0;
    return item->data(0, Qt::UserRole).toUInt();
}

}  // namespace

// Empties the table and the lookup maps, queries the tokens again and rebuilds the tree from the
// result. Also called after a language change, because the tree holds translated texts.
void TavrikTools::on_pushButton_Refresh_clicked()
{
    qDebug() << "进入刷新";
    ui->stackedWidget->setCurrentIndex(0);
    ui->treeWidget->collapseAll();
    LoadShowCertInfoList(false, st_keyinfo());
    // Lets the emptied table be painted before the token query, which runs synchronously right
    // after.
    QApplication::processEvents();

    // Emptied before the query, so that sessions and serial numbers from the previous run cannot
    // be found by get_cerrent_id or show_dev_base_info.
    g_map_sn_handle.clear();
    g_map_session_id.clear();
    g_keyinfo.clear();
    // Note the sense of the result: true means failure here.
    bool failed = api.TokenGetInfo();

    ui->treeWidget->setColumnCount(1);
    ui->treeWidget->setHeaderLabel(tr_key(QStringLiteral("usbKeyList")));
    ui->treeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    ui->treeWidget->setItemsExpandable(true);

    if (failed) {
        LoadShowCertInfoList(false, st_keyinfo());
        // A module that did not load is said as such, not as a missing token.
        TreeStructure(0, tr_key(binding::loaded() ? QStringLiteral("no_device") : QStringLiteral("no_module")), 0);
    } else {
        // Index 0 is taken each time because the remaining items move up. takeTopLevelItem hands
        // over ownership, so the delete is needed; it frees the child entries as well.
        while (ui->treeWidget->topLevelItemCount() > 0)
            delete ui->treeWidget->takeTopLevelItem(0);
        // A token without a serial text is listed like any other.
        for (const st_keyinfo& k : g_keyinfo) {
            QString sn = field_text(k.serial_number, sizeof k.serial_number);
            // A serial number missing from the map gives session 0. The token is still listed, but
            // a click on one of its child entries then ends in the "get_handle_error" message.
            CK_SESSION_HANDLE session = g_map_sn_handle.value(sn, 0);
            TreeStructure(1, field_text(k.label, sizeof k.label), static_cast<unsigned int>(session));
        }
        // Runs before About is added, so that the first top-level item can only be a token. With
        // an empty g_keyinfo it is null, and show_dev_base_info returns at once.
        show_dev_base_info(ui->treeWidget->topLevelItem(0));
        auto* about = new QTreeWidgetItem(ui->treeWidget);
        about->setText(0, tr_key(QStringLiteral("About")));
        about->setIcon(0, QIcon(QStringLiteral(":/images/image/Info.bmp")));
    }
    ui->treeWidget->expandAll();
}

// Works in two ways. With present not 0 it appends one token and its entries and leaves the others
// alone, so the caller must have emptied the tree. With present 0 it empties the tree itself and
// shows name as a message, followed by About; session is then unused.
void TavrikTools::TreeStructure(long present, const QString& name, unsigned int session)
{
    if (present) {
        auto* token = new QTreeWidgetItem(ui->treeWidget);
        token->setText(0, name);
        token->setIcon(0, QIcon(QStringLiteral(":/images/image/cart16.bmp")));
        token->setData(0, Qt::UserRole, session);
        // Every child gets the token's session as well, so that item_session works on the clicked
        // entry without going up to its parent. The key's translation becomes the entry's text, by
        // which on_treeWidget_itemClicked later picks the page; a new key needs a branch there.
        auto add = [&](const char* key, const char* icon) {
            auto* item = new QTreeWidgetItem(token);
            item->setText(0, tr_key(QLatin1String(key)));
            item->setIcon(0, QIcon(QLatin1String(icon)));
            item->setData(0, Qt::UserRole, session);
        };
        add("ChangeUserPIN", ":/images/image/key.bmp");
        add("KeyLableName", ":/images/image/Flash drive.bmp");
        add("Certificates", ":/images/image/cert.bmp");
        // With g_admin_or_user at 1, a token has five entries in the second edition and six in the
        // others. With other values it has four in every edition.
        if (!(g_currentToolType == QLatin1String(kSecondEditionCode) && g_admin_or_user == 1))
            add("RemoteUnlock", ":/images/image/lock16.bmp");
        if (g_admin_or_user == 1) {
            add("ModifyAdminPin", ":/images/image/key.bmp");
            add("UnLockPin", ":/images/image/Undo.bmp");
        }
        return;
    }
    while (ui->treeWidget->topLevelItemCount() > 0)
        delete ui->treeWidget->takeTopLevelItem(0);
    auto* none = new QTreeWidgetItem(ui->treeWidget);
    none->setText(0, name);
    none->setIcon(0, QIcon(QStringLiteral(":/images/image/cart16.bmp")));
    auto* about = new QTreeWidgetItem(ui->treeWidget);
    about->setText(0, tr_key(QStringLiteral("About")));
    about->setIcon(0, QIcon(QStringLiteral(":/images/image/Info.bmp")));
}

// Finds the slot of the token selected in the tree. Returns 0 on success, -3 if the current item
// has no session and -4 if the session has no slot in g_map_session_id. On an error slot is left
// untouched, but with -4 current_session has already been changed.
int TavrikTools::get_cerrent_id(unsigned long& slot)
{
    unsigned int session = item_session(ui->treeWidget->currentItem());
    if (session == 0)
        return -3;
    current_session = session;
    auto it = g_map_session_id.constFind(session);
    if (it == g_map_session_id.constEnd())
        return -4;
    slot = it.value();
    return 0;
}

// Picks the page for the clicked entry. Top-level items lead to the about page or the token
// information; child entries are told apart by their translated text, so two of them must never
// share one translation.
void TavrikTools::on_treeWidget_itemClicked(QTreeWidgetItem* item, int column)
{
    if (!item)
        return;
    const QString text = item->text(column);
    if (!item->parent()) {
        if (text == tr_key(QStringLiteral("About"))) {
            AboutShow();
        } else {
            ui->stackedWidget->setCurrentIndex(0);
            show_dev_base_info(ui->treeWidget->currentItem());
        }
        return;
    }
    unsigned int session = item_session(ui->treeWidget->currentItem());
    if (session == 0) {
        message(QMessageBox::Information, this, tr_key(QStringLiteral("information")),
                tr_key(QStringLiteral("get_handle_error")));
        return;
    }
    // Stored before the branches below, since the certificate branch asks for the state of
    // current_session.
    current_session = session;
    complexity_state = set_complexity();

    // State 1 shows nothing and other values show the rule for the given role. State 0 does both:
    // the error tip first, then parsing_expression, as 0 also differs from 1.
    auto rule_display = [this](const QString& who) {
        if (complexity_state == 0)
            show_complexity_error_tip();
        if (complexity_state != 1)
            parsing_expression(QString(), who);
    };
    const QString white = QStringLiteral("background-color: rgb(255, 255, 255);");

    if (text == tr_key(QStringLiteral("KeyLableName"))) {
        ui->stackedWidget->setCurrentIndex(2);
        ui->lineEdit_KeyName_Pin->clear();
        ui->lineEdit_KeyName_Pin->setFocus();
    } else if (text == tr_key(QStringLiteral("ChangeUserPIN"))) {
        ui->lineEdit_OldUPin->setFocus();
        ui->lineEdit_OldUPin->clear();
        ui->lineEdit_NewUPin->clear();
        ui->lineEdit_Confirm_NewUPin->clear();
        // Puts the background back to white, whatever colour an earlier entry left on the field.
        ui->lineEdit_NewUPin->setStyleSheet(white);
        ui->stackedWidget->setCurrentIndex(1);
        rule_display(QStringLiteral("user"));
    } else if (text == tr_key(QStringLiteral("Certificates"))) {
        CK_SESSION_INFO info;
        // The certificate page opens only when the session is read-write with the user logged in;
        // a failed query or another state leads to the logon page. The order of the two conditions
        // matters, as info is not initialised and may be read only after GetSession has returned
        // 0.
        if (api.GetSession(current_session, info) == 0 && info.state == CKS_RW_USER_FUNCTIONS) {
            ui->stackedWidget->setCurrentIndex(8);
            ui->pushButton_ExportCert->setEnabled(false);
            ui->pushButton_DeleteCert->setEnabled(false);
            LoadCertInfoDlg();
        } else {
            QTreeWidgetItem* token = item->parent() ? item->parent() : item;
            ui->label_TokenName->setText(token->text(0));
            ui->stackedWidget->setCurrentIndex(3);
            ui->lineEdit_UserPin->setFocus();
            ui->lineEdit_UserPin->clear();
            ui->label_Logon_image->setPixmap(QPixmap(QStringLiteral(":/images/image/logon.ico")));
        }
    } else if (text == tr_key(QStringLiteral("RemoteUnlock"))) {
        // The challenge is output for the user to pass on, so the field takes no typing.
        ui->lineEdit_ChalengeCode->setReadOnly(true);
        ui->stackedWidget->setCurrentIndex(4);
        ui->lineEdit_NewUserPIN->setEchoMode(QLineEdit::Password);
        ui->lineEdit_ConfirmPin->setEchoMode(QLineEdit::Password);
        my_set_reunlock_button_enb();
        rule_display(QStringLiteral("user"));
        ui->lineEdit_ChalengeCode->clear();
        ui->lineEdit_ResponseCode->clear();
        ui->lineEdit_NewUserPIN->clear();
        ui->lineEdit_ConfirmPin->clear();
        ui->pushButton_GenerateChallengeCode->setShortcut(QKeySequence(QKeySequence::InsertParagraphSeparator));
        ui->pushButton_GenerateChallengeCode->setFocus();
    } else if (text == tr_key(QStringLiteral("ModifyAdminPin"))) {
        ui->lineEdit_Change_oldSoPin->setEchoMode(QLineEdit::Password);
        ui->lineEdit_Change_NewSoPin->setEchoMode(QLineEdit::Password);
        ui->lineEdit_Change_ConfirmSoPin->setEchoMode(QLineEdit::Password);
        ui->lineEdit_Change_oldSoPin->setFocus();
        ui->stackedWidget->setCurrentIndex(5);
        ui->lineEdit_Change_oldSoPin->clear();
        ui->lineEdit_Change_NewSoPin->clear();
        ui->lineEdit_Change_ConfirmSoPin->clear();
        ui->lineEdit_Change_NewSoPin->setStyleSheet(white);
        rule_display(QStringLiteral("admin"));
    } else if (text == tr_key(QStringLiteral("UnLockPin"))) {
        ui->lineEdit_Unlock_SOPIN->setEchoMode(QLineEdit::Password);
        ui->lineEdit_Unlock_NewUserPin->setEchoMode(QLineEdit::Password);
        ui->lineEdit_Unlock_ConfirmUserPin->setEchoMode(QLineEdit::Password);
        ui->lineEdit_Unlock_SOPIN->setFocus();
        ui->stackedWidget->setCurrentIndex(6);
        ui->lineEdit_Unlock_SOPIN->clear();
        ui->lineEdit_Unlock_NewUserPin->clear();
        ui->lineEdit_Unlock_ConfirmUserPin->clear();
        // The "user" rule applies although the admin PIN is entered here too, because the PIN
        // being newly chosen is the user's.
        rule_display(QStringLiteral("user"));
    }
}

// ---- token information table --------------------------------------------------

void TavrikTools::LoadShowCertInfListHead()
{
    ui->label->setPixmap(QPixmap(g_current_app_path + ini_file.get_type(QStringLiteral("%1/windowsicon"))));
    // Creates the two columns first, as the widths below need existing columns.
    create_key_base_info_head();
    QTableWidget* t = ui->ShowTokenDevInfo;
    // The last column takes up the remaining width, so the 100 set for column 1 is not what is
    // finally seen.
    t->horizontalHeader()->setStretchLastSection(true);
    t->setColumnWidth(0, 200);
    t->setColumnWidth(1, 100);
    t->setContextMenuPolicy(Qt::CustomContextMenu);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->verticalHeader()->setDefaultSectionSize(23);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Must match the rows 0 to 11 written by LoadShowCertInfoList; setItem has no effect on a row
    // outside the table.
    t->setRowCount(12);
}

// Kept apart from the rest of the table setup so that a language change can rename the headings
// alone.
void TavrikTools::create_key_base_info_head()
{
    QTableWidget* t = ui->ShowTokenDevInfo;
    t->setColumnCount(2);
    t->setHorizontalHeaderLabels({tr_key(QStringLiteral("field")), tr_key(QStringLiteral("value"))});
}

// Goes from the item's session to a serial number in g_map_sn_handle, and from there to the record
// in g_keyinfo. It also makes the item's session the current one, even when that is 0.
void TavrikTools::show_dev_base_info(QTreeWidgetItem* item)
{
    if (!item)
        return;
    st_keyinfo record;
    memset(&record, 0, sizeof record);
    // All bits set marks a number as not known. If no record matches the session, the PIN lengths
    // and version parts are shown as -1, while the memory sizes come out as "0 KB", since -1 /
    // 1024 is 0.
    record.max_pin_len = record.min_pin_len = record.total_memory = record.free_memory = ~0UL;
    record.hardware_major = record.hardware_minor = record.firmware_major = record.firmware_minor = ~0UL;
    unsigned int session = item_session(item);
    current_session = session;
    for (auto it = g_map_sn_handle.constBegin(); it != g_map_sn_handle.constEnd(); ++it) {
        if (it.value() != session)
            continue;
        for (const st_keyinfo& k : g_keyinfo) {
            if (field_text(k.serial_number, sizeof k.serial_number) == it.key()) {
                record = k;
                // Leaves just the inner loop; if several serial numbers share the session, the
                // last one with a record wins.
                break;
            }
        }
    }
    // Selects the item before the table is filled, so that get_cerrent_id, which reads the current
    // item, refers to the token being shown. Selecting by code does not emit itemClicked.
    ui->treeWidget->setCurrentItem(item);
    if (session != 0)
        LoadShowCertInfoList(true, record);
}

// Clears the values and, if show is true, writes the twelve rows anew. With show false the record
// is not looked at, so callers pass an empty one. Headings and row count survive clearContents.
void TavrikTools::LoadShowCertInfoList(bool show, const st_keyinfo& record)
{
    QTableWidget* t = ui->ShowTokenDevInfo;
    t->clearContents();
    if (!show)
        return;
    const bool second = g_currentToolType == QLatin1String(kSecondEditionCode);
    auto row = [&](int r, const char* key, const QString& value) {
        t->setItem(r, 0, new QTableWidgetItem(tr_key(QLatin1String(key))));
        t->setItem(r, 1, new QTableWidgetItem(value));
    };
    // The step through long keeps the "not known" value at -1 where long has 32 bits; a direct
    // cast to qint64 would print 4294967295 there.
    auto s64 = [](unsigned long v) { return QString::number(static_cast<qint64>(static_cast<long>(v))); };
    // Whole kilobytes, with the rest dropped: 65536 gives "64 KB" and 1535 gives "1 KB".
    auto kb = [](unsigned long v) { return QString::number(static_cast<long>(v) / 1024) + QStringLiteral(" KB"); };
    row(0, "TokenName", field_text(record.label, sizeof record.label));
    row(1, "Manufacturer", field_text(record.manufacturer_id, sizeof record.manufacturer_id));
    row(2, "Model", field_text(record.model, sizeof record.model));
    row(3, "SerialNumber", field_text(record.serial_number, sizeof record.serial_number));
    row(4, "MaxPINLength", second ? QStringLiteral("24") : s64(record.max_pin_len));
    row(5, "MinPINLength", s64(record.min_pin_len));

    M_USER_INFO info;
    memset(&info, 0, sizeof info);
    // The try count is asked for at each display instead of being taken from record, and 0 means
    // it was read. Zero remaining tries then shows the PIN as blocked.
    bool known = get_try_info(CKU_USER, info) == 0;
    // A try count that could not be read is unknown, not a blocked PIN.
    if (known) {
        row(6, "KeyTryTime", QString::number(static_cast<qulonglong>(info.remaining_tries)));
        row(7, "Key_Dead_State",
            tr_key(info.remaining_tries != 0 ? QStringLiteral("Key_Dead_No") : QStringLiteral("Key_Dead_Yes")));
    } else {
        row(6, "KeyTryTime", QStringLiteral("?"));
        row(7, "Key_Dead_State", QStringLiteral("?"));
    }
    row(8, "TotalMemory", kb(record.total_memory));
    row(9, "FreeMemory", kb(record.free_memory));
    row(10, "HardwareVersion",
        second ? QStringLiteral("VLT-X") : s64(record.hardware_major) + '.' + s64(record.hardware_minor));
    row(11, "FirmwareVersion", s64(record.firmware_major) + '.' + s64(record.firmware_minor));
}
