#pragma once
// TavrikTools: the program's main window. It owns the token access layer,
// the slot-event thread, the configuration and text access and the tray icon.
#include <QMainWindow>
#include <QMessageBox>
#include <QModelIndex>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <initializer_list>

#include "globals.h"
#include "hex_string.h"
#include "ini_file.h"
#include "tavrik_api.h"
#include "token_thread.h"

namespace Ui {
class TavrikTools;
}

class QAction;
class QLineEdit;
class QMenu;
class QTreeWidgetItem;
class QStandardItem;
class QStandardItemModel;
class QItemSelectionModel;

// One PIN rule read from the token's "PINLimit" object.
struct st_config_expression {
    int MinLen = 0;
    int MaxLen = 0;  // 0: no rule loaded
    int Lowercase = 0;
    int Uppercase = 0;
    int Numeral = 0;
    int SpecialChar = 0;
    int ChengPIN_Unlock = 0;
    int ChengPIN_Init = 0;
    QString name;
};

class TavrikTools : public QMainWindow {
    Q_OBJECT

public:
    explicit TavrikTools(QWidget* parent = nullptr);
    ~TavrikTools() override;

    Ui::TavrikTools* ui;
    QString menu_container_name;
    QString select_container_name;
    QString select_cert_serial;
    unsigned long select_key_spec = 0;
    TokenThread token_thread;
    TavrikApi api;
    CHexString hex_string;
    CIniFile ini_file;
    QSystemTrayIcon* tray_icon = nullptr;
    QMenu* tray_menu = nullptr;
    QAction* action_about = nullptr;
    QAction* action_show_main = nullptr;
    QAction* action_quit = nullptr;
    QTranslator translator;
    st_config_expression sopin_expression;
    st_config_expression upin_expression;
    CK_SESSION_HANDLE current_session = 0;
    int complexity_state = 0;  // 0 error, 1 rules off, 2 rules loaded, 3 no rule object

    // Text of a key of the current language file (empty when missing).
    QString tr_key(const QString& key) const { return ini_file.text(key); }
    // Modal message box; buttons by text, the answer is the index of the
    // pressed button. An empty list gives one OK button.
    int message(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                const QStringList& buttons = QStringList(), int default_index = 0, int escape_index = -1);

    // Shell.
    void sys_tray_init();
    void UI_TaskbarShow();

    // Interface texts, about page and language (texts).
    void UI_Refresh();
    void UI_Refresh_About();
    void AboutShow();
    void loadlanguageQM();

    // Token tree and information table.
    void TreeStructure(long present, const QString& name, unsigned int session);
    int get_cerrent_id(unsigned long& slot);
    void LoadShowCertInfListHead();
    void create_key_base_info_head();
    void show_dev_base_info(QTreeWidgetItem* item);
    void LoadShowCertInfoList(bool show, const st_keyinfo& record);

    // PIN rules and live feedback.
    int set_complexity();
    int load_complexity_file(QString& text);
    bool parsing_json(const QString& text);
    void show_complexity_error_tip();
    bool parsing_expression(const QString& pin, const QString& who);
    bool parsing_expression_true(const st_config_expression& rule, const QString& pin);
    void clear_struct();
    st_config_expression* my_get_max_min_pin() { return &upin_expression; }
    void my_set_reunlock_button_enb();
    // Why the last rule read failed (empty when it did not).
    QString complexity_error;

    // PIN pages.
    int get_try_info(int user_type, M_USER_INFO& info);
    void my_set_session(CK_SESSION_HANDLE session) { current_session = session; }
    bool refuse_non_latin1(std::initializer_list<QLineEdit*> edits);

    // Certificates page (certificates): the tree of containers, key pairs and
    // certificates, import, export, deletion and registration.
    long LoadCertInfoDlg();
    void insert_key_pair();
    QString get_key_alg_bits(const char* containerName, CK_ULONG keySpec, CK_OBJECT_CLASS objectClass);
    QStandardItem* check_container_name(const QString& text);
    QString get_select_serial(const QModelIndex& index);
    QStringList get_container_names();
    void get_container_names_from_key(QStringList& names);
    bool my_judge_cert_exist(CK_ULONG& keySpec, QString& containerName, int needCertificate);
    bool ret_cert_isimp_tip();
    void find_pub_key(CK_ULONG& keySpec, QString& containerName, const QByteArray& modulus);
    void delete_cert_true();
    bool delete_key_pair(const char* containerName);
    bool AddCertToKeyChain_new(const QByteArray& der);
    QModelIndex selected_cert_item() const;
    void update_cert_buttons();
    // What a delete of the item removes, for the question and the report:
    // the kind's text key ("container", "keypair" or "cert") and its name.
    bool describe_cert_item(const QModelIndex& index, QString& kind, QString& name);
    bool confirm_delete(const QModelIndex& index);
    QStandardItemModel* cert_model = nullptr;
    QPersistentModelIndex menu_index;  // the item of the open context menu
    QString delete_kind;               // what the confirmed delete removes
    QString delete_name;

public Q_SLOTS:
    void on_treeWidget_itemClicked(QTreeWidgetItem* item, int column);
    void on_pushButton_Refresh_clicked();
    void on_pushButton_Logon_clicked();
    void on_pushButton_SetUPin_clicked();
    bool getDefaultUserPinTipInfo();
    void on_pushButton_Logout_clicked();
    void GetPthreadMessage(long status);
    void on_pushButton_RefreshObject_clicked();
    void on_treeView_ShowCertObject_clicked(QModelIndex index);
    void on_treeView_ShowCertObject_entered(QModelIndex index);
    void on_pushButton_ImprotCert_clicked();
    void on_pushButton_ExportCert_clicked();
    void on_treeView_ShowCertObject_customContextMenuRequested(QPoint pos);
    void on_pushButton_DeleteCert_clicked();
    void delete_cert();
    void my_slot_regis_cert();
    void on_pushButton_GenerateChallengeCode_clicked();
    void on_pushButton_Unlock_clicked();
    void on_comboBox_Language_activated(QString arg1);
    void on_pushButton_UnlockUserPin_clicked();
    void on_pushButton_SetSoPin_clicked();
    void on_pushButton_Cancel_clicked();
    void on_pushButton_KeyName_Set_clicked();
    void activeTray(QSystemTrayIcon::ActivationReason reason);
    void taskbarShowMain();
    void taskbarToolQuit();
    void taskbarShowAbout();
    void on_lineEdit_NewUPin_textChanged(const QString& text);
    void on_lineEdit_Confirm_NewUPin_textChanged(const QString& text);
    void on_lineEdit_Change_NewSoPin_textChanged(const QString& text);
    void on_lineEdit_Change_ConfirmSoPin_textChanged(const QString& text);
    void on_lineEdit_NewUserPIN_textChanged(const QString& text);
    void on_lineEdit_Unlock_NewUserPin_textChanged(const QString& text);
    void on_lineEdit_ResponseCode_textChanged(const QString& text);
    void on_lineEdit_ConfirmPin_textChanged(const QString& text);
    void on_lineEdit_OldUPin_textChanged(const QString& text);
    void on_lineEdit_Change_oldSoPin_textChanged(const QString& text);
    void on_lineEdit_UserPin_textChanged(const QString& text);
    void on_lineEdit_Unlock_SOPIN_textChanged(const QString& text);
    void on_lineEdit_Unlock_ConfirmUserPin_textChanged(const QString& text);
    void on_label_WebInfo_linkActivated(QString link);
    void on_label_EmailInfo_linkActivated(QString link);
    void on_label_dzyj_linkActivated(QString link);
    void on_label_jxwz_linkActivated(QString link);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void stop_token_thread();
    void set_pin_tooltip(QWidget* edit, const QString& text);
};
