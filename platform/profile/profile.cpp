/*
 * Keeps settings and a recently-used file list as registry values, on top of the Reg calls. Each
 * access joins the profile's key path with a section name and works on the named value there;
 * reads fall back to the caller's default on failure, while writes and deletes record their result
 * for lastError(). The file list lives in memory between ReadList and WriteList, which use a
 * Profile as the store, so a change to the list lasts only once WriteList has run.
 */
#include "platform/profile/profile.h"

#include <algorithm>

namespace tx {

namespace {

std::u16string Number(size_t n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    // Only A to Z shift by 32, so 'C' (67) becomes 'c' (99), while an accented capital stays as it
    // is and differs from its small form.
    auto fold = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

Profile::Profile(std::u16string_view company, std::u16string_view application)
    : root_(HKEY_CURRENT_USER),
      path_(u"Software\\" + std::u16string(company) + u"\\" + std::u16string(application)) {}

Profile::Profile(HKEY root, std::u16string_view keyPath) : root_(root), path_(keyPath) {}

// An empty section means the profile's own key, so DeleteSection with an empty name takes all
// sections with it.
std::u16string Profile::SectionPath(std::u16string_view section) const {
    return section.empty() ? path_ : path_ + u"\\" + std::u16string(section);
}

int Profile::GetInt(std::u16string_view section, std::u16string_view entry,
                    int defaultValue) const {
    DWORD v = 0;
    if (RegGetDword(root_, SectionPath(section), entry, &v) != ERROR_SUCCESS)
        return defaultValue;
    // Undoes the cast in WriteInt: -1 is stored as 0xFFFFFFFF and comes back as -1.
    return static_cast<int>(v);
}

bool Profile::WriteInt(std::u16string_view section, std::u16string_view entry, int value) const {
    lastError_ = RegSetDword(root_, SectionPath(section), entry, static_cast<DWORD>(value));
    return lastError_ == ERROR_SUCCESS;
}

std::u16string Profile::GetString(std::u16string_view section, std::u16string_view entry,
                                  std::u16string_view defaultValue) const {
    std::u16string v;
    if (RegGetString(root_, SectionPath(section), entry, &v) != ERROR_SUCCESS)
        return std::u16string(defaultValue);
    return v;
}

bool Profile::WriteString(std::u16string_view section, std::u16string_view entry,
                          std::u16string_view value) const {
    lastError_ = RegSetString(root_, SectionPath(section), entry, value);
    return lastError_ == ERROR_SUCCESS;
}

bool Profile::DeleteEntry(std::u16string_view section, std::u16string_view entry) const {
    registry::KeyHolder k;
    lastError_ = RegOpenKeyEx(root_, SectionPath(section).c_str(), 0, KEY_WRITE, k.put());
    // No section means no entry, which counts as done; opening rather than creating the key keeps
    // a delete from leaving an empty section behind.
    if (lastError_ == ERROR_FILE_NOT_FOUND) {
        lastError_ = ERROR_SUCCESS;
        return true;
    }
    if (lastError_ != ERROR_SUCCESS)
        return false;
    std::u16string name(entry);
    lastError_ = RegDeleteValue(k.get(), name.c_str());
    if (lastError_ == ERROR_FILE_NOT_FOUND)
        lastError_ = ERROR_SUCCESS;
    return lastError_ == ERROR_SUCCESS;
}

bool Profile::DeleteSection(std::u16string_view section) const {
    lastError_ = RegDeleteTree(root_, SectionPath(section).c_str());
    if (lastError_ == ERROR_FILE_NOT_FOUND)
        lastError_ = ERROR_SUCCESS;
    return lastError_ == ERROR_SUCCESS;
}

RecentFileList::RecentFileList(size_t size, std::u16string section, std::u16string entryPrefix)
    : size_(size), section_(std::move(section)), prefix_(std::move(entryPrefix)) {}

std::u16string RecentFileList::operator[](size_t index) const {
    return index < files_.size() ? files_[index] : std::u16string();
}

void RecentFileList::Add(std::u16string_view path) {
    if (path.empty() || size_ == 0)
        return;
    auto same = [&](const std::u16string& f) { return EqualNoCaseAscii(f, path); };
    // Dropping the old spelling before inserting makes the newest one win: with room for 3, adding
    // C to b, c, d gives C, b, d.
    files_.erase(std::remove_if(files_.begin(), files_.end(), same), files_.end());
    files_.insert(files_.begin(), std::u16string(path));
    if (files_.size() > size_)
        files_.resize(size_);
}

void RecentFileList::Remove(size_t index) {
    if (index < files_.size())
        files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(index));
}

void RecentFileList::ReadList(const Profile& profile) {
    files_.clear();
    for (size_t i = 1; i <= size_; ++i) {
        std::u16string f = profile.GetString(section_, prefix_ + Number(i));
        if (f.empty())
            continue;
        // Duplicates and gaps close up here: with size 4, File1=a, File2 missing, File3=A and
        // File4=b give a, b.
        bool dup = std::any_of(files_.begin(), files_.end(),
                               [&](const std::u16string& g) { return EqualNoCaseAscii(g, f); });
        if (!dup)
            files_.push_back(std::move(f));
    }
}

bool RecentFileList::WriteList(const Profile& profile) const {
    // Clearing the section first keeps entries of a longer earlier list from surviving; whatever
    // else was in it goes too, and a failed write below leaves a shorter list stored.
    if (!profile.DeleteSection(section_))
        return false;
    for (size_t i = 0; i < files_.size(); ++i)
        if (!profile.WriteString(section_, prefix_ + Number(i + 1), files_[i]))
            return false;
    return true;
}

}  // namespace tx
