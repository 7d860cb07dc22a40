// Object model: identity over several interfaces, reference counting under threads, ComPtr,
// the snapshot enumerators and connection points.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/connection_point.h"
#include "platform/com/enumerator_impl.h"

namespace {

// Counts the Multi objects destroyed in the whole program, so a test that compares it sets it to
// zero first. It is atomic because the last Release, and with it the destructor, may run on a
// worker thread.
std::atomic<int> gDestroyed{0};

// An object with three interfaces, one of them derived (IPersistFile : IPersist).
class Multi final : public ComObject<IPersistFile, IAdviseSink, IEnumGUID> {
public:
    ~Multi() override { ++gDestroyed; }
    // Makes the base class's count readable, so tests can compare it without changing it through
    // AddRef and Release.
    ULONG Count() const { return RefCount(); }

    HRESULT GetClassID(CLSID* id) override {
        *id = GUID_NULL;
        return S_OK;
    }
    // The methods from here on return fixed results and exist so that the class can be
    // instantiated; OnDataChange is the one that records its calls.
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(LPCOLESTR, DWORD) override { return E_NOTIMPL; }
    HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
    HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }
    void OnDataChange(FORMATETC*, STGMEDIUM*) override { ++dataChanges; }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
    HRESULT Next(ULONG, GUID*, ULONG*) override { return S_FALSE; }
    HRESULT Skip(ULONG) override { return S_FALSE; }
    // This is the enumerator's method, reached as object->Reset(). The tests' object.Reset()
    // belongs to ComPtr and drops the reference instead.
    HRESULT Reset() override { return S_OK; }
    HRESULT Clone(IEnumGUID**) override { return E_NOTIMPL; }

    std::atomic<int> dataChanges{0};
};

// Checks COM's identity rule: asking any interface of an object for IUnknown gives the same
// pointer. The inner block ends before the final check, so that the smart pointers have released
// the object by then.
TEST(ComObjectTest, OneIdentityAcrossAllInterfaces) {
    gDestroyed = 0;
    {
        ComPtr<Multi> object = MakeComObject<Multi>();
        ASSERT_TRUE(object);
        // A new object starts with a single reference, owned by the returned pointer.
        EXPECT_EQ(object->Count(), 1u);

        const IID* iids[] = {&IID_IPersistFile, &IID_IPersist, &IID_IAdviseSink, &IID_IEnumGUID};
        ComPtr<IUnknown> identity;
        ASSERT_EQ(object->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
        for (const IID* iid : iids) {
            SCOPED_TRACE(GuidToString(*iid));
            ComPtr<IUnknown> itf;
            ASSERT_EQ(object->QueryInterface(*iid, itf.put_void()), S_OK);
            ComPtr<IUnknown> back;
            ASSERT_EQ(itf->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
            EXPECT_EQ(back.Get(), identity.Get());
            // Every interface reaches every other one (symmetry and transitivity).
            for (const IID* other : iids) {
                // Runs for all 16 pairs, an interface with itself included. The pointer releases
                // at the end of each round, so a reference leaked here would show in the count of
                // 3 below.
                ComPtr<IUnknown> reached;
                EXPECT_EQ(itf->QueryInterface(*other, reached.put_void()), S_OK);
            }
        }
        // IPersist is reached through the IPersistFile it derives from.
        ComPtr<IPersist> persist;
        ASSERT_EQ(object.As(&persist), S_OK);
        // The cast yields the address of the IPersist part inside the object, which may differ
        // from the object's own address, and the query has to return exactly that one.
        EXPECT_EQ(static_cast<IPersist*>(object.Get()), persist.Get());

        // Starts as a non-null value so that the check below proves a failed query writes null.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->QueryInterface(IID_IStream, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
        EXPECT_EQ(object->Count(), 3u);  // `object`, `identity` and `persist`
        EXPECT_TRUE(IsSameObject(persist.Get(), identity.Get()));
    }
    EXPECT_EQ(gDestroyed, 1);
}

// Part one changes the count from eight threads while `object` holds a reference, so it cannot
// reach zero. Part two lets the threads themselves release the last references.
TEST(ComObjectTest, ReferenceCountsAreExactUnderThreads) {
    gDestroyed = 0;
    ComPtr<Multi> object = MakeComObject<Multi>();
    Multi* raw = object.Get();
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([raw, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Even threads call AddRef and Release directly; odd ones take one reference by
                // query and a second by copying, then drop both. Either way a round ends balanced,
                // so after 8 x 20000 rounds the count must be back at 1.
                if (t % 2 == 0) {
                    raw->AddRef();
                    raw->Release();
                } else {
                    ComPtr<IAdviseSink> sink;
                    raw->QueryInterface(IID_IAdviseSink, sink.put_void());
                    ComPtr<IUnknown> copy = sink;  // copy and drop
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(raw->Count(), 1u);
    EXPECT_EQ(gDestroyed, 0);

    // The last reference released on another thread destroys the object exactly once.
    std::vector<ComPtr<IUnknown>> holders(kThreads, ComPtr<IUnknown>(raw->GetUnknown()));
    // Leaves exactly the eight references in holders, one per thread, so whichever thread finishes
    // last destroys the object.
    object.Reset();
    // Allowed because the threads were joined above; destroying a std::thread that is still
    // joinable ends the program.
    threads.clear();
    // Each thread touches its own element and the vector keeps its size, so no lock is needed.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&holders, t] { holders[t].Reset(); });
    for (auto& th : threads)
        th.join();
    // The counter is the way to check this, since raw now points to a destroyed object.
    EXPECT_EQ(gDestroyed, 1);
}

// Follows the count through each way of passing a reference on: copying adds one, while moving,
// detaching and adopting leave the number unchanged.
TEST(ComPtrTest, OwnsExactlyOneReference) {
    ComPtr<Multi> object = MakeComObject<Multi>();
    {
        ComPtr<IAdviseSink> a(object.Get());
        EXPECT_EQ(object->Count(), 2u);
        ComPtr<IAdviseSink> b = a;
        EXPECT_EQ(object->Count(), 3u);
        ComPtr<IAdviseSink> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(object->Count(), 3u);
        // The reference now belongs to the raw pointer, and no destructor would release it. Adopt
        // takes it over without an AddRef; the ordinary constructor would add one and leave the
        // old one unreleased.
        IAdviseSink* detached = c.Detach();
        EXPECT_EQ(object->Count(), 3u);
        ComPtr<IAdviseSink> adopted = ComPtr<IAdviseSink>::Adopt(detached);
        EXPECT_EQ(object->Count(), 3u);
        // Drops one reference, leaving those of `object` and `adopted`.
        a = nullptr;
        EXPECT_EQ(object->Count(), 2u);
        IAdviseSink* out = nullptr;
        // The copy handed out carries its own reference, which the caller must release, as done
        // below.
        EXPECT_EQ(adopted.CopyTo(&out), S_OK);
        EXPECT_EQ(object->Count(), 3u);
        out->Release();
        // Converting from a derived interface pointer.
        ComPtr<IUnknown> base = adopted;
        EXPECT_EQ(object->Count(), 3u);
    }
    EXPECT_EQ(object->Count(), 1u);
    ComPtr<IStream> missing;
    // A missing interface gives E_NOINTERFACE from As and an empty pointer from Query; asking an
    // empty ComPtr gives E_POINTER.
    EXPECT_EQ(object.As(&missing), E_NOINTERFACE);
    EXPECT_FALSE(object.Query<IStream>());
    ComPtr<IStream> empty;
    ComPtr<IUnknown> fromEmpty;
    EXPECT_EQ(empty.As(&fromEmpty), E_POINTER);
}

TEST(EnumeratorTest, NextSkipResetCloneFollowTheContract) {
    ComPtr<CEnumString> e = CEnumString::Create({u"alpha", u"beta", u"gamma"});
    ASSERT_TRUE(e);

    LPOLESTR items[4] = {};
    // Starts at an impossible number, so the check below proves that Next stored the count.
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(2, items, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(items[0]), u"alpha");
    EXPECT_EQ(std::u16string(items[1]), u"beta");
    for (ULONG i = 0; i < fetched; ++i)
        CoTaskMemFree(items[i]);

    // A clone starts where its source stands and moves on its own.
    ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    // Two of three elements are consumed, so one is left. It is still delivered with S_FALSE and
    // has to be freed like the others.
    EXPECT_EQ(e->Next(3, items, &fetched), S_FALSE);  // fewer than asked
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(std::u16string(items[0]), u"gamma");
    CoTaskMemFree(items[0]);
    EXPECT_EQ(e->Next(1, items, nullptr), S_FALSE);  // at the end; celt 1 allows null

    // The source has reached its end, but the clone still stands at index 2 and yields "gamma".
    EXPECT_EQ(clone->Next(1, items, nullptr), S_OK);
    EXPECT_EQ(std::u16string(items[0]), u"gamma");
    CoTaskMemFree(items[0]);

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Next(1, items, &fetched), S_OK);
    EXPECT_EQ(std::u16string(items[0]), u"gamma");
    CoTaskMemFree(items[0]);
    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping more than is left stops at the end, so the next call fetches nothing.
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    // Argument rules.
    EXPECT_EQ(e->Next(2, items, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    // Asking for zero elements succeeds even here at the end of the list, because nothing
    // requested is missing.
    EXPECT_EQ(e->Next(0, items, &fetched), S_OK);
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);
}

TEST(EnumeratorTest, InterfaceElementsCarryAReference) {
    ComPtr<Multi> object = MakeComObject<Multi>();
    // The temporary pointer in the list is gone once the statement ends, which leaves `object` and
    // the snapshot as the two owners.
    ComPtr<CEnumUnknown> e = CEnumUnknown::Create({ComPtr<IUnknown>(object->GetUnknown())});
    EXPECT_EQ(object->Count(), 2u);  // the enumerator's snapshot holds one
    IUnknown* got = nullptr;
    // The element comes with a reference of its own, the third. It goes with got->Release(), and
    // the snapshot's goes when the enumerator is dropped.
    ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
    EXPECT_EQ(object->Count(), 3u);
    got->Release();
    e.Reset();
    EXPECT_EQ(object->Count(), 1u);
}

// A container with one connection point for IAdviseSink, limited to two sinks.
class Source final : public ComObject<IConnectionPointContainer> {
public:
    // The last argument is the limit that makes a third Advise fail in the test below.
    Source() : point_(GetUnknown(), this, IID_IAdviseSink, 2) {}
    ULONG Count() const { return RefCount(); }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        // The ComPtr built from the plain pointer adds a reference, so the enumerator's snapshot
        // owns its element.
        return CEnumConnectionPoints::CreateInto({ComPtr<IConnectionPoint>(&point_)}, ppEnum);
    }
    // The output is set to null before the interface ID is checked, so a caller that asks for
    // another interface gets null along with the error.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        if (!IsEqualGUID(riid, IID_IAdviseSink))
            return CONNECT_E_NOCONNECTION;
        *ppCP = &point_;
        // The caller will release the pointer it receives, so it needs a reference of its own;
        // without this line that release would take away one that somebody else holds.
        point_.AddRef();
        return S_OK;
    }
    // Passes null for both arguments, which suits Multi because its OnDataChange ignores them.
    void Fire() {
        for (auto& sink : point_.Sinks<IAdviseSink>())
            sink->OnDataChange(nullptr, nullptr);
    }

private:
    // Held by value, so it lives exactly as long as the container. A client that keeps the point
    // must therefore keep the container alive, which the last test checks.
    ConnectionPoint point_;
};

// Walks one connection point through its life: two sinks connect, a third is refused, events
// arrive, and one sink leaves. The exact counts depend on each temporary reference being dropped
// before the next check.
TEST(ConnectionPointTest, AdviseFireUnadviseAndLimits) {
    ComPtr<Source> source = MakeComObject<Source>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(source->FindConnectionPoint(IID_IPersist, cp.put()), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(source->FindConnectionPoint(IID_IAdviseSink, cp.put()), S_OK);

    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualGUID(iid, IID_IAdviseSink));
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_TRUE(IsSameObject(back.Get(), source->GetUnknown()));
    back.Reset();

    ComPtr<Multi> sink1 = MakeComObject<Multi>(), sink2 = MakeComObject<Multi>(),
                  sink3 = MakeComObject<Multi>();
    DWORD c1 = 0, c2 = 0, c3 = 0;
    EXPECT_EQ(cp->Advise(sink1->GetUnknown(), &c1), S_OK);
    EXPECT_EQ(cp->Advise(sink2->GetUnknown(), &c2), S_OK);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(sink1->Count(), 2u);  // the connection point keeps a reference
    EXPECT_EQ(cp->Advise(sink3->GetUnknown(), &c3), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(c3, 0u);

    source->Fire();
    EXPECT_EQ(sink1->dataChanges, 1);
    EXPECT_EQ(sink2->dataChanges, 1);

    // Enumerating the connections yields each sink with its cookie.
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(cp->EnumConnections(connections.put()), S_OK);
    CONNECTDATA cd[3] = {};
    ULONG fetched = 0;
    // Three are requested and two are connected, hence S_FALSE with two valid entries.
    EXPECT_EQ(connections->Next(3, cd, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(cd[0].dwCookie, c1);
    EXPECT_TRUE(IsSameObject(cd[0].pUnk, sink1->GetUnknown()));
    EXPECT_EQ(cd[1].dwCookie, c2);
    // Every entry holds a reference to its sink. Left unreleased, it would break the count of 1
    // expected for sink1 after Unadvise.
    for (ULONG i = 0; i < fetched; ++i)
        cd[i].pUnk->Release();
    connections.Reset();

    EXPECT_EQ(cp->Unadvise(c1), S_OK);
    EXPECT_EQ(sink1->Count(), 1u);
    EXPECT_EQ(cp->Unadvise(c1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(12345), CONNECT_E_NOCONNECTION);
    // Only sink2 is still connected, so its counter goes to 2 while that of sink1 stays at 1.
    source->Fire();
    EXPECT_EQ(sink1->dataChanges, 1);
    EXPECT_EQ(sink2->dataChanges, 2);

    // An object without the outgoing interface cannot connect.
    ComPtr<Source> notASink = MakeComObject<Source>();
    // Starts at 7 so that the check below proves a refused Advise sets the cookie to 0.
    DWORD c4 = 7;
    EXPECT_EQ(cp->Advise(notASink->GetUnknown(), &c4), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c4, 0u);
    EXPECT_EQ(cp->Advise(nullptr, &c4), E_POINTER);
}

TEST(ConnectionPointTest, ConnectionPointKeepsItsContainerAlive) {
    gDestroyed = 0;
    ComPtr<Source> source = MakeComObject<Source>();
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(source->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* cp = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(points->Next(1, &cp, &fetched), S_OK);
    // Uses the same variable again, and cp is still needed afterwards, so the test relies on Next
    // leaving it untouched when it has nothing to deliver.
    EXPECT_EQ(points->Next(1, &cp, &fetched), S_FALSE);
    points.Reset();

    // Takes over the reference that came from Next, so no extra one is counted.
    ComPtr<IConnectionPoint> held = ComPtr<IConnectionPoint>::Adopt(cp);
    ComPtr<IUnknown> cpIdentity;
    ASSERT_EQ(held->QueryInterface(IID_IUnknown, cpIdentity.put_void()), S_OK);
    EXPECT_FALSE(IsSameObject(cpIdentity.Get(), source->GetUnknown()));  // its own identity
    cpIdentity.Reset();

    // One reference is that of `source`, the other comes from `held`. The enumerator and
    // cpIdentity had to be reset first, so that neither keeps anything alive.
    EXPECT_EQ(source->Count(), 2u);
    // Owns nothing; it may be used until held.Reset() below, which destroys the container.
    Source* raw = source.Get();
    source.Reset();
    EXPECT_EQ(raw->Count(), 1u);  // alive through the connection point alone
    ComPtr<Multi> sink = MakeComObject<Multi>();
    DWORD cookie = 0;
    EXPECT_EQ(held->Advise(sink->GetUnknown(), &cookie), S_OK);
    held.Reset();  // the container goes, and releases the sink
    // Back to the test's own reference, although Unadvise was never called: destroying the
    // container has released the connected sink.
    EXPECT_EQ(sink->Count(), 1u);
}

}  // namespace
