// A host for engine tests that records log lines, message boxes, hints and status texts.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/engine.h"
#include "platform/types/codepage.h"

namespace vistel::test {

class RecordingHost : public CVHost {
public:
    RecordingHost() { SetHost(this); }
    ~RecordingHost() override { SetHost(nullptr); }

    void LogEvent(EventKind kind, const std::u16string& text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back((kind == EventKind::Error ? "E " : "I ") + WideToUtf8(text));
    }
    void MessageBox(const std::u16string& text) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back(WideToUtf8(text));
    }
    void SetStatusText(const std::u16string& text) override {
        std::lock_guard lock(mutex_);
        status_.push_back(WideToUtf8(text));
    }
    void PostServerShutdown(CVServer* server) override {
        std::lock_guard lock(mutex_);
        shutdowns_.push_back(server);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::string> status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::vector<CVServer*> shutdowns() const {
        std::lock_guard lock(mutex_);
        return shutdowns_;
    }
    // Lines containing text.
    int Count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        boxes_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_, boxes_, status_;
    std::vector<CVServer*> shutdowns_;
};

}  // namespace vistel::test
