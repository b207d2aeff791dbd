/*
 * Keeps the process-wide token state and the small helpers for text, paths, numbers, wiping and
 * fonts. By their types the two maps chain, from a string to a session handle and from a session
 * handle to its slot. Only g_exit is atomic, so the other globals bring no protection of their own
 * between threads.
 */
#include "globals.h"

#include <QApplication>
#include <QFont>
#include <QScreen>

#include <QStyle>
#include <QTextCodec>

#include <cstring>

QString g_current_app_path;
QString g_currentToolType = QStringLiteral("QJT1507148302");
int g_admin_or_user = 0;
std::atomic<int> g_exit{0};
QVector<st_keyinfo> g_keyinfo;
QMap<QString, CK_SESSION_HANDLE> g_map_sn_handle;
QMap<CK_SESSION_HANDLE, CK_SLOT_ID> g_map_session_id;

const char kSecondEditionCode[] = "QJT140660101";

std::string StringCOV::ToString(const QString& text)
{
    // A missing codec gives an empty result, which callers cannot tell from empty text.
    QTextCodec* codec = QTextCodec::codecForName("gb18030");
    if (!codec)
        return std::string();
    QByteArray b = codec->fromUnicode(text);
    int z = b.indexOf('\0');
    if (z >= 0)
        b.truncate(z);
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

QString StringCOV::ToQString(const std::string& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("gb18030");
    if (!codec)
        return QString();
    // Goes by the size, so NUL bytes inside do not end the text, unlike in ToString.
    return codec->toUnicode(bytes.data(), static_cast<int>(bytes.size()));
}

int MacScrollBarStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const
{
    if (hint == QStyle::SH_ScrollBar_Transient)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QString base_path_of(const QString& app_dir)
{
    // "/opt/app/bin" gives "/opt/app"; "/app" gives an empty string, as its slash is at index 0.
    int i = app_dir.lastIndexOf('/');
    return i < 0 ? app_dir : app_dir.left(i);
}

int config_number(const QString& text)
{
    bool ok = false;
    int n = text.toInt(&ok, 10);
    return ok ? n : 0;
}

void wipe_bytes(void* p, size_t n)
{
    if (!p || !n)
        return;
    // Not removed as a dead store, at memset's speed.
    explicit_bzero(p, n);
}

void wipe_bytes(QByteArray& b)
{
    // data() detaches a shared array, so only this object's own bytes are overwritten. clear()
    // follows because it gives up the buffer.
    if (!b.isEmpty())
        wipe_bytes(b.data(), static_cast<size_t>(b.size()));
    b.clear();
}

void fit_form_font()
{
    QFont font = QApplication::font();
    if (font.pointSizeF() > kFormFontPointSize) {
        font.setPointSizeF(kFormFontPointSize);
        QApplication::setFont(font);
    } else if (font.pointSizeF() <= 0 && font.pixelSize() > 0) {
        // A font given in pixels: the same limit at the screen's resolution.
        const QScreen* screen = QGuiApplication::primaryScreen();
        // At 96 dpi the limit is 10 * 96 / 72 = 13.3, rounded to 13 pixels.
        const int pixels = qRound(kFormFontPointSize * (screen ? screen->logicalDotsPerInchY() : 96.0) / 72.0);
        if (font.pixelSize() > pixels) {
            font.setPixelSize(pixels);
            QApplication::setFont(font);
        }
    }
}
