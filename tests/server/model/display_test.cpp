// The display snapshot of a tag: a copy of value, quality and time stamp taken under a
// try-lock of the device's I/O lock, never waiting for ModelLock or for an exchange.
#include "server/model/display.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/types/bstr.h"
#include "server/model/doc.h"
#include "server/model/model.h"

namespace {

// Holds a lock on a thread of its own until told to let go, as a driver worker or an
// exchange does.
class LockHolder {
public:
    explicit LockHolder(CriticalSection& lock)
        : thread_([this, &lock] {
              std::lock_guard held(lock);
              std::unique_lock guard(mutex_);
              holding_ = true;
              cv_.notify_all();
              cv_.wait(guard, [this] { return released_; });
          }) {
        std::unique_lock guard(mutex_);
        cv_.wait(guard, [this] { return holding_; });
    }
    ~LockHolder() {
        {
            std::lock_guard guard(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool released_ = false;
    std::thread thread_;
};

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto device = std::make_unique<ODevice>();
        device->SetName("Dev");
        device_ = doc_.AppendDevice(std::move(device));
        auto tag = std::make_unique<OTag>();
        tag->SetName("t");
        tag_ = tag.get();
        std::lock_guard guard(ModelLock());
        ASSERT_EQ(device_->InsertTag(tag), OTagGroup::InsertResult::Inserted);
        tag_->Value.vt = VT_BSTR;
        tag_->Value.bstrVal = SysAllocString(u"on");
        tag_->Quality = 0xC0;
        tag_->Timestamp = {1234, 5678};
    }

    CDoc doc_;
    ODevice* device_ = nullptr;
    OTag* tag_ = nullptr;
};

TEST_F(DisplayTest, CopiesValueQualityAndTimeStampIntoItsOwnValue) {
    TagDisplay shown;
    ASSERT_TRUE(SnapshotTagDisplay(*tag_, &shown));
    EXPECT_EQ(shown.Value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(shown.Value.bstrVal), u"on");
    EXPECT_NE(shown.Value.bstrVal, tag_->Value.bstrVal);
    EXPECT_EQ(shown.Quality, 0xC0);
    EXPECT_EQ(shown.Timestamp.dwLowDateTime, 1234u);
    EXPECT_EQ(shown.Timestamp.dwHighDateTime, 5678u);
    // A second snapshot replaces the first.
    VariantClear(&tag_->Value);
    tag_->Value.vt = VT_R8;
    tag_->Value.dblVal = 12.5;
    tag_->Quality = 0x18;
    ASSERT_TRUE(SnapshotTagDisplay(*tag_, &shown));
    EXPECT_EQ(shown.Value.vt, VT_R8);
    EXPECT_EQ(shown.Value.dblVal, 12.5);
    EXPECT_EQ(shown.Quality, 0x18);
}

TEST_F(DisplayTest, ABusyDeviceKeepsTheOldTextAndModelLockIsNotWaitedFor) {
    TagDisplay shown;
    ASSERT_TRUE(SnapshotTagDisplay(*tag_, &shown));
    {
        LockHolder exchange(device_->IoLock);
        tag_->Quality = 0x40;  // what the exchange is writing meanwhile
        EXPECT_FALSE(SnapshotTagDisplay(*tag_, &shown));
        EXPECT_EQ(std::u16string(shown.Value.bstrVal), u"on");
        EXPECT_EQ(shown.Quality, 0xC0);
    }
    {
        // A worker in its poll step (scan pause included) holds ModelLock: the snapshot does
        // not wait for it, or this would never return while the holder waits for us.
        LockHolder worker(ModelLock());
        EXPECT_TRUE(SnapshotTagDisplay(*tag_, &shown));
        EXPECT_EQ(shown.Quality, 0x40);
    }
}

}  // namespace
