// CVItem: an item's settings, its value, quality and timestamp under the item's lock, and the
// texts the item views show.
#include <cstdio>
#include <mutex>

#include "client/engine/engine.h"
#include "platform/types/filetime.h"

namespace vistel {

namespace detail {
// Carries an item from registration to display. The constructor obtains the handle and reports the
// item to the host, and the destructor undoes both. In between, either Update overload replaces
// the guarded state in one locked step and then notifies the host. Getters copy single fields out
// under the same lock, and the text methods build on those copies, checking the validity flag
// first where a stale value would mislead.
OPCHANDLE RegisterItem(CVItem* item);
void UnregisterItem(OPCHANDLE h);
}  // namespace detail

CVItem::CVItem(CVGroup* owner) : group(owner) {
    VariantInit(&value_);
    CoFileTimeNow(&timestamp_);
    handle_ = detail::RegisterItem(this);
    if (CVHost* host = Host())
        host->ItemCountChanged(1);
}

CVItem::~CVItem() {
    detail::UnregisterItem(handle_);
    VariantClear(&value_);
    if (CVHost* host = Host())
        host->ItemCountChanged(-1);
}

// Leaves the old timestamp_ in place but marks it unusable, so TimestampText shows N/A until the
// other overload supplies one.
void CVItem::Update(const VARIANT& value, WORD quality) {
    {
        std::lock_guard lock(lock_);
        VariantCopy(&value_, &value);
        hasTimestamp_ = false;
        quality_ = quality;
        ++updateCount_;
    }
    // Called after the lock is released, so a host that reads the item back through its getters
    // does not meet a lock held here.
    if (CVHost* host = Host())
        host->ItemChanged(this);
}

void CVItem::Update(const VARIANT& value, WORD quality, const FILETIME& timestamp) {
    {
        std::lock_guard lock(lock_);
        VariantCopy(&value_, &value);
        hasTimestamp_ = true;
        timestamp_ = timestamp;
        quality_ = quality;
        ++updateCount_;
    }
    if (CVHost* host = Host())
        host->ItemChanged(this);
}

// Clears the flag before taking the lock, so ValueText and QualityText turn to their fixed answers
// at once. The update count restarts from zero.
void CVItem::Invalidate() {
    valid = false;
    std::lock_guard lock(lock_);
    quality_ = OPC_QUALITY_OUT_OF_SERVICE;
    updateCount_ = 0;
    hasTimestamp_ = false;
    VariantClear(&value_);
}

void CVItem::GetValue(VARIANT* out) const {
    std::lock_guard lock(lock_);
    VariantCopy(out, &value_);
}

VARTYPE CVItem::ValueType() const {
    std::lock_guard lock(lock_);
    return value_.vt;
}

WORD CVItem::quality() const {
    std::lock_guard lock(lock_);
    return quality_;
}

DWORD CVItem::updateCount() const {
    std::lock_guard lock(lock_);
    return updateCount_;
}

bool CVItem::hasTimestamp() const {
    std::lock_guard lock(lock_);
    return hasTimestamp_;
}

FILETIME CVItem::timestamp() const {
    std::lock_guard lock(lock_);
    return timestamp_;
}

// The type of a held value wins over dataType: a VT_R4 value with dataType VT_I2 gives VT_R4.
// Before the first update and after Invalidate the value is VT_EMPTY, so dataType answers.
VARTYPE CVItem::RequestedType() const {
    VARTYPE vt = ValueType();
    return vt != VT_EMPTY ? vt : dataType.load();
}

std::u16string CVItem::ValueText() const {
    if (!valid)
        return u"Unknown";
    bool invalidArray = false;
    std::u16string text;
    {
        std::lock_guard lock(lock_);
        text = vistel::ValueText(value_, &invalidArray);
    }
    // The flag carries the finding out of the locked block, so logging does not hold up an Update.
    if (invalidArray)
        LogEvent(16031, itemID.c_str());
    return text;
}

std::u16string CVItem::QualityText() const {
    if (!valid)
        return vistel::QualityText(0xFF);  // "No Value"
    return vistel::QualityText(quality());
}

std::u16string CVItem::TimestampText() const {
    FILETIME utc;
    {
        std::lock_guard lock(lock_);
        if (!hasTimestamp_)
            return u"N/A";
        utc = timestamp_;
    }
    FILETIME local;
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
        return u"N/A";
    // Nine hours, five minutes, seven seconds and 40 ms become "09:05:07:040".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d", st.wHour, st.wMinute, st.wSecond,
                  st.wMilliseconds);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

std::u16string CVItem::UpdateCountText() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(updateCount()));
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

std::u16string CVItem::DataTypeText() const {
    return TypeName(RequestedType());
}

}  // namespace vistel
