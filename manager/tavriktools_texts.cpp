// Interface texts, language change and the about page.
#include "tavriktools.h"
#include "ui_tavriktools.h"

void TavrikTools::UI_Refresh() {}

void TavrikTools::UI_Refresh_About() {}

void TavrikTools::AboutShow()
{
    ui->stackedWidget->setCurrentIndex(7);
}

void TavrikTools::on_comboBox_Language_activated(QString) {}

void TavrikTools::on_label_WebInfo_linkActivated(QString) {}
void TavrikTools::on_label_EmailInfo_linkActivated(QString) {}
void TavrikTools::on_label_dzyj_linkActivated(QString) {}
void TavrikTools::on_label_jxwz_linkActivated(QString) {}
