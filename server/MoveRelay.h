// A C-MOVE on behalf of a requester: the objects of a shared index that another instance
// filed and this one cannot read are retrieved by asking that instance (its
// InstanceAddress) to send them to the same destination. One association, one C-MOVE at
// IMAGE level by SOP Instance UID list, the owner's sub-operation counts taken over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DulNetworkKey;
struct ToolkitContext;

struct RelayOutcome {
    uint16_t completed = 0;
    uint16_t failed = 0;
    uint16_t warning = 0;
    std::vector<std::string> failedUIDs;  // as the owner listed them, or every one asked for
    std::string problem;                  // why nothing could be asked, or ""
};

// address: "host:port" (the owner is called by ownTitle) or "AE@host:port".
// Sends a Study Root C-MOVE of the instances to destination and waits for its final
// response (each response at most the association time-out).
RelayOutcome relayMove(ToolkitContext& kit, DulNetworkKey** network, const std::string& ownTitle,
                       const std::string& address, const std::string& destination,
                       const std::vector<std::string>& instanceUIDs, uint32_t maxPDU);
