// PIN rules, live PIN feedback and the PIN, unblock and label pages.
#include "tavriktools.h"
#include "ui_tavriktools.h"

int TavrikTools::set_complexity() { return 1; }
int TavrikTools::load_complexity_file(QString&) { return 0; }
bool TavrikTools::parsing_json(const QString&) { return false; }
void TavrikTools::show_complexity_error_tip() {}
bool TavrikTools::parsing_expression(const QString&, const QString&) { return false; }
bool TavrikTools::parsing_expression_true(const st_config_expression&, const QString&) { return false; }
void TavrikTools::clear_struct() {}
void TavrikTools::my_set_reunlock_button_enb() {}
int TavrikTools::get_try_info(int, M_USER_INFO&) { return -1; }
bool TavrikTools::getDefaultUserPinTipInfo() { return false; }
void TavrikTools::on_pushButton_Logon_clicked() {}
void TavrikTools::on_pushButton_SetUPin_clicked() {}
void TavrikTools::on_pushButton_Logout_clicked() {}
void TavrikTools::on_pushButton_GenerateChallengeCode_clicked() {}
void TavrikTools::on_pushButton_Unlock_clicked() {}
void TavrikTools::on_pushButton_UnlockUserPin_clicked() {}
void TavrikTools::on_pushButton_SetSoPin_clicked() {}
void TavrikTools::on_pushButton_Cancel_clicked() {}
void TavrikTools::on_pushButton_KeyName_Set_clicked() {}
void TavrikTools::on_lineEdit_NewUPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Confirm_NewUPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Change_NewSoPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Change_ConfirmSoPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_NewUserPIN_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Unlock_NewUserPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_ResponseCode_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_ConfirmPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_OldUPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Change_oldSoPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_UserPin_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Unlock_SOPIN_textChanged(const QString&) {}
void TavrikTools::on_lineEdit_Unlock_ConfirmUserPin_textChanged(const QString&) {}
void TavrikTools::set_pin_tooltip(QWidget*, const QString&) {}
