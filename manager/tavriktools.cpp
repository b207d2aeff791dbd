/*
 * Runs the main window's shell: start-up, tray icon, closing, keyboard handling in the PIN forms
 * and the reaction to token events. The constructor loads the configuration, initialises the token
 * layer, refreshes the pages once and only then starts the event thread. That thread's signal
 * leads to GetPthreadMessage, which refreshes again and may open the PIN page. g_exit is shared by
 * the start and stop code: 1 while the thread may run, 0 once it has been told to stop. The thread
 * has to finish before the token layer is shut down and the members it uses are destroyed.
 */
#include "tavriktools.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>

#include "ui_tavriktools.h"

TavrikTools::TavrikTools(QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TavrikTools), token_thread(nullptr), api(this)
{
    fit_form_font();
    ui->setupUi(this);

    // The path is set first because the settings and texts read below come from this object.
    ini_file.SetFilePath(g_current_app_path);
    long lang = 0;
    ini_file.GetLanguageType(&lang);
    g_admin_or_user = config_number(ini_file.get_type(QStringLiteral("%1/perm_use")));
    // Despite its name, 1 means running. It is set before the thread starts, and the destructor
    // uses it to see whether the thread still has to be stopped.
    g_exit = 1;

    setWindowTitle(tr_key(g_admin_or_user == 1 ? QStringLiteral("winTitle2") : QStringLiteral("winTitle")));
    setWindowIcon(QIcon(g_current_app_path + ini_file.get_type(QStringLiteral("%1/appicon"))));
    setWindowFlags((windowFlags() & ~Qt::WindowMaximizeButtonHint) | Qt::CustomizeWindowHint);

    // These are the seven fields and seven buttons named in eventFilter's table. A new pair has to
    // be added in both places, since the filter sees only widgets listed here.
    const QList<QWidget*> filtered = {
        ui->lineEdit_Confirm_NewUPin,
        ui->pushButton_SetUPin,
        ui->lineEdit_KeyName_Pin,
        ui->pushButton_KeyName_Set,
        ui->lineEdit_UserPin,
        ui->pushButton_Logon,
        ui->lineEdit_ChalengeCode,
        ui->pushButton_GenerateChallengeCode,
        ui->lineEdit_ConfirmPin,
        ui->pushButton_Unlock,
        ui->lineEdit_Change_ConfirmSoPin,
        ui->pushButton_SetSoPin,
        ui->lineEdit_Unlock_ConfirmUserPin,
        ui->pushButton_UnlockUserPin,
    };
    for (QWidget* w : filtered)
        w->installEventFilter(this);

    UI_Refresh();
    UI_Refresh_About();
    LoadShowCertInfListHead();

    current_session = 0;
    api.TokenInitialize();
    token_thread.LoadTokenObj(&api);
    // Called directly, as if a token event with status 0 had arrived, to fill the pages at
    // start-up. The thread isn't running yet, so no event can overlap with this first refresh.
    GetPthreadMessage(0);
    // The signal is emitted from another thread, so the automatic connection queues it and the
    // slot runs in the window's thread, where widgets may be touched.
    connect(&token_thread, &TokenThread::sendMessage, this, &TavrikTools::GetPthreadMessage, Qt::AutoConnection);
    token_thread.start(QThread::InheritPriority);
    sys_tray_init();

    ui->treeWidget->header()->setVisible(true);
    ui->treeWidget->header()->setDefaultSectionSize(180);

    // Four base names with four suffixes give 16 possible labels, such as
    // "label_low_case_admin_2". Names that the form doesn't have are skipped.
    if (config_number(ini_file.get_type(QStringLiteral("%1/complexity"))) != 1) {
        for (const char* base : {"label_low_case", "label_up_case", "label_number_case", "label_symbols_case"}) {
            for (const char* suffix : {"", "_admin", "_admin_2", "_admin_3"}) {
                QWidget* w = findChild<QWidget*>(QString::fromLatin1(base) + QLatin1String(suffix));
                if (w)
                    w->hide();
            }
        }
    }
}

TavrikTools::~TavrikTools()
{
    // Quitting from the tray has already stopped the thread and cleared the flag, so the token
    // layer isn't shut down twice. After a plain window close the stop happens here.
    if (g_exit.load() == 1)
        stop_token_thread();
    delete ui;
}

// The thread leaves its loop first; only then is the module finalised.
void TavrikTools::stop_token_thread()
{
    g_exit = 0;
    token_thread.wait();
    api.quit_thread();
}

// Returns the position of the pressed button in the list, or -1 if the box ended without one of
// them. Indexes out of range are ignored, so the default escape_index of -1 sets no escape button.
int TavrikTools::message(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                         const QStringList& buttons, int default_index, int escape_index)
{
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    QList<QAbstractButton*> list;
    if (buttons.isEmpty()) {
        list.append(box.addButton(QMessageBox::Ok));
    } else {
        for (const QString& b : buttons)
            list.append(box.addButton(b, QMessageBox::ActionRole));
    }
    if (default_index >= 0 && default_index < list.size())
        box.setDefaultButton(qobject_cast<QPushButton*>(list[default_index]));
    if (escape_index >= 0 && escape_index < list.size())
        box.setEscapeButton(list[escape_index]);
    box.exec();
    int answer = list.indexOf(box.clickedButton());
    return answer;
}

void TavrikTools::sys_tray_init()
{
    qDebug() << "in sys_tray_init";
    tray_icon = new QSystemTrayIcon(this);
    tray_icon->setIcon(QIcon(g_current_app_path + ini_file.get_type(QStringLiteral("%1/appicon"))));
    tray_menu = new QMenu(this);
    action_about = new QAction(tray_menu);
    action_show_main = new QAction(tray_menu);
    action_quit = new QAction(tray_menu);
    // Sets the texts, so it has to come after the three actions are created.
    UI_TaskbarShow();
    tray_menu->addAction(action_show_main);
    tray_menu->addAction(action_about);
    tray_menu->addAction(action_quit);
    connect(action_show_main, &QAction::triggered, this, &TavrikTools::taskbarShowMain);
    connect(action_quit, &QAction::triggered, this, &TavrikTools::taskbarToolQuit);
    connect(action_about, &QAction::triggered, this, &TavrikTools::taskbarShowAbout);
    tray_icon->setContextMenu(tray_menu);
    tray_icon->setToolTip(tr_key(g_admin_or_user == 1 ? QStringLiteral("winTitle2") : QStringLiteral("winTitle")));
    bool ok = connect(tray_icon, &QSystemTrayIcon::activated, this, &TavrikTools::activeTray);
    qDebug() << "Tray activated signal connected:" << (ok ? "true" : "false");
    tray_icon->setVisible(true);
    qDebug() << "out sys_tray_init";
}

void TavrikTools::UI_TaskbarShow()
{
    qDebug() << "in UI_TaskbarShow";
    // The actions are null until sys_tray_init has run; a text refresh before that skips them.
    if (action_show_main)
        action_show_main->setText(tr_key(QStringLiteral("taskbarToolMain")));
    if (action_about)
        action_about->setText(tr_key(QStringLiteral("taskbarAbout")));
    if (action_quit)
        action_quit->setText(tr_key(QStringLiteral("taskbarQuit")));
    qDebug() << "out UI_TaskbarShow";
}

void TavrikTools::taskbarShowMain()
{
    on_pushButton_Refresh_clicked();
    show();
    activateWindow();
}

void TavrikTools::taskbarShowAbout()
{
    AboutShow();
    showNormal();
    activateWindow();
}

void TavrikTools::activeTray(QSystemTrayIcon::ActivationReason reason)
{
    qDebug() << "tuopan";
    switch (reason) {
    case QSystemTrayIcon::Context:
        if (tray_menu)
            tray_menu->popup(QCursor::pos());
        break;
    case QSystemTrayIcon::DoubleClick: showNormal(); break;
    case QSystemTrayIcon::Trigger: show(); break;
    default: break;
    }
}

void TavrikTools::taskbarToolQuit()
{
    QString title = tr_key(QStringLiteral("MsgInfomation"));
    QString question = tr_key(QStringLiteral("ExitInfo")) + QStringLiteral("   ");
    QStringList buttons = {tr_key(QStringLiteral("DlgYes")), tr_key(QStringLiteral("DlgCancel"))};
    // Remembered before show() changes it. The window is brought up as the parent of the question,
    // and goes back into hiding if the user declines.
    bool was_hidden = isHidden();
    show();
    int answer = message(QMessageBox::Information, this, title, question, buttons, 0, -1);
    if (answer == 0) {
        stop_token_thread();
        CK_SLOT_ID slot = 0;
        api.TokenWaitforEevent(&slot, CKF_DONT_BLOCK);
        QApplication::exit(0);
    } else if (was_hidden) {
        hide();
    }
}

void TavrikTools::closeEvent(QCloseEvent* event)
{
    QString title = tr_key(QStringLiteral("MsgInfomation"));
    QString question = tr_key(QStringLiteral("ExitInfo")) + QStringLiteral("   ");
    QStringList buttons = {tr_key(QStringLiteral("DlgYes")), tr_key(QStringLiteral("DlgCancel"))};
    // Button 1, Cancel, is both the default and the escape choice, so Return or Esc keeps the
    // program open. The tray's question has Yes as its default instead.
    int answer = message(QMessageBox::Information, this, title, question, buttons, 1, 1);
    if (answer != 0) {
        event->ignore();
        return;
    }
    // The flag makes this call return at once instead of waiting for the next slot event.
    CK_SLOT_ID slot = 0;
    api.TokenWaitforEevent(&slot, CKF_DONT_BLOCK);
    event->accept();
}

// Return on a listed button triggers it, and Tab in a listed field jumps to that field's button.
// Both keys are then consumed; everything else goes on to the base class.
bool TavrikTools::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Each row holds a field and its button by object name. The names are plain strings, so
        // renaming a widget in the form breaks its row without a build error.
        static const char* const pairs[][2] = {
            {"lineEdit_Confirm_NewUPin", "pushButton_SetUPin"},
            {"lineEdit_KeyName_Pin", "pushButton_KeyName_Set"},
            {"lineEdit_UserPin", "pushButton_Logon"},
            {"lineEdit_ChalengeCode", "pushButton_GenerateChallengeCode"},
            {"lineEdit_ConfirmPin", "pushButton_Unlock"},
            {"lineEdit_Change_ConfirmSoPin", "pushButton_SetSoPin"},
            {"lineEdit_Unlock_ConfirmUserPin", "pushButton_UnlockUserPin"},
        };
        const QString name = watched->objectName();
        for (const auto& p : pairs) {
            if (key->key() == Qt::Key_Return && name == QLatin1String(p[1])) {
                if (auto* b = qobject_cast<QPushButton*>(watched)) {
                    Q_EMIT b->clicked(false);
                    return true;
                }
            }
            if (key->key() == Qt::Key_Tab && name == QLatin1String(p[0])) {
                if (auto* b = findChild<QPushButton*>(QLatin1String(p[1]))) {
                    b->setFocus(Qt::OtherFocusReason);
                    return true;
                }
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Only status 0 causes a refresh; other values are just logged. The PIN page opens when
// getDefaultUserPinTipInfo returns true.
void TavrikTools::GetPthreadMessage(long status)
{
    qDebug() << "插拔事件线程处理函数.....";
    qDebug() << "recv:" << status;
    if (status != 0)
        return;
    qDebug() << "刷新页面开始...." << status;
    on_pushButton_Refresh_clicked();
    if (!getDefaultUserPinTipInfo())
        return;
    ui->stackedWidget->setCurrentIndex(1);
    switch (complexity_state) {
    case 0:
        show_complexity_error_tip();
        // Checked again because showing the tip can change the state; with the rules now off there
        // is nothing to display.
        if (complexity_state == 1)
            return;
        break;
    case 1: return;
    default: break;
    }
    // An empty PIN puts the rule feedback into its starting state before the user types.
    parsing_expression(QString(), QStringLiteral("user"));
}
