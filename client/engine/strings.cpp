// The client's English texts: event-log messages, message boxes, captions and quality texts.
#include "client/engine/strings.h"

#include "platform/strings/string_table.h"

namespace {

// Each entry pairs a message number with a printf-style pattern. Format in texts.cpp fills the
// placeholders strictly in order from untyped arguments, so changing the order or kind of a
// placeholder means changing the callers that pass that number. For example, 16006 needs two
// UTF-16 strings and then a 32-bit code: 0x80004005 under %08X prints as 80004005. The number also
// sets the kind of a logged event, as LogEvent reports 16000 to 16999 as errors and other numbers
// as information. Texts 16021 and 16023 read alike, as do 16022 and 16024, so the wording alone
// does not identify the number.
const tx::strings::StringEntry kTexts[] = {
    // Connections and groups.
    {15000, u"Connected to server '%s'."},
    {15001, u"Added group '%s' to '%s'."},
    {15002, u"Disconnected from server '%s'."},
    {15003, u"Removed group '%s' from '%s'."},
    {15012, u"Server '%s' requested shutdown, reason '%s'."},
    {15025, u"Cloned group '%s' from group '%s' (%d items) on server '%s'."},
    {16000, u"Failed to connect to server '%s' (HR = %08X)."},
    {16001, u"Failed to obtain a valid CLSID for server '%s'. "},
    {16002, u"Failed to connect to server '%s', required interfaces not supported (HR = %08X)."},
    {16003, u"Failed to add group '%s' to '%s' (HR = %08X)."},
    {16004, u"Failed to remove group '%s' from '%s' (HR = %08X)."},
    {16008, u"Failed to add group '%s' to server '%s' (No Connection)."},
    {16013,
     u"Failed to connect to 2.0 data access interface for group '%s' on server '%s' (HR = "
     u"%08X).  Falling back to 1.0 interface."},
    {16026, u"Failed to clone group '%s' on server '%s' (HR = %08X)."},
    {16027,
     u"Failed to clone group '%s' on server '%s', the server returned an invalid interface "
     u"pointer on success."},
    // Data updates.
    {15009,
     u"Asynchronous 1.0 write transaction %08X completed for %d items on group '%s' (HR = "
     u"%08X)."},
    {15011,
     u"Asynchronous 2.0 write transaction %08X completed for %d items on group '%s' (HR = "
     u"%08X)."},
    {15018, u"Asynchronous 1.0 transaction %08X completed for %d items on group '%s' (HR = %08X)."},
    {15023, u"Asynchronous 2.0 transaction %08X completed for %d items on group '%s' (HR = %08X)."},
    {16012, u"Failed on item '%s'  for asynchronous 1.0 write transaction %08X (HR = %08X)."},
    {16015, u"Failed on item '%s' for asynchronous 2.0 write transaction %08X (HR = %08X)."},
    {16031, u"Invalid array data for item '%s'."},
    {16032, u"Invalid value data for item '%s' in a data stream; the value was dropped."},
    // Item operations.
    {15005, u"Removed %d items from group '%s'."},
    {15006, u"Added %d items to group '%s'."},
    {15007, u"Synchronous write succeeded for %d items on group '%s'."},
    {15008, u"Asynchronous 1.0 write transaction %08X initiated for %d items on group '%s'. "},
    {15010, u"Asynchronous 2.0 write transaction %08X initiated for %d items on group '%s'."},
    {15013, u"Set active state '%d' for %d items on group '%s'."},
    {15014, u"Synchronous read from device succeeded for %d items on group '%s'."},
    {15015, u"Synchronous read from cache succeeded for %d items on group '%s'."},
    {15016,
     u"Asynchronous 1.0 read transaction %08X from device initiated for %d items on group "
     u"'%s'."},
    {15017,
     u"Asynchronous 1.0 read transaction %08X from cache initiated for %d items on group "
     u"'%s'."},
    {15019, u"Asynchronous 1.0 refresh transaction %08X from device initiated on group '%s'."},
    {15020, u"Asynchronous 1.0 refresh transaction %08X from cache initiated on group '%s'."},
    {15021, u"Asynchronous 2.0 refresh transaction %08X from device initiated on group '%s'."},
    {15022, u"Asynchronous 2.0 refresh transaction %08X from cache initiated on group '%s'."},
    {15024, u"Asynchronous 2.0 read transaction %08X initiated for %d items on group '%s'."},
    {16005, u"Failed to remove %d items (out of %d) from group '%s'."},
    {16006, u"Failed to add item '%s' to group '%s' (HR -> %08X)."},
    {16007, u"Failed to add items to group '%s' (No Connection)."},
    {16009, u"Failed on item '%s' synchronous write for group '%s' (HR = %08X). "},
    {16010, u"Failed to add items to group '%s' (No Interface)."},
    {16011,
     u"Failed to add item '%s' to an asynchronous 1.0 write transaction for group '%s' (HR "
     u"= %08X)."},
    {16014,
     u"Failed to add item '%s' to an asynchronous 2.0 write transaction for group '%s' (HR "
     u"= %08X)."},
    {16016, u"Failed to set active state '%d' for item '%s' on group '%s' (HR = %08X)."},
    {16017, u"Failed on item '%s' synchronous read from device on group '%s' (HR = %08X)."},
    {16018, u"Failed on item '%s' synchronous read from cache on group '%s' (HR = %08X)."},
    {16019,
     u"Failed to add item '%s' to an asynchronous 1.0 read transaction from device for "
     u"group '%s' (HR = %08X)."},
    {16020,
     u"Failed to add item '%s' to an asynchronous 1.0 read transaction from cache for group "
     u"'%s' (HR = %08X)."},
    {16021, u"Failed to initiate refresh transaction from device on group '%s' (HR = %08X)."},
    {16022, u"Failed to initiate refresh transaction from cache on group '%s' (HR = %08X)."},
    {16023, u"Failed to initiate refresh transaction from device on group '%s' (HR = %08X)."},
    {16024, u"Failed to initiate refresh transaction from cache on group '%s' (HR = %08X)."},
    {16025,
     u"Failed to add item '%s' to an asynchronous 2.0 read transaction for group '%s' (HR = "
     u"%08X)."},
    {16028, u"Unable to map write data to variant data for item '%s'."},
    // Message boxes.
    {10063,
     u"Error importing CSV item data.\n\nField buffer overflow reading identification "
     u"record."},
    {10064, u"Error importing CSV item data.\n\nUnrecognized field name: '%s'"},
    {10065, u"Error importing CSV item data.\n\nDuplicate field name: '%s'"},
    {10066, u"Error importing CSV item data.\n\nMissing item field identification record."},
    {10070, u"Error importing CSV item record %d\n\nField buffer overflow."},
    {10071, u"Failed to set the data type to '%s'.  The data type will remain unchanged."},
    // Background operation captions and the idle status text.
    {vistel::kTextLoadingProject, u"Loading Project"},
    {vistel::kTextUnloadingProject, u"Unloading Project"},
    {vistel::kTextConnecting, u"Connecting"},
    {vistel::kTextDisconnecting, u"Disconnecting"},
    {vistel::kTextAddingItems, u"Adding Items"},
    {vistel::kTextReady, u"Ready"},
    // Quality texts.
    {vistel::kTextQualityBad, u"Bad"},
    {vistel::kTextQualityConfigError, u"Bad (Configuration Error)"},
    {vistel::kTextQualityNotConnected, u"Bad (Not Connected)"},
    {vistel::kTextQualityDeviceFailure, u"Bad (Device Failure)"},
    {vistel::kTextQualitySensorFailure, u"Bad (Sensor Failure)"},
    {vistel::kTextQualityLastKnown, u"Bad (Last Known Value)"},
    {vistel::kTextQualityCommFailure, u"Bad (Communications Failed)"},
    {vistel::kTextQualityOutOfService, u"Bad (Out of Service)"},
    {vistel::kTextQualityUncertain, u"Uncertain"},
    {vistel::kTextQualityLastUsable, u"Uncertain (Last Useable Value)"},
    {vistel::kTextQualitySensorCal, u"Uncertain (Sensor Not Accurate)"},
    {vistel::kTextQualityEguExceeded, u"Uncertain (Engineering Units Exceeded)"},
    {vistel::kTextQualitySubNormal, u"Uncertain (Sub-Normal)"},
    {vistel::kTextQualityGood, u"Good"},
    {vistel::kTextQualityLocalOverride, u"Good (Local Override)"},
    {vistel::kTextQualityNoValue, u"No Value"},
};
// The table goes in under LANG_EN_US, the same language that Text in texts.cpp asks for; the two
// must stay the same for a number to find its pattern. kTexts has static storage, so its entries
// and literals stay valid for as long as the program runs. A new quality text also has to lie
// between kTextQualityBad and kTextQualityNoValue, because QualityText loads exactly that run of
// numbers.
TX_STRING_TABLE(tx::strings::LANG_EN_US, kTexts);

}  // namespace
