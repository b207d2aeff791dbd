// Certificates page: containers, key pairs and certificates of the token.
#include "tavriktools.h"
#include "ui_tavriktools.h"

void TavrikTools::LoadCertInfoDlg() {}

void TavrikTools::on_pushButton_RefreshObject_clicked() {}
void TavrikTools::on_treeView_ShowCertObject_clicked(QModelIndex) {}
void TavrikTools::on_treeView_ShowCertObject_entered(QModelIndex) {}
void TavrikTools::on_pushButton_ImprotCert_clicked() {}
void TavrikTools::on_pushButton_ExportCert_clicked() {}
void TavrikTools::on_treeView_ShowCertObject_customContextMenuRequested(QPoint) {}
void TavrikTools::on_pushButton_DeleteCert_clicked() {}
void TavrikTools::delete_cert() {}
void TavrikTools::my_slot_regis_cert() {}
