#pragma once
// Process-wide state of the token manager and two small helpers.
#include <QMap>
#include <QProxyStyle>
#include <QString>
#include <QVector>

#include <atomic>
#include <string>

#include "base/vq_pkcs11.h"

// One present token, copied from its CK_TOKEN_INFO at each refresh.
struct st_keyinfo {
    char serial_number[32];
    char label[64];
    char manufacturer_id[32];
    char model[32];
    unsigned long max_pin_len;
    unsigned long min_pin_len;
    unsigned long total_memory;
    unsigned long free_memory;
    unsigned long hardware_major;
    unsigned long hardware_minor;
    unsigned long firmware_major;
    unsigned long firmware_minor;
};

extern QString g_current_app_path;  // base path: application folder without its last component
extern QString g_currentToolType;   // edition code, the group of the configuration keys
extern int g_admin_or_user;         // 1 administrator tool, else user tool
extern std::atomic<int> g_exit;     // run flag of the slot-event thread
extern QVector<st_keyinfo> g_keyinfo;
extern QMap<QString, CK_SESSION_HANDLE> g_map_sn_handle;
extern QMap<CK_SESSION_HANDLE, CK_SLOT_ID> g_map_session_id;

// Edition code that changes a few behaviours; only compared against.
extern const char kSecondEditionCode[];

// gb18030 text of the names that go to and come from the token.
class StringCOV {
public:
    StringCOV() = delete;
    static std::string ToString(const QString& text);
    static QString ToQString(const std::string& bytes);
};

// Scroll bars that are always drawn.
class MacScrollBarStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

// The forms have fixed sizes laid out for text of at most this size; a
// larger desktop font would cut their texts.
const qreal kFormFontPointSize = 10.0;
// Keeps the desktop's font for the program, no larger than the size its
// forms hold (also for widgets with a style sheet of their own).
void fit_form_font();

// Base path of an application folder: the part before its last "/", or the
// whole path when it has none.
QString base_path_of(const QString& app_dir);

// Decimal number of a configuration value; 0 when empty or not a number.
int config_number(const QString& text);

// Overwrites the bytes of a buffer that held a secret.
void wipe_bytes(void* p, size_t n);
void wipe_bytes(QByteArray& b);
