# Wire schema of COM remoting: one capability per remote object identity, calls by interface
# and method ordinal with arguments marshaled by wire.h, and the per-connection endpoint.
@0xdbaf79592d211757;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tx::remoting::wire");

struct ObjRef {
  # An interface pointer in transit. `oid` names the object's identity in the sender's export
  # table; `yours` is set when the sender passes back an object the receiver exported, in which
  # case `oid` is the receiver's own export id and `cap` is unused.
  cap @0 :Unknown;
  oid @1 :UInt64;
  yours @2 :Bool;
}

interface Unknown {
  queryInterface @0 (iid :Data) -> (hr :Int32);
  call @1 (iid :Data, method :UInt16, causality :UInt64, args :Data, caps :List(ObjRef))
      -> (hr :Int32, ret :Data, caps :List(ObjRef));
}

interface Endpoint {
  # The bootstrap object of every connection, served on the event-loop thread (ping) or on a
  # worker (activation).
  ping @0 () -> ();
  createInstance @1 (clsid :Data, iids :List(Data)) -> (hr :Int32, obj :ObjRef, results :List(Int32));
  getClassObject @2 (clsid :Data) -> (hr :Int32, obj :ObjRef);
}
