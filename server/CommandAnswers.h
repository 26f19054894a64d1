// Every command gets an answer: a refused command is answered with a failure response
// once its data set has been read away, and what cannot be answered is aborted.
#pragma once

#include <cstdint>
#include <string>

#include "cond.h"
#include "dulstructures.h"
#include "messages.h"
#include "messagetransfer.h"

struct DulAssociationKey;
class SynchLog;
struct ToolkitContext;

class CommandAnswers {
  public:
    // Answers through the toolkit objects given and logs to log (may be null).
    CommandAnswers(ToolkitContext& kit, SynchLog* log) : kit_(kit), log_(log) {}

    // A refused command: its data set read away and a failure response sent, or an
    // A-ABORT when it cannot be answered; false when the association ended.
    bool answerRefusedCommand(DulAssociationKey** association, DulAssociationParams* params,
                              const SrvRefusedCommand& refused);
    // A request whose data set type does not fit it: one that needs a data set but
    // announces none is answered with a failure; a data set one does not take is read
    // away, and the request is then served.
    enum class DataSetCheck { Serve, Answered, Aborted };
    DataSetCheck checkAnnouncedDataSet(DulAssociationKey** association,
                                       DulPresentationContext* context, MsgType type,
                                       MsgHeader* message);
    // What a received request says about itself, for a failure response.
    static SrvRefusedCommand describeRequest(uint8_t contextID, MsgType type, MsgHeader* message);

  private:
    // Sends the failure response and logs it (what: the command, for the log); on a
    // failed send the association is aborted and false returned.
    bool answer(DulAssociationKey** association, const DulPresentationContext& context,
                const SrvRefusedCommand& request, uint16_t status, const char* comment,
                const std::string& what);
    CONDITION sendFailureResponse(DulAssociationKey** association,
                                  const DulPresentationContext& context,
                                  const SrvRefusedCommand& request, uint16_t status,
                                  const char* comment);
    void Log(const std::string& text);

    ToolkitContext& kit_;
    SynchLog* log_;
};
