// The drag-and-drop transfer format of tags, groups and devices: the framework's binary
// serialization, field by field (little-endian; multibyte strings with the framework's length
// prefix; lists as a count followed by their objects).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "server/model/model.h"

class CDoc;

// Tags, in the given order.
std::vector<BYTE> SerializeTags(const std::vector<const OTag*>& tags);
// False (and nothing in `tags`) when the data is cut short or malformed.
bool DeserializeTags(std::span<const BYTE> data, std::vector<std::unique_ptr<OTag>>& tags);

// A group with its tags and groups, or a device (its settings, then its group part).
std::vector<BYTE> SerializeGroup(const OTagGroup& group);
std::vector<BYTE> SerializeDevice(const ODevice& device);
// The objects read are detached and uncounted; each child's parent is set. A device is bound
// to the driver of its DriverName in `doc` (when there is one) and rebound.
std::unique_ptr<OTagGroup> DeserializeGroup(std::span<const BYTE> data);
std::unique_ptr<ODevice> DeserializeDevice(std::span<const BYTE> data, CDoc* doc);
