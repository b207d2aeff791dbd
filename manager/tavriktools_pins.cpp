// PIN rules from the token, live PIN feedback, and the logon, PIN, unblock
// and label pages.
#include <QDebug>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTreeWidget>

#include <cmath>
#include <cstring>

#include "tavriktools.h"
#include "ui_tavriktools.h"

namespace {

// Carries PINs from the page edits to the token and turns its answer into a message box.
// set_complexity reads the token's JSON rules into sopin_expression and upin_expression and
// returns a state from 0 to 3, which getDefaultUserPinTipInfo stores in complexity_state. Each
// keystroke in a new-PIN edit runs those rules for colours and labels. The handlers that set a PIN
// first refuse text beyond Latin-1, copy it into PinBytes and pass check_new_pin, which acts on
// the stored state, before calling the token on current_session. When the token rejects a PIN,
// tries_message asks it again for the tries left.
const char kWhite[] = "background-color: rgb(255, 255, 255);";

// A PIN as it leaves a page: the edit's text in Latin-1, up to its first NUL.
// The bytes are wiped when it goes.
class PinBytes {
public:
    // toLatin1 puts a substitute in place of a character it cannot encode, so the callers run
    // is_latin1 or refuse_non_latin1 on the text before building a PinBytes.
    explicit PinBytes(const QString& text) : bytes_(text.toLatin1()) {}
    ~PinBytes() { wipe_bytes(bytes_); }
    // Copying is disabled so that one object owns the bytes and its destructor wipes them.
    PinBytes(const PinBytes&) = delete;
    PinBytes& operator=(const PinBytes&) = delete;
    const char* data() const { return bytes_.constData(); }
    // The size is counted up to the first NUL on each call, so the token calls, the comparison and
    // text() all see the same bytes even if the edit held a NUL.
    unsigned long size() const { return static_cast<unsigned long>(qstrlen(bytes_.constData())); }
    // Sizes are compared first, which keeps memcmp inside both buffers. Two empty PINs compare
    // equal, so check_new_pin tests the lengths before it relies on this.
    bool operator==(const PinBytes& o) const { return size() == o.size() && memcmp(data(), o.data(), size()) == 0; }
    QString text() const { return QString::fromLatin1(data(), static_cast<int>(size())); }

private:
    QByteArray bytes_;
};

// A PIN travels as Latin-1 bytes; a character beyond Latin-1 has no byte
// and would be changed on its way, so such a PIN is refused.
bool is_latin1(const QString& text)
{
    // Works on UTF-16 units: é (U+00E9) passes and € (U+20AC) is refused. A character outside the
    // basic plane is stored as two surrogates, both above 0xFF, so it is refused too. Empty text
    // passes.
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

// Texts the program adds; shown in English when the language file lacks them.
QString text_or(const CIniFile& ini, const char* key, const char* fallback)
{
    QString t = ini.text(QLatin1String(key));
    // A key that is absent and a key with an empty value both lead to the fallback.
    return t.isEmpty() ? QString::fromUtf8(fallback) : t;
}

// The text is taken by value, so replace edits a copy. A translation without %1 comes back
// unchanged, and every %1 in it is replaced.
QString with_number(QString text, const QString& n) { return text.replace(QLatin1String("%1"), n); }

// A JSON member as a rule number: an integral number in the 32-bit range;
// anything else reads as 0.
int rule_number(const QJsonObject& o, const char* key)
{
    QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return 0;
    // JSON numbers arrive as doubles. 8 gives 8, while 8.5 fails the floor test and 3000000000
    // fails the range test, so both give 0. The range must be tested before the cast, because
    // converting a double that does not fit into int is undefined. The string "8" was already
    // turned into 0 above.
    double d = v.toDouble();
    if (std::floor(d) != d || d < -2147483648.0 || d > 2147483647.0)
        return 0;
    return static_cast<int>(d);
}

}  // namespace

// ---- PIN rules ----------------------------------------------------------------

int TavrikTools::set_complexity()
{
    // Returns 1 when the rules are switched off for this token type, 0 when they are on but could
    // not be read or parsed, 2 when they are loaded and 3 when the token has no rule object.
    // check_new_pin branches on these numbers, so both places must change together. With 1 the
    // rule records are left as they were.
    if (config_number(ini_file.get_type(QStringLiteral("%1/complexity"))) != 1)
        return 1;
    // Both records are replaced before the token is read, so a failed load cannot leave the rules
    // of an earlier token in force. This covers the ChengPIN_ fields as well, which the reset
    // inside parsing_json does not touch.
    sopin_expression = st_config_expression();
    upin_expression = st_config_expression();
    complexity_error.clear();
    QString text;
    int r = load_complexity_file(text);
    if (r == 0) {
        qDebug() << "load pass config error";
        return 0;
    }
    // A token without the object is kept apart from a failed read: 3 lets a PIN change go on with
    // the length check, while 0 stops it.
    if (r == 3)
        return 3;
    if (!parsing_json(text)) {
        qDebug() << "解析json失败" << complexity_error;
        return 0;
    }
    return 2;
}

// Finds the data object labelled PINLimit and returns its value as text. The result is 1 on
// success, 3 when the search itself answers 3, and 0 on other failures, with the reason left in
// complexity_error.
int TavrikTools::load_complexity_file(QString& text)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL on_token = CK_TRUE;
    // The template passes a length of 8, the letters of PINLimit without the closing NUL, since
    // PKCS#11 labels are counted and not terminated. A new label needs a new length there.
    char label[] = "PINLimit";
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &on_token, sizeof on_token},
        {CKA_LABEL, label, 8},
    };
    CK_OBJECT_HANDLE handles[16] = {};
    CK_ULONG count = 0;
    int r = api.TokenFindObject(current_session, tmpl, 3, handles, &count);
    if (r == 3)
        return 3;
    if (r != 0) {
        complexity_error = QStringLiteral("search failed");
        return 0;
    }
    // With a null pValue, PKCS#11 reports only the length of the value. The content is fetched by
    // a second call once that length is known to be from 1 to 4096.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    if (api.TokenGetAttributeValue(current_session, handles[0], &value, 1) != CKR_OK) {
        complexity_error = QStringLiteral("value unreadable");
        return 0;
    }
    // The cap is what allows the fixed buffer below. It also catches the all-ones length PKCS#11
    // uses for an attribute that is unavailable, because that is far above 4096.
    if (value.ulValueLen == 0 || value.ulValueLen > 4096) {
        complexity_error = QStringLiteral("value size %1").arg(value.ulValueLen);
        return 0;
    }
    QByteArray buf(4096 + 1, '\0');
    value.pValue = buf.data();
    // The length is checked again because the second call writes ulValueLen anew.
    if (api.TokenGetAttributeValue(current_session, handles[0], &value, 1) != CKR_OK || value.ulValueLen == 0 ||
        value.ulValueLen > 4096) {
        complexity_error = QStringLiteral("value unreadable");
        return 0;
    }
    // The text ends at the first NUL or after 4096 bytes, so a value padded with NULs does not
    // hand trailing bytes to the JSON parser, which would reject them.
    text = QString::fromUtf8(buf.constData(), static_cast<int>(qstrnlen(buf.constData(), 4096)));
    return 1;
}

// Accepts only the expected form: a root object whose "PINLimit" is an
// array holding a "sopin" and a "upin" record, each an object with a
// maximum length of at least 8 and a minimum not above it. Anything else
// fails, so that no PIN is accepted or refused because of a damaged object.
bool TavrikTools::parsing_json(const QString& text)
{
    auto reset = [](st_config_expression& r) {
        r.MinLen = r.MaxLen = r.Lowercase = r.Uppercase = r.Numeral = r.SpecialChar = 0;
        r.name.clear();
    };
    // Zeroing first means that a record absent from the array keeps MaxLen 0 and not an older
    // limit.
    reset(sopin_expression);
    reset(upin_expression);
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        qDebug() << tr("解析失败1");
        complexity_error = QStringLiteral("not a JSON object");
        return false;
    }
    QJsonObject root = doc.object();
    if (!root.contains(QLatin1String("PINLimit"))) {
        qDebug() << tr("解析失败2");
        complexity_error = QStringLiteral("no PINLimit member");
        return false;
    }
    if (!root.value(QLatin1String("PINLimit")).isArray()) {
        complexity_error = QStringLiteral("PINLimit is not an array");
        return false;
    }
    bool have_so = false, have_user = false;
    // The order of the records does not matter. Records with another name, or with a name that is
    // not a string, are skipped. If a name occurs twice, the later record overwrites the earlier
    // one field by field. An element that is not an object ends the parse at once.
    for (const QJsonValue& v : root.value(QLatin1String("PINLimit")).toArray()) {
        if (!v.isObject()) {
            complexity_error = QStringLiteral("a rule is not an object");
            return false;
        }
        QJsonObject o = v.toObject();
        QString name =
            o.value(QLatin1String("name")).isString() ? o.value(QLatin1String("name")).toString() : QString();
        st_config_expression* r = nullptr;
        if (name == QLatin1String("sopin")) {
            r = &sopin_expression;
            have_so = true;
        } else if (name == QLatin1String("upin")) {
            r = &upin_expression;
            have_user = true;
        } else {
            continue;
        }
        // Absent or malformed members read as 0. For the four character classes that means no
        // demand; for MaxLen it makes the check below fail.
        r->MinLen = rule_number(o, "MinLen");
        r->MaxLen = rule_number(o, "MaxLen");
        r->Lowercase = rule_number(o, "Lowercase");
        r->Uppercase = rule_number(o, "Uppercase");
        r->Numeral = rule_number(o, "Numeral");
        r->SpecialChar = rule_number(o, "SpecialChar");
        r->ChengPIN_Init = rule_number(o, "ChengPIN_Init");
        r->ChengPIN_Unlock = rule_number(o, "ChengPIN_Unlock");
        r->name = name;
    }
    if (!have_so || !have_user) {
        complexity_error = QStringLiteral("a sopin or upin rule is missing");
        return false;
    }
    for (const st_config_expression* r : {&sopin_expression, &upin_expression}) {
        // MaxLen 16 with MinLen 6 passes. MaxLen 7 fails because check_new_pin demands 8 bytes, so
        // no PIN could satisfy both, and MinLen 20 with MaxLen 16 fails for the same kind of
        // reason. Negative class counts are refused as damaged.
        if (r->MaxLen < 8 || r->MinLen > r->MaxLen || r->Lowercase < 0 || r->Uppercase < 0 || r->Numeral < 0 ||
            r->SpecialChar < 0) {
            complexity_error = QStringLiteral("the %1 rule cannot be met").arg(r->name);
            return false;
        }
    }
    return true;
}

void TavrikTools::show_complexity_error_tip()
{
    message(QMessageBox::Information, this, tr_key(QStringLiteral("information")),
            tr_key(QStringLiteral("load_complexity_error")));
}

// Picks the rule record by role: "admin" uses the sopin record and "user" the upin record. Another
// role gives false and leaves the page untouched.
bool TavrikTools::parsing_expression(const QString& pin, const QString& who)
{
    if (who == QLatin1String("admin"))
        return parsing_expression_true(sopin_expression, pin);
    if (who == QLatin1String("user"))
        return parsing_expression_true(upin_expression, pin);
    return false;
}

// Counts the character classes of a PIN, repaints the new-PIN edits and rule labels, and returns
// whether the rule is met. The repainting is a side effect of every call, so check_new_pin also
// calls this with an empty PIN just to reset the display.
bool TavrikTools::parsing_expression_true(const st_config_expression& rule, const QString& pin)
{
    QByteArray b = pin.toLocal8Bit();
    const int n = b.size();
    int lower = 0, upper = 0, digits = 0, other = 0;
    for (char ch : b) {
        if (ch >= 'a' && ch <= 'z')
            ++lower;
        else if (ch >= 'A' && ch <= 'Z')
            ++upper;
        else if (ch >= '0' && ch <= '9')
            ++digits;
        else
            ++other;
    }
    // The counts are all that is needed from here on, so the encoded copy is wiped before the
    // widgets are touched.
    wipe_bytes(b);

    // An empty style means leave the edits as they are. With a rule of MaxLen 16, Lowercase 1 and
    // Numeral 2, "abc1" is red because it has 4 bytes, "abcdefg1" is yellow because it has one
    // digit, and "abcdef12" is green.
    QString style;
    if (pin.isEmpty()) {
        style = QLatin1String(kWhite);
    } else if (n <= 7 || n > rule.MaxLen) {
        // MaxLen is 0 while no rule is loaded. Any typed PIN then lands in this branch, since its
        // length is above 0, and the test keeps it from being painted red.
        if (rule.MaxLen != 0)
            style = QStringLiteral("background-color: rgb(255, 0, 0);");
    } else if (lower < rule.Lowercase || upper < rule.Uppercase || digits < rule.Numeral || other < rule.SpecialChar) {
        style = QStringLiteral("background-color: rgb(255, 255, 0);");
    } else {
        style = QStringLiteral("background-color: rgb(0, 255, 0);");
    }
    if (!style.isEmpty()) {
        // The function is not told which edit changed, so all four new-PIN edits get the same
        // colour. That holds for the administrator's edit as well as the three user ones.
        for (QWidget* e :
             {static_cast<QWidget*>(ui->lineEdit_NewUPin), static_cast<QWidget*>(ui->lineEdit_Unlock_NewUserPin),
              static_cast<QWidget*>(ui->lineEdit_NewUserPIN), static_cast<QWidget*>(ui->lineEdit_Change_NewSoPin)})
            e->setStyleSheet(style);
    }

    // One row per character class, with the four labels that show it. A page with its own set of
    // rule labels needs an entry in each row and a larger array.
    struct ClassRow {
        const char* key;
        int count;
        int minimum;
        QLabel* labels[4];
    } rows[] = {
        {"pass_Lower_rule",
         lower,
         rule.Lowercase,
         {ui->label_low_case, ui->label_low_case_admin_3, ui->label_low_case_admin, ui->label_low_case_admin_2}},
        {"pass_Upperr_rule",
         upper,
         rule.Uppercase,
         {ui->label_up_case, ui->label_up_case_admin_3, ui->label_up_case_admin, ui->label_up_case_admin_2}},
        {"pass_Numbersr_rule",
         digits,
         rule.Numeral,
         {ui->label_number_case, ui->label_number_case_admin_3, ui->label_number_case_admin,
          ui->label_number_case_admin_2}},
        {"pass_Symbolsr_rule",
         other,
         rule.SpecialChar,
         {ui->label_symbols_case, ui->label_symbols_case_admin_3, ui->label_symbols_case_admin,
          ui->label_symbols_case_admin_2}},
    };
    for (const ClassRow& r : rows) {
        // A minimum of 0 is met by any count, so such a row shows the green tick even for an empty
        // PIN.
        bool met = r.count >= r.minimum;
        // The line is built as mark, translated text, minimum and a closing bracket, so the
        // translation has to end just before the number.
        QString text = (met ? QString::fromUtf8("√") : QString::fromUtf8("×")) + tr_key(QLatin1String(r.key)) +
                       QString::number(r.minimum) + QLatin1Char(']');
        QString color = met ? QStringLiteral("color: #3ea937;") : QStringLiteral("color: rgb(255, 0, 0);");
        for (QLabel* l : r.labels) {
            l->setText(text);
            l->setStyleSheet(color);
        }
    }
    // The verdict is computed from the rule alone and does not depend on the colour chosen above.
    return rule.MinLen <= n && n <= rule.MaxLen && lower >= rule.Lowercase && upper >= rule.Uppercase &&
           digits >= rule.Numeral && other >= rule.SpecialChar;
}

// Puts the records into the no-rule state: with MaxLen 0, typing no longer changes the colour of
// the edits, and with minimums of 0 each class row counts as met.
void TavrikTools::clear_struct()
{
    for (st_config_expression* r : {&sopin_expression, &upin_expression}) {
        r->MinLen = r->MaxLen = r->Lowercase = r->Uppercase = r->Numeral = r->SpecialChar = 0;
        r->name.clear();
    }
}

// ---- live feedback --------------------------------------------------------------

void TavrikTools::my_set_reunlock_button_enb()
{
    // Looks only at whether the three edits hold something, so it must run on each change of any
    // of them. Their content is checked on the click.
    ui->pushButton_Unlock->setEnabled(!ui->lineEdit_ResponseCode->text().isEmpty() &&
                                      !ui->lineEdit_NewUserPIN->text().isEmpty() &&
                                      !ui->lineEdit_ConfirmPin->text().isEmpty());
}

// Shows how many characters were typed, which a masked edit does not make easy to count. The
// number is in UTF-16 units of the text, not in encoded bytes.
void TavrikTools::set_pin_tooltip(QWidget* edit, const QString& text)
{
    edit->setToolTip(with_number(tr_key(QStringLiteral("current_pass_len")), QString::number(text.size())));
}

// The names of these slots follow the on_object_signal pattern that Qt uses to connect slots by
// name. Where that is the link, renaming an edit or its slot breaks it without a compile error.
void TavrikTools::on_lineEdit_UserPin_textChanged(const QString& text) { set_pin_tooltip(ui->lineEdit_UserPin, text); }
void TavrikTools::on_lineEdit_OldUPin_textChanged(const QString& text) { set_pin_tooltip(ui->lineEdit_OldUPin, text); }

void TavrikTools::on_lineEdit_NewUPin_textChanged(const QString& text)
{
    // The result is dropped: while typing, only the repainting matters. The verdict that counts is
    // taken again in check_new_pin on the click.
    parsing_expression(text, QStringLiteral("user"));
    set_pin_tooltip(ui->lineEdit_NewUPin, text);
}

void TavrikTools::on_lineEdit_Confirm_NewUPin_textChanged(const QString& text)
{
    set_pin_tooltip(ui->lineEdit_Confirm_NewUPin, text);
}

void TavrikTools::on_lineEdit_ResponseCode_textChanged(const QString&) { my_set_reunlock_button_enb(); }

void TavrikTools::on_lineEdit_NewUserPIN_textChanged(const QString& text)
{
    parsing_expression(text, QStringLiteral("user"));
    my_set_reunlock_button_enb();
    set_pin_tooltip(ui->lineEdit_NewUserPIN, text);
}

void TavrikTools::on_lineEdit_ConfirmPin_textChanged(const QString& text)
{
    my_set_reunlock_button_enb();
    set_pin_tooltip(ui->lineEdit_ConfirmPin, text);
}

void TavrikTools::on_lineEdit_Change_oldSoPin_textChanged(const QString& text)
{
    set_pin_tooltip(ui->lineEdit_Change_oldSoPin, text);
}

void TavrikTools::on_lineEdit_Change_NewSoPin_textChanged(const QString& text)
{
    parsing_expression(text, QStringLiteral("admin"));
    set_pin_tooltip(ui->lineEdit_Change_NewSoPin, text);
}

void TavrikTools::on_lineEdit_Change_ConfirmSoPin_textChanged(const QString& text)
{
    set_pin_tooltip(ui->lineEdit_Change_ConfirmSoPin, text);
}

void TavrikTools::on_lineEdit_Unlock_SOPIN_textChanged(const QString& text)
{
    set_pin_tooltip(ui->lineEdit_Unlock_SOPIN, text);
}

void TavrikTools::on_lineEdit_Unlock_NewUserPin_textChanged(const QString& text)
{
    parsing_expression(text, QStringLiteral("user"));
    set_pin_tooltip(ui->lineEdit_Unlock_NewUserPin, text);
}

void TavrikTools::on_lineEdit_Unlock_ConfirmUserPin_textChanged(const QString& text)
{
    set_pin_tooltip(ui->lineEdit_Unlock_ConfirmUserPin, text);
}

// Before any token call: every PIN of the page must be Latin-1. Otherwise
// the page says so, keeps what was typed and puts the cursor into the first
// edit at fault, and nothing is sent.
bool TavrikTools::refuse_non_latin1(std::initializer_list<QLineEdit*> edits)
{
    // The edits are examined in the order given and the first one at fault ends the search, so
    // callers list them in page order. A true result means the user has been told and the caller
    // must return.
    for (QLineEdit* e : edits) {
        if (is_latin1(e->text()))
            continue;
        message(QMessageBox::Warning, nullptr, tr_key(QStringLiteral("MsgError")),
                tr_key(QStringLiteral("PinNotLatin1")));
        e->setFocus(Qt::OtherFocusReason);
        e->selectAll();
        return true;
    }
    return false;
}

// ---- tries and the default-PIN prompt ------------------------------------------------

int TavrikTools::get_try_info(int user_type, M_USER_INFO& info)
{
    QString title = tr_key(QStringLiteral("MsgInfomation"));
    unsigned long slot = 0;
    int rc = get_cerrent_id(slot);
    CK_RV code = static_cast<CK_RV>(static_cast<long>(rc));
    if (rc == 0) {
        // The token fills a local record, which is copied out only on success. On failure the
        // caller's record keeps what it had, so callers zero theirs beforehand.
        M_USER_INFO record;
        memset(&record, 0, sizeof record);
        code = api.get_pin_info(user_type, slot, record);
        if (code == CKR_OK) {
            info = record;
            return 0;
        }
    }
    // Failure is reported here, so callers need no message of their own. The number shown is the
    // slot lookup's result if that failed, otherwise the code from the PIN query.
    message(QMessageBox::Information, this, title,
            tr("test info : get pin info error . return code:%1")
                .arg(rc == 0 ? QString::number(code) : QString::number(rc)));
    return -1;
}

// Returns true only after the default-PIN notice has been shown, and the logon handler then stops
// without sending the PIN. It also refreshes complexity_state and the rule records, on which the
// later PIN changes depend.
bool TavrikTools::getDefaultUserPinTipInfo()
{
    if (g_keyinfo.isEmpty())
        return false;
    // Without a session the token cannot be read, so the state and rules from before are used.
    // States 1 and 3 end here because they bring no rules that could ask for the notice.
    if (current_session != 0) {
        complexity_state = set_complexity();
        if (complexity_state == 1 || complexity_state == 3)
            return false;
    }
    if (g_currentToolType != QLatin1String(kSecondEditionCode))
        return false;
    M_USER_INFO record;
    memset(&record, 0, sizeof record);
    // The result can be ignored: after a failure the zeroed record still has pin_state 0, which
    // fails the next test.
    get_try_info(CKU_USER, record);
    if (record.pin_state != 1)
        return false;
    if (upin_expression.ChengPIN_Init != 1 && upin_expression.ChengPIN_Unlock != 1)
        return false;
    QString title = tr_key(QStringLiteral("MsgInfomation"));
    QString text = tr_key(QStringLiteral("DefaultUPINInfo"));
    if (isHidden())
        show();
    message(QMessageBox::Information, this, title, text);
    return true;
}

namespace {

// The failure text with the tries left; unknown tries are shown as such,
// never as a blocked PIN.
struct TriesText {
    const char* failed;
    const char* blocked;
};

}  // namespace

// Call this only after the token has refused a PIN, so that the count already includes that
// attempt. 2 tries left gives the failed text with 2 in it, and 0 gives the blocked text.
static QString tries_message(TavrikTools* w, int user_type, const TriesText& keys)
{
    M_USER_INFO record;
    memset(&record, 0, sizeof record);
    // The result must be tested before the count, because the zeroed record would otherwise read
    // as no tries left. get_try_info has then already shown its own box, and this text follows it.
    if (w->get_try_info(user_type, record) != 0)
        return with_number(w->tr_key(QLatin1String(keys.failed)), QStringLiteral("?"));
    if (record.remaining_tries != 0)
        return with_number(w->tr_key(QLatin1String(keys.failed)), QString::number(record.remaining_tries));
    return w->tr_key(QLatin1String(keys.blocked));
}

// ---- logon, logout, user PIN change -----------------------------------------------------

void TavrikTools::on_pushButton_Logon_clicked()
{
    // The PIN is checked and copied before the default-PIN notice is considered. The edit is
    // cleared only after a successful logon, so a mistyped PIN stays there to be corrected.
    if (refuse_non_latin1({ui->lineEdit_UserPin}))
        return;
    PinBytes pin(ui->lineEdit_UserPin->text());
    if (getDefaultUserPinTipInfo())
        return;
    if (api.TokenLogin(current_session, pin.data(), pin.size()) == 0) {
        ui->stackedWidget->setCurrentIndex(8);
        // Export and delete are switched off before the certificate list is loaded, so they do not
        // keep their state from an earlier logon.
        ui->pushButton_ExportCert->setEnabled(false);
        ui->pushButton_DeleteCert->setEnabled(false);
        LoadCertInfoDlg();
        ui->lineEdit_UserPin->clear();
        return;
    }
    QString title = tr_key(QStringLiteral("MsgError"));
    message(QMessageBox::Warning, nullptr, title, tries_message(this, CKU_USER, {"MsgLogonFailed", "MsgLogonBlocked"}));
}

void TavrikTools::on_pushButton_Cancel_clicked() { ui->lineEdit_UserPin->clear(); }

// The result of TokenLogout is not looked at, so the page changes back even if the token reports
// an error.
void TavrikTools::on_pushButton_Logout_clicked()
{
    api.TokenLogout(current_session);
    ui->stackedWidget->setCurrentIndex(3);
    ui->lineEdit_UserPin->setText(QString());
    ui->lineEdit_UserPin->setFocus(Qt::OtherFocusReason);
}

namespace {

// The page checks shared by every PIN change: lengths, confirmation and the
// token's rules. False after the page's warning.
struct PinCheck {
    // The keys are looked up in the language file when a warning is shown. The two titles can
    // differ: the remote unblock page uses MsgInfomation for the first and MsgError for the
    // second.
    const char* title_key;       // title of the length and confirmation warnings
    const char* rule_title_key;  // title of the rule warnings
    const char* who;             // "user" or "admin"
};

}  // namespace

// Returns true if the new PIN may be sent; otherwise the user has already been told why. It uses
// complexity_state as last stored and does not read the token. edit may be null, and the PIN is
// then judged from its own bytes turned back into text.
static bool check_new_pin(TavrikTools* w, const PinBytes& pin, const PinBytes& confirm, QLineEdit* edit,
                          const PinCheck& c)
{
    QString title = w->tr_key(QLatin1String(c.title_key));
    // The lower limit of 8 bytes is fixed and holds in every state, even with the rules switched
    // off. A 7-byte PIN is refused here before the token's rule is consulted.
    if (pin.size() < 8 || confirm.size() < 8) {
        w->message(QMessageBox::Warning, nullptr, title, w->tr_key(QStringLiteral("PassMinLen")));
        return false;
    }
    if (!(pin == confirm)) {
        w->message(QMessageBox::Warning, nullptr, title, w->tr_key(QStringLiteral("ConfirmNewUPinError")));
        return false;
    }
    QString rule_title = w->tr_key(QLatin1String(c.rule_title_key));
    switch (w->complexity_state) {
    case 0:
        // The rules are on but could not be read: nothing is changed.
        w->message(QMessageBox::Warning, nullptr, rule_title, w->tr_key(QStringLiteral("load_complexity_error")));
        return false;
    case 2:
        if (!w->parsing_expression(edit ? edit->text() : pin.text(), QLatin1String(c.who))) {
            w->message(QMessageBox::Warning, nullptr, rule_title, w->tr_key(QStringLiteral("complexity_set_error")));
            return false;
        }
        return true;
    case 3:
        // An empty PIN makes the edits white and sets the class counts back to zero. The result is
        // ignored because no rule is to be enforced in this state.
        w->parsing_expression(QString(), QLatin1String(c.who));
        w->message(QMessageBox::Information, nullptr, w->tr_key(QStringLiteral("MsgInfomation")),
                   text_or(w->ini_file, "complexity_no_rule",
                           "The token holds no PIN rules; only the length of the new PIN is checked."));
        return true;
    // State 1, the rules being off, ends up here, as would any value not listed above.
    default: w->parsing_expression(QString(), QLatin1String(c.who)); return true;
    }
}

// The token verifies the old PIN as part of the change call, so a wrong one shows up as a failure
// there and costs a user try. On failure the edits keep their text.
void TavrikTools::on_pushButton_SetUPin_clicked()
{
    if (refuse_non_latin1({ui->lineEdit_OldUPin, ui->lineEdit_NewUPin, ui->lineEdit_Confirm_NewUPin}))
        return;
    PinBytes old_pin(ui->lineEdit_OldUPin->text());
    PinBytes new_pin(ui->lineEdit_NewUPin->text());
    PinBytes confirm(ui->lineEdit_Confirm_NewUPin->text());
    if (!check_new_pin(this, new_pin, confirm, nullptr, {"MsgError", "MsgError", "user"}))
        return;
    CK_RV rv = api.TokenChangeUserPin(current_session, old_pin.data(), old_pin.size(), new_pin.data(), new_pin.size());
    if (rv == CKR_OK) {
        message(QMessageBox::Information, nullptr, tr_key(QStringLiteral("MsgInfomation")),
                tr_key(QStringLiteral("MsgModifySuccessfully")));
        ui->lineEdit_OldUPin->clear();
        ui->lineEdit_NewUPin->clear();
        ui->lineEdit_Confirm_NewUPin->clear();
        ui->lineEdit_NewUPin->setStyleSheet(QLatin1String(kWhite));
        // A successful change ends the logon on this session, so later work that needs the user
        // PIN must log on again.
        api.TokenLogout(current_session);
        return;
    }
    message(QMessageBox::Warning, nullptr, tr_key(QStringLiteral("MsgError")),
            tries_message(this, CKU_USER, {"MsgChangeFailed", "MsgChangeBlocked"}));
}

// ---- security-officer pages --------------------------------------------------------------

void TavrikTools::on_pushButton_SetSoPin_clicked()
{
    // The new PIN is judged by the sopin rule, and a failure reports the tries of the security
    // officer, because the old officer PIN is the one the token verifies.
    if (refuse_non_latin1(
            {ui->lineEdit_Change_oldSoPin, ui->lineEdit_Change_NewSoPin, ui->lineEdit_Change_ConfirmSoPin}))
        return;
    PinBytes so_pin(ui->lineEdit_Change_oldSoPin->text());
    PinBytes new_pin(ui->lineEdit_Change_NewSoPin->text());
    PinBytes confirm(ui->lineEdit_Change_ConfirmSoPin->text());
    if (!check_new_pin(this, new_pin, confirm, nullptr, {"MsgError", "MsgError", "admin"}))
        return;
    int rc = api.ChangeSoPin(current_session, so_pin.data(), so_pin.size(), new_pin.data(), new_pin.size());
    if (rc == 0) {
        message(QMessageBox::Warning, nullptr, tr_key(QStringLiteral("MsgInfomation")),
                tr_key(QStringLiteral("MsgModifyPinSuccessfully")));
        ui->lineEdit_Change_oldSoPin->clear();
        ui->lineEdit_Change_NewSoPin->clear();
        ui->lineEdit_Change_ConfirmSoPin->clear();
        ui->lineEdit_Change_NewSoPin->setStyleSheet(QLatin1String(kWhite));
        return;
    }
    message(QMessageBox::Warning, nullptr, tr_key(QStringLiteral("MsgError")),
            tries_message(this, CKU_SO, {"ChangeSOPinError", "ChangeSOPinBlocked"}));
}

// Two roles meet here. The new PIN belongs to the user and must meet the user rule, while the PIN
// that authorises the change is the officer's, so the tries shown after a failure are those of
// CKU_SO.
void TavrikTools::on_pushButton_UnlockUserPin_clicked()
{
    if (refuse_non_latin1(
            {ui->lineEdit_Unlock_SOPIN, ui->lineEdit_Unlock_NewUserPin, ui->lineEdit_Unlock_ConfirmUserPin}))
        return;
    PinBytes so_pin(ui->lineEdit_Unlock_SOPIN->text());
    PinBytes new_pin(ui->lineEdit_Unlock_NewUserPin->text());
    PinBytes confirm(ui->lineEdit_Unlock_ConfirmUserPin->text());
    if (!check_new_pin(this, new_pin, confirm, nullptr, {"MsgError", "MsgError", "user"}))
        return;
    int rc = api.SoPinUnlockUPin(current_session, so_pin.data(), so_pin.size(), new_pin.data(), new_pin.size(),
                                 upin_expression.ChengPIN_Unlock);
    if (rc == 0) {
        message(QMessageBox::Warning, nullptr, tr_key(QStringLiteral("MsgInfomation")),
                tr_key(QStringLiteral("MsgModifyPinSuccessfully")));
        ui->lineEdit_Unlock_SOPIN->clear();
        ui->lineEdit_Unlock_NewUserPin->clear();
        ui->lineEdit_Unlock_ConfirmUserPin->clear();
        return;
    }
    message(QMessageBox::Warning, nullptr, tr_key(QStringLiteral("MsgError")),
            tries_message(this, CKU_SO, {"UnlockUserPinError", "UnlockUserPinBlockedSO"}));
}

// ---- remote unblock ------------------------------------------------------------------------

void TavrikTools::on_pushButton_GenerateChallengeCode_clicked()
{
    unsigned char challenge[16] = {};
    if (api.GetChallenge(current_session, challenge) != CKR_OK) {
        message(QMessageBox::Information, this, tr_key(QStringLiteral("MsgInfomation")),
                tr_key(QStringLiteral("GenerateChallengeError")));
        return;
    }
    // 16 bytes make 32 digits, which fill the array without room for a NUL. The length must
    // therefore be given to fromLatin1, or it would read past the end.
    char hex[32];
    CHexString::FillStringWithHexBuff(challenge, hex, 16);
    ui->lineEdit_ChalengeCode->setText(QString::fromLatin1(hex, 32).toUpper());
    ui->lineEdit_ResponseCode->setFocus(Qt::OtherFocusReason);
}

// The response is checked before the new PIN, so a mistyped code is reported first. As no PIN
// authorises this unblock, the failure text carries no count of tries.
void TavrikTools::on_pushButton_Unlock_clicked()
{
    const QString info_title = tr_key(QStringLiteral("MsgInfomation"));
    // The response is the 16-byte answer to the challenge, as 32 hex digits;
    // anything else is refused before the token is asked.
    QByteArray text = ui->lineEdit_ResponseCode->text().trimmed().toLatin1();
    unsigned char response[128] = {};
    if (text.size() > 256) {
        message(QMessageBox::Warning, nullptr, info_title, tr_key(QStringLiteral("UnlockUserPinError")));
        return;
    }
    // The size is tested first, so the conversion runs only on exactly 32 characters and fills 16
    // bytes. A character outside Latin-1 does not survive toLatin1 as a hex digit and fails the
    // conversion.
    if (text.size() != 32 || CHexString::FillHexBuffWithString(text.constData(), response, 16) != 0) {
        message(QMessageBox::Warning, nullptr, info_title,
                text_or(ini_file, "ResponseCodeError", "The response code must be 32 hexadecimal digits."));
        return;
    }
    if (refuse_non_latin1({ui->lineEdit_NewUserPIN, ui->lineEdit_ConfirmPin}))
        return;
    PinBytes new_pin(ui->lineEdit_NewUserPIN->text());
    PinBytes confirm(ui->lineEdit_ConfirmPin->text());
    if (!check_new_pin(this, new_pin, confirm, ui->lineEdit_NewUserPIN, {"MsgInfomation", "MsgError", "user"}))
        return;
    CK_RV rv =
        api.UnlockUpin(current_session, response, 16, new_pin.data(), new_pin.size(), upin_expression.ChengPIN_Unlock);
    // The response is wiped before the result is examined, so this covers success and failure
    // alike.
    wipe_bytes(response, sizeof response);
    if (rv != CKR_OK) {
        message(QMessageBox::Warning, nullptr, info_title, tr_key(QStringLiteral("UnlockUserPinError")));
        return;
    }
    message(QMessageBox::Warning, nullptr, info_title, tr_key(QStringLiteral("UnlockUserPinSuccessfully")));
    ui->lineEdit_ResponseCode->clear();
    ui->lineEdit_NewUserPIN->clear();
    ui->lineEdit_ConfirmPin->clear();
    ui->lineEdit_ChalengeCode->clear();
}

// ---- token label ----------------------------------------------------------------------------

void TavrikTools::on_pushButton_KeyName_Set_clicked()
{
    const QString error_title = tr_key(QStringLiteral("MsgError"));
    const QString info_title = tr_key(QStringLiteral("MsgInfomation"));
    QByteArray label = ui->lineEdit_KeyName_Pin->text().toLocal8Bit();
    // The limit counts bytes in the local encoding, not characters. With UTF-8, ten Chinese
    // characters of 3 bytes each take 30 bytes and pass, while eleven take 33 and are refused. The
    // copy into the key list below relies on at most 31 bytes.
    if (label.size() >= 32) {
        message(QMessageBox::Warning, this, error_title, tr_key(QStringLiteral("MsgKeyNameMaxLen")));
        return;
    }
    // This token type needs a user logon before the label can be written, so the PIN is asked for
    // here. Other types go straight to SetKeyName.
    if (g_currentToolType == QLatin1String(kSecondEditionCode)) {
        bool ok = false;
        QString prompt = tr_key(QStringLiteral("ChangenamePin")) + QString(54, QLatin1Char(' '));
        QString entered = QInputDialog::getText(this, info_title, prompt, QLineEdit::Password, QString(), &ok);
        if (!ok)
            return;
        if (entered.isEmpty()) {
            message(QMessageBox::Warning, nullptr, info_title, tr_key(QStringLiteral("MsgChangenameFailed")));
            return;
        }
        if (!is_latin1(entered)) {
            // The typed characters are overwritten before the box opens, so they do not stay in
            // this string while it waits for the user.
            entered.fill(QLatin1Char(' '));
            message(QMessageBox::Warning, nullptr, error_title, tr_key(QStringLiteral("PinNotLatin1")));
            return;
        }
        // The same encoding as the logon page, so that one PIN works on both.
        PinBytes pin(entered);
        // This must come after pin is built, since fill replaces the characters that pin is copied
        // from.
        entered.fill(QLatin1Char(' '));
        if (api.TokenLogin(current_session, pin.data(), pin.size()) != 0) {
            message(QMessageBox::Warning, nullptr, error_title,
                    tries_message(this, CKU_USER, {"MsgLogonFailed", "MsgLogonBlocked"}));
            return;
        }
    }
    if (api.SetKeyName(current_session, label.constData(), static_cast<unsigned long>(label.size())) != CKR_OK) {
        message(QMessageBox::Warning, this, error_title, tr_key(QStringLiteral("MsgKeyNameSetErr")));
        return;
    }
    ui->lineEdit_KeyName_Pin->clear();
    // The name is shown on the parent of the selected item. A top-level item has no parent and
    // there may be no selection, hence both tests.
    QTreeWidgetItem* current = ui->treeWidget->currentItem();
    if (current && current->parent())
        current->parent()->setText(0, QString::fromLocal8Bit(label));
    // The session is known but not the serial number, so the map is searched by value and its key
    // then finds the entry in g_keyinfo. Updating that entry keeps the cached label equal to the
    // one just written to the token.
    for (auto it = g_map_sn_handle.constBegin(); it != g_map_sn_handle.constEnd(); ++it) {
        if (it.value() != current_session)
            continue;
        for (st_keyinfo& k : g_keyinfo) {
            // strnlen stops at the end of the field, so a serial number that fills it without a
            // closing NUL is still read within bounds.
            if (QString::fromUtf8(k.serial_number,
                                  static_cast<int>(strnlen(k.serial_number, sizeof k.serial_number))) == it.key()) {
                // The field is cleared first so that a shorter new label is not followed by the
                // rest of the old one.
                memset(k.label, 0, sizeof k.label);
                memcpy(k.label, label.constData(), static_cast<size_t>(label.size()));
                break;
            }
        }
    }
    message(QMessageBox::Information, this, info_title, tr_key(QStringLiteral("change_name_succ")));
}
