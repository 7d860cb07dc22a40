// Snapshot enumerators over group names and group objects: they copy what they enumerate when
// created, so they stay valid whatever happens to the groups afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/connection.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"
#include "platform/types/taskmem.h"

namespace tx {

// Something the enumerator keeps alive while it exists (the connection it came from).
using KeepAlive = std::shared_ptr<void>;

class StringEnumerator final : public ComObject<IEnumString> {
public:
    StringEnumerator(std::shared_ptr<const std::vector<std::u16string>> items, KeepAlive keep)
        : items_(std::move(items)), keep_(std::move(keep)) {}

    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumString** ppenum) override;

private:
    std::shared_ptr<const std::vector<std::u16string>> items_;
    KeepAlive keep_;
    std::mutex lock_;
    size_t pos_ = 0;
};

// The elements are held with a reference each (released by the shared snapshot's deleter).
class UnknownEnumerator final : public ComObject<IEnumUnknown> {
public:
    UnknownEnumerator(std::shared_ptr<const std::vector<IUnknown*>> items, KeepAlive keep)
        : items_(std::move(items)), keep_(std::move(keep)) {}

    HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumUnknown** ppenum) override;

private:
    std::shared_ptr<const std::vector<IUnknown*>> items_;
    KeepAlive keep_;
    std::mutex lock_;
    size_t pos_ = 0;
};

// Enumerates exactly one connection point, once; Skip does not move.
class ConnectionPointEnumerator final : public ComObject<IEnumConnectionPoints> {
public:
    explicit ConnectionPointEnumerator(IConnectionPoint* point);
    ~ConnectionPointEnumerator() override;

    HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) override;
    HRESULT Skip(ULONG cConnections) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumConnectionPoints** ppEnum) override;

private:
    IConnectionPoint* point_;
    std::mutex lock_;
    bool done_ = false;
};

// Copies an UTF-16 string into task memory (null when memory runs out).
LPWSTR TaskStrDup(std::u16string_view s);

}  // namespace tx
