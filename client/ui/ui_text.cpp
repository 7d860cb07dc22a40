// Window texts.
#include "client/ui/ui_text.h"

#include <QStringList>

#include "platform/strings/string_table.h"

namespace vistel {

// Looks up window texts in the US English string table and turns them into Qt strings. The
// argument-filling form and the file filter both build on the plain look-up.
QString ToQString(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

std::u16string ToU16(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                          static_cast<size_t>(s.size()));
}

QString UiText(UINT id) {
    std::u16string text;
    tx::strings::Lookup(tx::strings::LANG_EN_US, id, &text);
    return ToQString(text);
}

QString UiText(UINT id, const QString& arg1, const QString& arg2) {
    QString text = UiText(id);
    text.replace(QStringLiteral("%1"), arg1);
    // A null second argument, the default, leaves "%2" standing; an empty but non-null one erases
    // it.
    if (!arg2.isNull())
        text.replace(QStringLiteral("%2"), arg2);
    return text;
}

QString FileFilter(UINT id) {
    // Qt takes the patterns from the parentheses of each description.
    QStringList parts = UiText(id).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList descriptions;
    // Even parts are descriptions: "A (*.a)|*.a|B (*.b)|*.b|" gives "A (*.a);;B (*.b)".
    for (int i = 0; i < parts.size(); i += 2)
        descriptions << parts[i];
    return descriptions.join(QStringLiteral(";;"));
}

}  // namespace vistel
