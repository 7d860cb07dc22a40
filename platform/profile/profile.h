// Per-user settings by section and entry, and the recently-used file list, in the registry.
//
// A profile lives under HKEY_CURRENT_USER\Software\<company>\<application>; each section is a
// subkey, each entry a value (integers as REG_DWORD, strings as REG_SZ). Reading a missing entry,
// or one of the other type, gives the default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace tx {

class Profile {
public:
    // HKEY_CURRENT_USER\Software\<company>\<application>
    Profile(std::u16string_view company, std::u16string_view application);
    // Any key, e.g. a copy of a list under HKEY_LOCAL_MACHINE.
    Profile(HKEY root, std::u16string_view keyPath);

    HKEY root() const { return root_; }
    const std::u16string& keyPath() const { return path_; }

    int GetInt(std::u16string_view section, std::u16string_view entry, int defaultValue) const;
    bool WriteInt(std::u16string_view section, std::u16string_view entry, int value) const;
    std::u16string GetString(std::u16string_view section, std::u16string_view entry,
                             std::u16string_view defaultValue = {}) const;
    bool WriteString(std::u16string_view section, std::u16string_view entry,
                     std::u16string_view value) const;
    // Removing what is not there succeeds.
    bool DeleteEntry(std::u16string_view section, std::u16string_view entry) const;
    bool DeleteSection(std::u16string_view section) const;
    // The last registry result of a write or delete (ERROR_SUCCESS after a successful one).
    LONG lastError() const { return lastError_; }

private:
    std::u16string SectionPath(std::u16string_view section) const;
    HKEY root_;
    std::u16string path_;
    mutable LONG lastError_ = ERROR_SUCCESS;
};

// The list of the N most recently used files, most recent first. Adding a file that is already
// listed (compared without regard to ASCII letter case) moves it to the top. Stored as entries
// "File1".."FileN" of a section ("Recent File List" by default); empty places are not written.
class RecentFileList {
public:
    explicit RecentFileList(size_t size, std::u16string section = u"Recent File List",
                            std::u16string entryPrefix = u"File");

    size_t capacity() const { return size_; }
    const std::vector<std::u16string>& entries() const { return files_; }
    // The entry at index (0 = most recent), empty when there is none.
    std::u16string operator[](size_t index) const;

    void Add(std::u16string_view path);
    void Remove(size_t index);
    void Clear() { files_.clear(); }

    // Reads File1..FileN in order; empty or missing entries are skipped.
    void ReadList(const Profile& profile);
    // Rewrites the section: removes it, then writes File1.. for the entries in list order.
    bool WriteList(const Profile& profile) const;

private:
    size_t size_;
    std::u16string section_, prefix_;
    std::vector<std::u16string> files_;
};

// ASCII letters fold; everything else compares as it is.
bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b);

}  // namespace tx
